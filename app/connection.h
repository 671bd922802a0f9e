// connection.h: the connection controller, the one owner of a connection's
// life: the state, the launches of the SSH client and the HTTP proxy (through
// TunnelPrograms), the watchdog threads and the connect deadline.
//
// Connect starts an attempt; the main window's poll timer runs OnPollTimer
// once a second while it is pending, and the attempt times out when its
// deadline has passed; the tray menu's Connect and Disconnect land in
// OnConnectCommand and OnDisconnectCommand, and ShowConnectionOutcome shows how
// an attempt or a tunnel ended. Everything here runs on the UI thread: the
// output monitors and the watchdogs only post their reports to the main
// window, whose procedure hands them to OnTunnelSignal and OnWatchdogReport.
#pragma once

#include "globals.h"
#include "launcher.h"

#include <cstdint>
#include <utility>
#include <vector>

class CSystemTray;

enum class ConnectionState : int32_t {
    Idle = 0,         // no attempt yet
    Connected = 1,    // the client's log said "granted"
    Connecting = 2,   // an attempt is pending
    Stopped = 3,      // disconnected, no credentials, or the attempt timed out
    AccessDenied = 4, // the log said "denied"
    TimedOut = 5,     // the log said "out"
    Refused = 6,      // the log said "refused"
};

// Private messages of the main window.
// A watchdog lost its SSH client; wParam is the watchdog's thread id.
constexpr UINT WM_WATCHDOG_REPORT = WM_APP + 20;
// A monitor read a key word; wParam is the launch number, lParam the TunnelSignal.
constexpr UINT WM_TUNNEL_SIGNAL = WM_APP + 21;

struct ConnectionTimings {
    // How long an attempt may stay without a key word (the connecting
    // animation runs as long in the program).
    DWORD connectLimitMs = 15000;
};

class Connection {
public:
    // tray shows everything; window receives the poll timer and the reports.
    Connection(CSystemTray& tray, HWND window, ConnectionTimings timings = ConnectionTimings());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Connect();
    void OnPollTimer();
    void OnConnectCommand();
    void OnDisconnectCommand();
    void ShowConnectionOutcome();
    // The settings dialog's save: a new attempt with the saved settings, as
    // the Connect command makes one but without its icon step.
    void ReconnectAfterSave();

    void OnTunnelSignal(WPARAM launchNumber, LPARAM signal);
    void OnWatchdogReport(WPARAM watchdogThreadId);

    // For the shutdown: ends the latest client and the HTTP proxy.
    void EndChildPrograms();

    ConnectionState State() const { return m_state; }
    const TunnelPrograms& Programs() const { return m_programs; }

private:
    void ShowBalloon(UINT textId);
    void ShowFailure(UINT textId);
    void TakeMissingCredentialsPath();
    void StartWatchdog();
    void CloseEndedWatchdogs();

    CSystemTray& m_tray;
    HWND m_window;
    ConnectionTimings m_timings;
    ConnectionState m_state = ConnectionState::Idle;
    TunnelPrograms m_programs;
    ULONGLONG m_deadline = 0;
    // Every watchdog whose handle is still open, by thread id.
    std::vector<std::pair<DWORD, UniqueHandle>> m_watchdogs;
};
