// child_process.cpp: see child_process.h. The handles a child inherits are
// named in an explicit list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a child
// never gets a handle another thread made inheritable meanwhile.
#include "child_process.h"

#include <cwchar>

namespace {

// The pause before a failed start is tried again.
constexpr DWORD StartRetryMs = 250;

// One try of StartDetached.
ProcessRecord StartOnce(wchar_t (&commandLine)[PathCapacity], STARTUPINFOW& startup, std::vector<HANDLE>& inherit,
                        const std::wstring& environment)
{
    PROCESS_INFORMATION started{};
    // Null makes the child take over this process's environment. Otherwise the pointer leads into
    // the caller's string, which must live until CreateProcessW returns; the flag tells it that
    // the block is wide text.
    void* block = environment.empty() ? nullptr : const_cast<wchar_t*>(environment.data());
    DWORD environmentFlag = environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT;
    // Without handles to pass on, inheritance is switched off altogether and no attribute list is
    // needed.
    if (inherit.empty()) {
        if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, DETACHED_PROCESS | environmentFlag, block,
                            nullptr, &startup, &started))
            return ProcessRecord();
        return ProcessRecord(started);
    }
    SIZE_T size = 0;
    // This first call is expected to fail: it only reports in size how many bytes a list with one
    // attribute takes.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return ProcessRecord();
    bool started_ok = false;
    // The list keeps a pointer to the handle array rather than a copy, so inherit must stay
    // unchanged until the process is created.
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW extended{};
        extended.StartupInfo = startup;
        // cb must cover the extended structure, or CreateProcessW would not accept the attribute
        // list behind the plain start-up data.
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = attributes;
        // Inheritance must be TRUE for the handle list to work; the list then narrows it to the
        // named handles, which must themselves be inheritable.
        started_ok = CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE,
                                    DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT | environmentFlag, block, nullptr,
                                    &extended.StartupInfo, &started) != FALSE;
    }
    // Saved across the clean-up, because StartDetached decides from the last error whether to try
    // again.
    DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    return started_ok ? ProcessRecord(started) : ProcessRecord();
}

} // namespace

std::wstring EnvironmentWith(const wchar_t* name, const std::wstring& value)
{
    std::wstring block;
    size_t nameLength = wcslen(name);
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
            // The check for the equals sign keeps longer names: for PATH, the entry PATHEXT=.EXE
            // matches four characters but has E at index 4, so it stays.
            bool same = _wcsnicmp(entry, name, nameLength) == 0 && entry[nameLength] == L'=';
            if (!same) {
                block += entry;
                block += L'\0';
            }
        }
        FreeEnvironmentStringsW(current);
    }
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
    block += L'\0';
    return block;
}

ProcessRecord StartDetached(wchar_t (&commandLine)[PathCapacity], STARTUPINFOW& startup, std::vector<HANDLE> inherit,
                            DWORD* firstError, const std::wstring& environment)
{
    ProcessRecord started = StartOnce(commandLine, startup, inherit, environment);
    if (started)
        return started;
    DWORD error = GetLastError();
    // Returns with firstError untouched, so a caller that reads it must set it beforehand.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT)
        return started;
    if (firstError)
        *firstError = error;
    Sleep(StartRetryMs);
    return StartOnce(commandLine, startup, inherit, environment);
}

bool MakeChildPipe(ChildEnd child, UniqueHandle& ours, UniqueHandle& childs, DWORD bytes)
{
    ours.reset();
    childs.reset();
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    UniqueHandle& readEnd = child == ChildEnd::Reads ? childs : ours;
    UniqueHandle& writeEnd = child == ChildEnd::Reads ? ours : childs;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, bytes)) {
        ours.reset();
        childs.reset();
        return false;
    }
    SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
    return true;
}
