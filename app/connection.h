// connection.h: the connection controller, the one owner of a connection's
// life: the state, the launches of the SSH client and the HTTP proxy (through
// TunnelPrograms), the watchdog threads, the connect deadline and the restore
// of a tunnel that was up and got lost.
//
// Connect starts an attempt; the main window's poll timer runs OnTimer once a
// second while it is pending, and the attempt times out when its deadline has
// passed; the tray menu's Connect and Disconnect land in OnConnectCommand and
// OnDisconnectCommand, and ShowConnectionOutcome shows how an attempt or a
// tunnel ended. Every failed attempt ends red with the balloon of its word
// and Connect available.
//
// When a tunnel that was up is lost (its client's output ended, its client
// reported a failure, or the watchdog missed it) and auto_reconnect is on,
// the controller restores it by itself: the leftover client is ended, the
// connecting animation runs for as long as it takes, and attempts follow
// with the pauses of RetrySchedule until one succeeds, the server says
// "denied" or the host key changed (both stop at once: retrying locks
// accounts, and a changed key is for the user to judge), or the user chooses
// Disconnect or Exit. On resume from sleep and after a burst of address
// changes, a tunnel that is up or being restored is dialled again at once.
//
// Everything here runs on the UI thread: the output monitors, the watchdogs
// and the network watch only post their reports to the main window, whose
// procedure hands them to the On... methods.
#pragma once

#include "globals.h"
#include "healing.h"
#include "launcher.h"
#include "network_watch.h"

#include <cstdint>
#include <utility>
#include <vector>

class CSystemTray;

enum class ConnectionState : int32_t {
    Idle = 0,           // no attempt yet
    Connected = 1,      // the client's log said "granted"
    Connecting = 2,     // an attempt is pending
    Stopped = 3,        // disconnected, no credentials, or the attempt timed out
    AccessDenied = 4,   // the log said "denied"
    TimedOut = 5,       // the log said "out"
    Refused = 6,        // the log said "refused"
    HostKeyChanged = 7, // the client said the server's host key has changed
};

// Private messages of the main window.
// A watchdog lost its SSH client; wParam is the watchdog's thread id.
constexpr UINT WM_WATCHDOG_REPORT = WM_APP + 20;
// A monitor read a key word; wParam is the launch number, lParam the TunnelSignal.
constexpr UINT WM_TUNNEL_SIGNAL = WM_APP + 21;
// A client's output ended; wParam is the launch number.
constexpr UINT WM_TUNNEL_ENDED = WM_APP + 22;
// The machine's interfaces or addresses changed.
constexpr UINT WM_NETWORK_CHANGED = WM_APP + 23;

struct ConnectionTimings {
    // How long an attempt may stay without a key word (the connecting
    // animation runs as long in the program).
    DWORD connectLimitMs = 15000;
    // How long a freshly started HTTP proxy may take to end with "port
    // taken" before it counts as running.
    DWORD proxySettleMs = 2000;
};

class Connection {
public:
    // tray shows everything; window receives the poll timer and the reports.
    Connection(CSystemTray& tray, HWND window, ConnectionTimings timings = ConnectionTimings());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Connect();
    // The poll tick of a pending attempt (also run by OnTimer).
    void OnPollTimer();
    // WM_TIMER of the main window, by timer id: the poll tick, the end of a
    // pause between the attempts of a restore, the end of a burst of address
    // changes.
    void OnTimer(WPARAM timerId);
    void OnConnectCommand();
    void OnDisconnectCommand();
    void ShowConnectionOutcome();
    // The settings dialog's save: a new attempt with the saved settings, as
    // the Connect command makes one but without its icon step.
    void ReconnectAfterSave();

    void OnTunnelSignal(WPARAM launchNumber, LPARAM signal);
    void OnTunnelEnded(WPARAM launchNumber, LPARAM exitCode);
    void OnWatchdogReport(WPARAM watchdogThreadId);
    // WM_POWERBROADCAST; only the two resume events count.
    void OnPowerBroadcast(WPARAM event);
    void OnNetworkChanged();

    // For the shutdown: stops any restore and the network watch, ends the
    // latest client and the HTTP proxy.
    void EndChildPrograms();

    ConnectionState State() const { return m_state; }
    // True while a lost tunnel is being restored (attempts and pauses).
    bool Restoring() const { return m_restoring; }
    // True during a pause between the attempts of a restore.
    bool Pausing() const { return m_pausing; }
    const TunnelPrograms& Programs() const { return m_programs; }

private:
    void BeginAttempt();
    void ShowConnected();
    void AttemptFailed();
    void TunnelLost();
    void StartRestoring(bool announce);
    void StopRestoring();
    void PauseBeforeNextAttempt(const wchar_t* reason);
    void RedialNow();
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
    // A lost tunnel is being restored; m_pausing: between two attempts.
    bool m_restoring = false;
    bool m_pausing = false;
    // The program is ending: nothing is restored any more.
    bool m_ending = false;
    RetrySchedule m_schedule;
    ChangeDebouncer m_networkChanges;
    NetworkWatch m_networkWatch;
};
