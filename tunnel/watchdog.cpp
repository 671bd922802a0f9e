// watchdog.cpp: see watchdog.h.
#include "watchdog.h"

#include "process_utils.h"

#include <memory>

namespace {

constexpr DWORD WatchdogPauseMs = 1500;
// Three misses take at least three pauses, 3 x 1500 = 4500 ms, before a report can be posted.
constexpr int WatchdogMissLimit = 3;

struct Watch {
    std::shared_ptr<const std::atomic<DWORD>> latestTunnel;
    HWND window;
    UINT message;
};

} // namespace

DWORD WINAPI TunnelWatchdogThread(LPVOID watch)
{
    std::unique_ptr<Watch> w(static_cast<Watch*>(watch));
    int misses = 0;
    for (;;) {
        Sleep(WatchdogPauseMs);
        DWORD latest = w->latestTunnel->load();
        if (latest != 0 && IsProcessAlive(latest))
            continue;
        // A live client skips this line but never resets the count: miss, alive, miss, miss still
        // ends the loop.
        if (++misses >= WatchdogMissLimit)
            break;
    }
    PostMessageW(w->window, w->message, GetCurrentThreadId(), 0);
    return 0;
}

UniqueHandle StartTunnelWatchdog(std::shared_ptr<const std::atomic<DWORD>> latestTunnel, HWND window, UINT message,
                                 DWORD& threadId)
{
    auto watch = std::make_unique<Watch>(Watch{std::move(latestTunnel), window, message});
    threadId = 0;
    UniqueHandle thread(CreateThread(nullptr, 0, TunnelWatchdogThread, watch.get(), 0, &threadId));
    // Release only after success: on failure the unique_ptr still frees the Watch. The new thread
    // may already have deleted it, so don't dereference watch here.
    if (thread)
        watch.release(); // the thread owns it now
    return thread;
}
