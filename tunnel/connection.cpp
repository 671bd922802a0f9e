// connection.cpp: the connection state machine, its feedback in the tray and
// the watchdog that notices a lost SSH client.
//
// ConnectionState is the one shared value; the monitor threads of the launcher
// write it, the UI thread reads it once a second while an attempt is pending.
// The tray object holds no lock, so only the UI thread calls it: a watchdog
// never touches the tray or the poll timer, it posts WM_WATCHDOG_REPORT to
// MainWindow and the window procedure runs OnWatchdogReport. A watchdog that
// loses its client while the state still says Connected does not show the green
// icon again: if the latest client is really gone the tunnel is reported lost.
#include "connection.h"

#include "launcher.h"
#include "process_utils.h"
#include "proxy_switch.h"
#include "resource.h"
#include "settings.h"
#include "tray_object.h"

#include <utility>
#include <vector>

namespace {

constexpr UINT PollPeriodMs = 1000;
constexpr DWORD WatchdogPauseMs = 1500;
constexpr int WatchdogMissLimit = 3;
constexpr DWORD BalloonInfoIcon = 1;   // NIIF_INFO
constexpr UINT BalloonSeconds = 3;

// Handle of the latest watchdog, and every watchdog not yet reported, by
// thread id, so each handle is closed once its thread has ended.
HANDLE WatchdogThread = nullptr;
std::vector<std::pair<DWORD, HANDLE>> RunningWatchdogs;

HICON AppIcon(WORD id) {
    return LoadIconW(AppInstance, MAKEINTRESOURCEW(id));
}

void ShowBalloon(UINT textId) {
    Tray.ShowBalloon(textId, 0u, BalloonInfoIcon, BalloonSeconds);
}

// The failure look: red icon, Disconnect grayed in the popup menu.
void ShowFailure(UINT textId) {
    ShowBalloon(textId);
    Tray.SetIcon(AppIcon(IDI_FAILED));
    Tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
}

// The missing-credentials path: no launch, the settings dialog opens.
void TakeMissingCredentialsPath() {
    ConnectionState = Stopped;
    ShowConnectionOutcome();
    PostMessageW(MainWindow, WM_COMMAND, ID_CMD_SETTINGS, 0);
}

// True while the latest SSH client of this run is running. Runs on the UI
// thread, which owns the TunnelProcess record, so the handle cannot be closed
// under it.
bool LatestTunnelRunning() {
    HANDLE process = TunnelProcess.hProcess;
    return process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

} // namespace

void Connect() {
    ConnectionState = Connecting;
    Tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    Tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
    Tray.StartAnimation(30, 15);
    SetTimer(MainWindow, ID_TIMER_POLL, PollPeriodMs, nullptr);

    ConnectSettings settings{};
    ReadConnectSettings(settings);
    if (settings.user[0] == L'\0' || settings.storedPassword[0] == L'\0' || settings.server[0] == L'\0') {
        TakeMissingCredentialsPath();
        return;
    }
    // A stored password that does not decrypt (damaged, or made with another
    // passphrase) counts as missing: the user is asked for it again. Any other
    // refusal of the launcher (no host, a value that does not fit) leaves the
    // attempt pending until the time-out reports it.
    TunnelLaunch launch = StartTunnelPrograms(settings.user, settings.storedPassword, settings.server, settings.port);
    SecureZeroMemory(settings.storedPassword, sizeof settings.storedPassword);
    if (launch == TunnelLaunch::NoPassword)
        TakeMissingCredentialsPath();
}

void OnPollTimer() {
    int32_t state = ConnectionState;
    if (state != Connecting) {
        KillTimer(MainWindow, ID_TIMER_POLL);
        Tray.StopAnimation();
        if (state == Connected) {
            Tray.SetIcon(AppIcon(IDI_CONNECTED));
            DWORD threadId = 0;
            HANDLE thread = CreateThread(nullptr, 0, TunnelWatchdogThread, nullptr, 0, &threadId);
            if (thread != nullptr) {
                WatchdogThread = thread;
                RunningWatchdogs.emplace_back(threadId, thread);
            }
            if (OpenBrowserOnConnect == 1)
                OpenStartPage();
            Tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_INFO));
            ShowBalloon(IDS_PROXY_INFO);
        }
        return;
    }
    if (Tray.m_animationFinished) {
        KillTimer(MainWindow, ID_TIMER_POLL);
        ShowConnectionOutcome();
    }
}

void ShowConnectionOutcome() {
    KillTimer(MainWindow, ID_TIMER_POLL);
    switch (ConnectionState.load()) {
    case Connected:
        Tray.SetIcon(AppIcon(IDI_CONNECTED));
        return;
    case Stopped:
        return;
    case AccessDenied:
        ShowFailure(IDS_AUTH_FAILED);
        return;
    case TimedOut:
        ShowFailure(IDS_TIMEOUT);
        return;
    case Refused:
        ShowFailure(IDS_REFUSED);
        return;
    default:
        ConnectionState = Stopped;
        ShowFailure(IDS_NETWORK_ERROR);
        return;
    }
}

void OnConnectCommand() {
    if (ConnectionState == Connecting)
        return;
    Tray.SetIcon(AppIcon(IDI_APP));
    KillProcessByName(L"plinkex.exe");
    Sleep(100);
    Connect();
}

void OnDisconnectCommand() {
    if (ConnectionState == Connecting)
        return;
    if (OpenBrowserOnConnect == 1)
        SetProxyEnable(0);
    ConnectionState = Stopped;
    Tray.StopAnimation();
    Tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
    EndLatestTunnel();
    Sleep(100);
    Tray.ReplaceIcon(AppIcon(IDI_APP));
}

void OnWatchdogReport(WPARAM watchdogThreadId) {
    // The reporting thread ends right after posting: wait for that, then
    // release its handle.
    for (auto it = RunningWatchdogs.begin(); it != RunningWatchdogs.end(); ++it) {
        if (it->first == static_cast<DWORD>(watchdogThreadId)) {
            WaitForSingleObject(it->second, INFINITE);
            CloseHandle(it->second);
            if (WatchdogThread == it->second)
                WatchdogThread = nullptr;
            RunningWatchdogs.erase(it);
            break;
        }
    }

    int32_t state = ConnectionState;
    if (state == Connected || state == Connecting) {
        // Misses counted across a reconnection: the client this watchdog
        // lost is not the latest one, which is up (or still being tried and
        // reported by the poll timer). Nothing to show.
        if (LatestTunnelRunning())
            return;
        if (state == Connected) {
            // The tunnel is gone although its last word was "granted".
            KillTimer(MainWindow, ID_TIMER_POLL);
            ConnectionState = Stopped;
            ShowFailure(IDS_NETWORK_ERROR);
            return;
        }
    }
    ShowConnectionOutcome();
}

DWORD WINAPI TunnelWatchdogThread(LPVOID) {
    int misses = 0;
    for (;;) {
        Sleep(WatchdogPauseMs);
        DWORD latest = TunnelProcessId;
        if (latest != 0 && IsProcessAlive(latest))
            continue;
        if (++misses >= WatchdogMissLimit)
            break;
    }
    PostMessageW(MainWindow, WM_WATCHDOG_REPORT, GetCurrentThreadId(), 0);
    return 0;
}
