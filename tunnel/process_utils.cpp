// process_utils.cpp: see process_utils.h. A process is ended by name only when
// its token's user is ours, and its image lies in Pelmar's folder or it holds
// Pelmar's ports: a program of that name run by another user of the machine,
// or by the user from another folder for something else, is not ours to end. Process ids beyond the first 1024 of the
// system's list count as gone.
#include "process_utils.h"

#include "globals.h"
#include "handles.h"
#include "programs.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

// How long a program ended by name gets to be gone before the next look.
constexpr DWORD LeftoverEndWaitMs = 100;

// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

bool ProcessUserSid(HANDLE process, std::vector<unsigned char>& sid)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return false;
    UniqueHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return false;
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size))
        return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(user))
        return false;
    DWORD length = GetLengthSid(user);
    sid.assign(length, 0);
    return CopySid(length, sid.data(), user) != FALSE;
}

bool CurrentUserSid(std::vector<unsigned char>& sid)
{
    return ProcessUserSid(GetCurrentProcess(), sid);
}

bool RandomBytes(void* buffer, unsigned long size)
{
    return SystemFunction036(buffer, size) != FALSE;
}

namespace {

// A folder in the one form two spellings of it are compared in: full, long
// names, without a trailing separator. Empty when it cannot be formed.
std::wstring FolderKey(const std::wstring& folder)
{
    if (folder.empty())
        return std::wstring();
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    wchar_t longer[MAX_PATH];
    n = GetLongPathNameW(full, longer, MAX_PATH);
    std::wstring out = n > 0 && n < MAX_PATH ? longer : full;
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/'))
        out.pop_back();
    return out;
}

bool SameFolder(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The folder of the process's image; empty when it cannot be read.
std::wstring ImageFolder(HANDLE process)
{
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, path, &size))
        return std::wstring();
    std::wstring image(path, size);
    size_t slash = image.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : FolderKey(image.substr(0, slash));
}

// The processes that listen on one of the ports.
template <typename Table, typename Row>
void AddListeners(ULONG family, const std::vector<int>& ports, std::vector<DWORD>& pids)
{
    std::vector<BYTE> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.resize(size ? size : sizeof(Table));
        size = static_cast<DWORD>(buffer.size());
        result = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR)
        return;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const Row& row = table->table[i];
        int port = ntohs(static_cast<u_short>(row.dwLocalPort));
        for (int p : ports)
            if (p == port)
                pids.push_back(row.dwOwningPid);
    }
}

// What an owner is compared against, looked up once per search.
struct OwnerKey {
    std::vector<std::wstring> folders;
    std::vector<DWORD> listeners;

    explicit OwnerKey(const ProgramOwner& owner)
    {
        for (const std::wstring& folder : owner.folders) {
            std::wstring key = FolderKey(folder);
            if (!key.empty())
                folders.push_back(key);
        }
        if (!owner.ports.empty()) {
            AddListeners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, owner.ports, listeners);
            AddListeners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, owner.ports, listeners);
        }
    }

    bool Takes(HANDLE process, DWORD pid) const
    {
        for (DWORD listener : listeners)
            if (listener == pid)
                return true;
        std::wstring folder = ImageFolder(process);
        for (const std::wstring& ours : folders)
            if (SameFolder(folder, ours))
                return true;
        return false;
    }
};

// The first process of the current user in a snapshot named name that the
// owner takes for its own, opened to be ended and waited for. failed: the
// process list or the current user could not be read.
UniqueHandle OpenOwnProcessByName(const wchar_t* name, const OwnerKey& owner, bool& failed)
{
    failed = true;
    std::vector<unsigned char> me;
    if (!CurrentUserSid(me))
        return UniqueHandle();
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return UniqueHandle();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry))
        return UniqueHandle();
    failed = false;
    UniqueHandle process;
    do {
        if (wcscmp(entry.szExeFile, name) != 0)
            continue;
        process.reset(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                  entry.th32ProcessID));
        std::vector<unsigned char> user;
        if (process && ProcessUserSid(process.get(), user) && EqualSid(user.data(), me.data()) &&
            owner.Takes(process.get(), entry.th32ProcessID))
            return process;
        process.reset();
    } while (Process32NextW(snapshot.get(), &entry));
    return UniqueHandle();
}

} // namespace

ProgramOwner PelmarsPrograms()
{
    ProgramOwner owner;
    wchar_t module[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::wstring image(module, n);
        size_t slash = image.find_last_of(L"\\/");
        if (slash != std::wstring::npos)
            owner.folders.push_back(image.substr(0, slash));
    }
    if (StartDirectory[0] != L'\0')
        owner.folders.push_back(StartDirectory);
    owner.ports = {SocksPort, HttpProxyPort};
    return owner;
}

bool KillProcessByName(const wchar_t* name)
{
    return KillProcessByName(name, PelmarsPrograms());
}

bool KillProcessByName(const wchar_t* name, const ProgramOwner& owner)
{
    bool failed = false;
    UniqueHandle process = OpenOwnProcessByName(name, OwnerKey(owner), failed);
    if (!process)
        return !failed;
    return TerminateProcess(process.get(), 0) != FALSE;
}

void EndProcessesByName(const wchar_t* name, int most, DWORD waitMs)
{
    EndProcessesByName(name, most, waitMs, PelmarsPrograms());
}

void EndProcessesByName(const wchar_t* name, int most, DWORD waitMs, const ProgramOwner& owner)
{
    for (int i = 0; i < most; ++i) {
        bool failed = false;
        // Looked at afresh each time: an ended listener frees its port.
        UniqueHandle process = OpenOwnProcessByName(name, OwnerKey(owner), failed);
        if (!process || !TerminateProcess(process.get(), 0))
            return;
        WaitForSingleObject(process.get(), waitMs);
    }
}

void EndLeftoverPrograms()
{
    EndProcessesByName(TunnelProgramName, 3, LeftoverEndWaitMs);
    KillProcessByName(ProxyProgramName);
}

bool IsProcessAlive(DWORD processId)
{
    Sleep(600);
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!K32EnumProcesses(ids, sizeof ids, &bytes))
        return true;
    DWORD count = bytes / sizeof ids[0];
    for (DWORD i = 0; i < count; ++i)
        if (ids[i] == processId)
            return true;
    return false;
}
