// process_utils.cpp: see process_utils.h. A process is ended by name only when
// its token's user is ours: a program of that name run by another user of the
// machine is not ours to end. Process ids beyond the first 1024 of the
// system's list count as gone.
#include "process_utils.h"

#include "handles.h"
#include "programs.h"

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

// The first process of the current user in a snapshot named name, opened to
// be ended and waited for. failed: the process list or the current user
// could not be read.
UniqueHandle OpenOwnProcessByName(const wchar_t* name, bool& failed)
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
        std::vector<unsigned char> owner;
        if (process && ProcessUserSid(process.get(), owner) && EqualSid(owner.data(), me.data()))
            return process;
        process.reset();
    } while (Process32NextW(snapshot.get(), &entry));
    return UniqueHandle();
}

} // namespace

bool KillProcessByName(const wchar_t* name)
{
    bool failed = false;
    UniqueHandle process = OpenOwnProcessByName(name, failed);
    if (!process)
        return !failed;
    return TerminateProcess(process.get(), 0) != FALSE;
}

void EndProcessesByName(const wchar_t* name, int most, DWORD waitMs)
{
    for (int i = 0; i < most; ++i) {
        bool failed = false;
        UniqueHandle process = OpenOwnProcessByName(name, failed);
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
