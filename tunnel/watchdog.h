// watchdog.h: the thread that notices a lost SSH client. It polls the system's
// process list for the latest client about every 2.1 seconds (a 1.5 s pause and
// the 600 ms inside IsProcessAlive) and, after its third miss, posts one
// report and ends. The misses need not be consecutive: a watchdog follows
// whichever client is the latest, so its misses from before a new attempt
// still count. It never touches the tray or any window state itself.
#pragma once

#include "handles.h"

#include <atomic>
#include <memory>

// Starts a watchdog of the client whose id latestTunnel holds at each check
// (0 counts as a miss); the watchdog shares the value, so it may outlive its
// starter. Its report is message posted to window with wParam the watchdog's
// thread id, which is also stored in threadId. An empty handle when the
// thread could not be started.
UniqueHandle StartTunnelWatchdog(std::shared_ptr<const std::atomic<DWORD>> latestTunnel, HWND window, UINT message,
                                 DWORD& threadId);

// Thread entry of a watchdog, started only by StartTunnelWatchdog.
DWORD WINAPI TunnelWatchdogThread(LPVOID watch);
