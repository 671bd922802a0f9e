// testmain.cpp: the main function of the Windows test programs, in place of
// googletest's gtest_main. Before the program ends, it waits (a few seconds
// at most) until every other thread of the process has finished starting.
//
// Wine 10 in WoW64 mode (the x86 tree's) ends the whole process with a
// SIGSEGV when the process ends while one of its threads is still starting:
// the signal that ends that thread finds it before Wine has set it up, and
// Wine's own handler faults. googletest starts such a thread in every
// program that uses SCOPED_TRACE (a watcher of the thread's thread-local
// values, started at the first one): a test program that is done within
// milliseconds of that (plinkex_keepalive_test) crashed now and then after
// all its tests had passed. Wine 8 and Wine 10 in 64-bit mode end such a
// thread cleanly.
//
// A thread has finished starting once it runs the image's TLS callbacks
// (Wine's loader calls them after its own setup of the thread): the callback
// here counts the threads that did and have not ended yet.
#include "platform.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

namespace {

volatile LONG g_startedThreads = 0;

void NTAPI OnThread(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_ATTACH)
        InterlockedIncrement(&g_startedThreads);
    else if (reason == DLL_THREAD_DETACH)
        InterlockedDecrement(&g_startedThreads);
}

// The threads of this process other than the calling one; -1 when they
// cannot be listed.
LONG OtherThreads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    LONG count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

void WaitUntilThreadsStarted()
{
    const DWORD start = GetTickCount();
    for (;;) {
        LONG others = OtherThreads();
        if (others < 0 || others <= g_startedThreads || GetTickCount() - start > 5000)
            return;
        Sleep(5);
    }
}

} // namespace

// Called by the loader for every thread of the image (the MinGW runtime
// lists the callbacks of the .CRT$XLB...XLY sections in the TLS directory).
extern "C" __attribute__((section(".CRT$XLP"), used)) const PIMAGE_TLS_CALLBACK pelmar_test_thread_callback =
    OnThread;

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    WaitUntilThreadsStarted();
    return result;
}
