// process_utils.cpp: see process_utils.h. The name is the only criterion: a
// process of that name started by anyone else is ended just the same. Process
// ids beyond the first 1024 of the system's list count as gone.
#include "process_utils.h"

#include "handles.h"

#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

bool KillProcessByName(const wchar_t* name)
{
    UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry))
        return false;
    bool found = false;
    do {
        if (wcscmp(entry.szExeFile, name) == 0) {
            found = true;
            break;
        }
    } while (Process32NextW(snapshot.get(), &entry));
    snapshot.reset();
    if (!found)
        return true;

    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    return process && TerminateProcess(process.get(), 0);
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
