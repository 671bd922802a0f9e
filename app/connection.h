// connection.h: the connection controller, the one owner of a connection's
// life: the phase and the state, the launches of the SSH client and the HTTP
// proxy (through TunnelPrograms), the watchdog threads, the connect deadline
// and the restore of a tunnel that was up and got lost. What it shows goes
// through its ConnectionView.
//
// Connect starts an attempt; the poll timer ticks once a second while it is
// pending, and the attempt ends (EndAttempt) at the first tick after a key
// word came, or when its deadline has passed; during a restore a key word
// ends it at once. Connect and Disconnect of the tray menu land in
// OnConnectCommand and OnDisconnectCommand, the settings dialog's save in
// ConnectAfresh. Every failed attempt ends red with the balloon of its word and
// Connect available.
//
// When a tunnel that was up is lost (its client's output ended, its client
// reported a failure, or the watchdog missed it) and auto_reconnect is on,
// the controller restores it by itself: the leftover client is ended, the
// connecting animation runs for as long as it takes, and attempts follow
// until one succeeds, the server says "denied" or the host key changed, or
// the user chooses Disconnect or Exit. On resume from sleep and after a burst
// of address changes, a tunnel that is up or being restored is restored at
// once. What follows a failed attempt or a loss (which server, how long a
// pause, a probe of the other servers, a stop, and what the tray shows) is
// RestorePlan's decision (restore_plan.h); the controller carries it out.
//
// Everything here runs on the UI thread: the output monitors, the watchdogs
// and the network watch only post their reports to the main window, whose
// procedure hands them to HandleMessage.
#pragma once

#include "globals.h"
#include "cipher.h"
#include "connection_view.h"
#include "host_keys.h"
#include "failover.h"
#include "launcher.h"
#include "live_status.h"
#include "network_watch.h"
#include "restore_plan.h"
#include "restore_timing.h"
#include "settings.h"
#include "window_messages.h"
#include "tunnel_set.h"

#include <cstdint>
#include <utility>
#include <vector>

class CSystemTray;

// A server whose host key changed, as the user reviews it: what it offered
// and what was expected (the keys stored for it, or its pins, which decide
// alone where set).
struct ChangedHostKey {
    std::wstring entry; // the server entry of the attempt
    std::wstring host;
    int port = 0;
    bool offeredKnown = false; // its client reported the key it offered
    ReportedHostKey offered;
    std::vector<StoredHostKey> stored;
    std::vector<std::wstring> pins; // as the settings write them
};

struct ConnectionTimings {
    // How long an attempt may stay without a key word (the connecting
    // animation runs as long in the program).
    DWORD connectLimitMs = 15000;
    // How long a freshly started HTTP proxy may take to end with "port
    // taken" before it counts as running (looked at again by a timer).
    DWORD proxySettleMs = 2000;
};

class Connection {
public:
    // tray shows everything; window receives the timers and the reports.
    Connection(CSystemTray& tray, HWND window, ConnectionTimings timings = ConnectionTimings());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The main window's messages meant for the controller: its timers, the
    // private reports above and WM_POWERBROADCAST. True when the message was
    // one of them; result is then what the window procedure returns.
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    void Connect();
    // The poll tick of a pending attempt.
    void OnPollTimer();
    void OnConnectCommand();
    void OnDisconnectCommand();
    void ShowConnectionOutcome();
    // The settings dialog's save and the Connect command: any restore stops,
    // the client is ended and a new attempt starts with the saved settings.
    void ConnectAfresh();

    void OnTunnelSignal(WPARAM launchNumber, LPARAM signal);
    void OnTunnelEnded(WPARAM launchNumber, LPARAM exitCode);
    void OnWatchdogReport(WPARAM watchdogThreadId);

    // Stops any restore and the network watch, ends the latest client and
    // the HTTP proxy (part of ShutDown).
    void EndChildPrograms();

    // What Pelmar changes on the machine beyond its own files, the system
    // proxy setting and the programs it starts, changes only through the
    // controller: the dialogs, the main window and the start call these.
    //
    // The system proxy points at our HTTP proxy only while a tunnel is up or
    // being restored (TunnelUpOrRestoring): a connection switches it on when
    // auto_openie is 1, and when a lost tunnel will not be restored, or an
    // attempt ends without a tunnel, the user's settings come back. With
    // 断网保护 (block_when_down=1) they do not: while no tunnel is up the
    // setting stays at 8123 and the HTTP proxy answers every request routed
    // through the tunnel itself (those routed direct still load); Exit, the
    // menu's switch and the uninstaller still give them back.
    //
    // The settings dialog's open-browser box: our proxy off at once, or on
    // at once while a tunnel is up or being restored (otherwise the box's
    // setting takes effect at the next connection).
    void SwitchSystemProxy(bool on);
    // True while our proxy is on (the journal exists).
    bool SystemProxyOurs() const;
    // The website command: while a tunnel is up or being restored our proxy
    // on and, only if that worked, the home page; otherwise the home page
    // alone, through the user's own settings.
    void OpenHomePage();
    // The tray's proxy mode: the key written, the running HTTP proxy told
    // (it applies the mode to the requests that follow, its open connections
    // kept), the log and the tooltip naming the new mode.
    void ChangeProxyMode(ProxyMode mode);
    // At start, before anything else: the programs an earlier run left are
    // ended and the proxy settings it left switched on are given back.
    void CleanUpEarlierRun();
    // Exit and the end of the session: the user's proxy settings back, every
    // client and the HTTP proxy ended (also those this run has no record of).
    void ShutDown();

    ConnectionState State() const { return m_state; }
    Phase CurrentPhase() const { return m_phase; }
    // True while a lost tunnel is being restored (attempts and pauses).
    bool Restoring() const { return IsRestorePhase(m_phase); }
    // True during a pause between the attempts of a restore.
    bool Pausing() const { return m_phase == Phase::Pausing; }
    bool TunnelUpOrRestoring() const { return m_phase == Phase::Connected || Restoring(); }
    const TunnelPrograms& Programs() const { return m_programs; }
    const TunnelSet& Set() const { return m_set; }
    // The HTTP proxy, for the lines the updates and the route query send it.
    HttpProxy& Proxy() { return m_programs.Proxy(); }
    // The tooltip of the connection that is up (live_status.h).
    const LiveStatus& Live() const { return m_live; }
    // Sharing the HTTP proxy with the local network, at once
    // (connection_server.cpp): the proxy is told, the tooltip shows it, and a
    // balloon names the addresses to enter on another device and the
    // firewall setting, or says that this machine has no local address.
    void ShareWithLan(bool on, bool announce);
    // The settings dialog saved a new 断网保护 box: the HTTP proxy told at
    // once, and with it off while no tunnel is up or coming, the user's
    // proxy settings back.
    void BlockWhenDownChanged();
    // The server entry of the latest connection or attempt ("" before the
    // first); it differs from default_server after a switch.
    const wchar_t* ServerInUse() const { return m_plan.InUse().c_str(); }

    // ---- key login and host keys (connection_keys.cpp) ----
    // The host key of the connection that is up, as its client reported it;
    // false when not connected or none came.
    bool ConnectedHostKey(ReportedHostKey& key) const;
    // The attempt's private key needs its passphrase: the controller posts
    // ID_CMD_ASK_PASSPHRASE, the main window asks the user and hands the
    // answer here. The passphrase is kept, for the restores of this
    // connection only, and wiped when the connection ends.
    bool AskingPassphrase() const { return m_phase == Phase::Asking; }
    const std::wstring& PassphraseKeyFile() const { return m_passphraseKeyFile; }
    void PassphraseGiven(SecretString passphrase);
    void PassphraseRefused();
    // The latest attempt stopped on a changed host key, and the user has not
    // decided on it yet: the balloon's click and the tray icon's left click
    // open the review (ID_CMD_REVIEW_HOST_KEY).
    bool ChangedHostKeyPending() const { return m_changedPending; }
    const ChangedHostKey& ChangedKey() const { return m_changed; }
    // The user accepted the offered key: a new connection to that server,
    // whose client stores the key once the server really offers it (pins,
    // where set, are never overridden here).
    void AcceptChangedHostKey();
    // The user did not: nothing is stored, nothing connects.
    void DeclineChangedHostKey();

private:
    // Every change of phase, and the timers that go with it.
    void Enter(Phase next);
    // WM_TIMER of the main window, by timer id: the poll tick, the end of a
    // pause between the attempts of a restore, the end of a burst of address
    // changes, the end of a new HTTP proxy's settling time.
    void OnTimer(WPARAM timerId);
    // WM_POWERBROADCAST; only the two resume events count.
    void OnPowerBroadcast(WPARAM event);
    void OnNetworkChanged();
    void BeginAttempt();
    // The attempt is over: its outcome (m_state) is logged and shown, or the
    // restore goes on.
    void EndAttempt();
    void ShowConnected();
    void ShowProxyOutcome(ProxyState proxy, DWORD settleLeftMs);
    void AttemptFailed();
    void TunnelLost();
    void RestoreNow();
    // Carries out what the restore plan decided, and shows its look.
    void Carry(const Decision& decision);
    void ShowLook(const Decision& decision);
    void PauseBeforeNextAttempt(const std::wstring& reason, DWORD pauseMs);
    // The server of the attempt that begins, the switch to it logged.
    void ChooseServer(ConnectSettings& settings);
    void TakeMissingCredentialsPath();
    // No tunnel is up and none is coming: the user's proxy settings come
    // back, unless 断网保护 keeps ours (and the HTTP proxy answers itself).
    void NoTunnelComing();
    // The HTTP proxy answers the tunnel's requests itself while no tunnel is
    // up and 断网保护 is on; it is told whenever that changes.
    void TellProxyWhetherBlocked();
    void StartWatchdog();
    void CloseEndedWatchdogs();
    // Every probe has reported, or the wait for them ran out.
    void OnFailoverProbesDone();
    // What the login needs beyond the password, for the attempt's request
    // (connection_keys.cpp): the key file, the kept passphrase, the agent,
    // the host's pins and an accepted new key. KeyFileMissing and the like
    // when the key file cannot be read.
    LaunchResult AddKeyLoginTo(LaunchRequest& request, const std::wstring& keyFile);
    // The attempt stopped on a changed host key: what to review.
    void NoteChangedHostKey();
    // Servers that answered the probes but whose host key was never seen:
    // each in the log, and a balloon naming them.
    void ReportUnseen(const Decision& decision);
    void ShowUnseenBalloon(const std::vector<std::wstring>& unseen);
    // Whether the failover may log into a probed server without the user.
    static bool HostKeyKnown(const std::wstring& entry, int port);
    // Wipes the kept passphrase and forgets an accepted key (the connection
    // ends, or a new one begins).
    void ForgetConnectionSecrets();

    // The server of a connection (connection_server.cpp). The tooltip and balloon of a connection: the text, or as the balloon
    // the server switched to.
    void ShowConnectedServer(UINT textId);
    // The name of the server in use for the tooltip (that of default_server
    // before any attempt).
    std::wstring ServerInUseName() const;

    ConnectionView m_view;
    HWND m_window;
    ConnectionTimings m_timings;
    Phase m_phase = Phase::Idle;
    ConnectionState m_state = ConnectionState::Idle;
    TunnelPrograms m_programs;
    ULONGLONG m_deadline = 0;
    // Every watchdog whose handle is still open, by thread id.
    std::vector<std::pair<DWORD, UniqueHandle>> m_watchdogs;
    RestorePlan m_plan;
    FailoverProbes m_probes;
    ChangeDebouncer m_networkChanges;
    NetworkWatch m_networkWatch;
    LiveStatus m_live;
    // The tunnel's further SSH connections, up while the first is
    // (ssh_connections above 1).
    TunnelSet m_set;
    // The attempt under way: its server entry, host and port.
    std::wstring m_attemptEntry;
    std::wstring m_attemptHost;
    int m_attemptPort = 0;
    // The passphrase of the key file it was given for, kept for this
    // connection's restores.
    SecretString m_passphrase;
    std::wstring m_passphraseKeyFile;
    // Asking began in a restore: the attempt after the answer is one of it.
    bool m_askedInRestore = false;
    // A new host key the user accepted, until a connection to its host is up.
    bool m_accepted = false;
    std::wstring m_acceptedHost;
    HostKeyDigest m_acceptedKey{};
    ChangedHostKey m_changed;
    bool m_changedPending = false;
};
