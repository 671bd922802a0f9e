// procstats.cpp: pelmar-procstats.exe NAME prints what the leak checks of the
// end-to-end tests compare for the first running process with that image
// name: "handles=N threads=N workingset_kib=N". Handles are
// counted from the system's handle table, since Wine's GetProcessHandleCount
// always answers 0. Exit 1 when no such process runs.
#include "platform.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// One entry as the system writes it. CountHandles casts the raw buffer to this layout, so field
// order and sizes must stay even though only ProcessId is read: the other fields give each entry
// its right length.
struct HandleEntry {
    ULONG ProcessId;
    BYTE ObjectTypeNumber;
    BYTE Flags;
    USHORT Handle;
    PVOID Object;
    ACCESS_MASK GrantedAccess;
};

// Handles[1] only marks where the entries begin; Count of them follow in the same buffer, past the
// declared bound.
struct HandleTable {
    ULONG Count;
    HandleEntry Handles[1];
};

const SYSTEM_INFORMATION_CLASS SystemHandleInformationClass = static_cast<SYSTEM_INFORMATION_CLASS>(16);

// Gets the whole system's table and counts the entries owned by pid. The buffer starts at 1 MiB
// and doubles after each failed call, so the eighth and last try has 128 MiB; then the result is
// -1.
long CountHandles(DWORD pid)
{
    std::vector<char> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        NTSTATUS status = NtQuerySystemInformation(SystemHandleInformationClass, buffer.data(),
                                                   static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) {
            auto* table = reinterpret_cast<HandleTable*>(buffer.data());
            long count = 0;
            for (ULONG i = 0; i < table->Count; ++i)
                if (table->Handles[i].ProcessId == pid)
                    ++count;
            return count;
        }
        buffer.resize(buffer.size() * 2);
    }
    return -1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pelmar-procstats NAME\n");
        return 1;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    DWORD pid = 0, threads = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, argv[1]) == 0) {
            pid = entry.th32ProcessID;
            threads = entry.cntThreads;
            break;
        }
    }
    CloseHandle(snapshot);
    // pid still 0 means no match; a failed snapshot ends here too, as the loop then finds nothing.
    if (pid == 0) {
        std::fprintf(stderr, "pelmar-procstats: no process %ls\n", argv[1]);
        return 1;
    }
    // Zeroed so that a process that cannot be opened prints workingset_kib=0; the exit code stays
    // 0.
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process) {
        GetProcessMemoryInfo(process, &memory, sizeof memory);
        CloseHandle(process);
    }
    // A failed count shows as handles=-1, also with exit code 0.
    std::printf("handles=%ld threads=%lu workingset_kib=%llu\n", CountHandles(pid), static_cast<unsigned long>(threads),
                static_cast<unsigned long long>(memory.WorkingSetSize / 1024));
    return 0;
}
