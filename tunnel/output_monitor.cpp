// output_monitor.cpp: see output_monitor.h.
#include "output_monitor.h"

#include "log.h"

#include <cstring>
#include <memory>

namespace {

constexpr size_t ReadSize = 1999; // one read of the client's output
// How long a monitor waits, after the client's output has ended, for the
// client's exit code.
constexpr DWORD ClientEndWaitMs = 1000;

// What a monitor thread is handed: the read end of its launch's pipe and a
// handle of its client (which it owns), and where and under which number it
// reports.
struct MonitorStart {
    UniqueHandle pipe;
    UniqueHandle client;
    TunnelReports reports;
    WPARAM launchNumber;
};

} // namespace

bool ClassifyChunk(const char* chunk, TunnelSignal& signal)
{
    if (strstr(chunk, "granted"))
        signal = TunnelSignal::Granted;
    else if (strstr(chunk, "denied"))
        signal = TunnelSignal::Denied;
    else if (strstr(chunk, HostKeyChangedText))
        signal = TunnelSignal::HostKeyChanged;
    else if (strstr(chunk, "out"))
        signal = TunnelSignal::TimedOut;
    else if (strstr(chunk, "refused"))
        signal = TunnelSignal::Refused;
    else
        return false;
    return true;
}

DWORD WINAPI TunnelMonitorThread(LPVOID launch)
{
    std::unique_ptr<MonitorStart> start(static_cast<MonitorStart*>(launch));
    // The client's own lines go to the log as they come (plinkex has
    // already masked the password and the key words from outside).
    LogLineCollector lines(L"plinkex: ");
    char chunk[ReadSize + 1];
    for (;;) {
        DWORD got = 0;
        // A failing read is the end of the client's output (or a broken
        // pipe): either way nothing more will come, so the monitor ends.
        if (!ReadFile(start->pipe.get(), chunk, ReadSize, &got, nullptr))
            break;
        if (got == 0)
            continue;
        lines.Add(chunk, got);
        chunk[got] = '\0';
        TunnelSignal signal;
        if (ClassifyChunk(chunk, signal))
            PostMessageW(start->reports.window, start->reports.message, start->launchNumber,
                         static_cast<LPARAM>(signal));
    }
    lines.Flush();
    // The output ends as the client ends; its exit code follows at once.
    DWORD exitCode = STILL_ACTIVE;
    bool ended = start->client && WaitForSingleObject(start->client.get(), ClientEndWaitMs) == WAIT_OBJECT_0;
    if (!ended || !GetExitCodeProcess(start->client.get(), &exitCode))
        exitCode = STILL_ACTIVE;
    // Posted after every signal of this launch, so the window hears the
    // last word before the end.
    if (start->reports.endedMessage != 0)
        PostMessageW(start->reports.window, start->reports.endedMessage, start->launchNumber,
                     static_cast<LPARAM>(exitCode));
    return 0;
}

UniqueHandle StartTunnelMonitor(UniqueHandle readEnd, HANDLE client, const TunnelReports& reports, WPARAM launchNumber)
{
    UniqueHandle watched;
    DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), watched.put(),
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
    auto start =
        std::make_unique<MonitorStart>(MonitorStart{std::move(readEnd), std::move(watched), reports, launchNumber});
    UniqueHandle monitor(CreateThread(nullptr, 0, TunnelMonitorThread, start.get(), 0, nullptr));
    if (monitor)
        start.release(); // the thread owns it now
    return monitor;
}
