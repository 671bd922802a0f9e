// process_utils.cpp: see process_utils.h. The name is the only criterion: a
// process of that name started by anyone else is ended just the same. Process
// ids beyond the first 1024 of the system's list count as gone.
#include "process_utils.h"

#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

int KillProcessByName(const wchar_t* name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        CloseHandle(snapshot);
        return 1;
    }
    bool found = false;
    do {
        if (wcscmp(entry.szExeFile, name) == 0) {
            found = true;
            break;
        }
    } while (Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    if (!found)
        return 0;

    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (!process)
        return 1;
    BOOL ended = TerminateProcess(process, 0);
    CloseHandle(process);
    return ended ? 0 : 1;
}

int IsProcessAlive(DWORD processId)
{
    Sleep(600);
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!K32EnumProcesses(ids, sizeof ids, &bytes))
        return 1;
    DWORD count = bytes / sizeof ids[0];
    for (DWORD i = 0; i < count; ++i)
        if (ids[i] == processId)
            return 1;
    return 0;
}
