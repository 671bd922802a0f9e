// connection.cpp: the connection controller, its feedback in the tray, the
// handling of the reports of monitors, watchdogs and the network watch, and
// the restore of a lost tunnel.
//
// The tray object holds no lock, so only the UI thread calls it: the threads
// of the tunnel post their reports to the main window and the window procedure
// hands them here. A watchdog that loses its client while the state still says
// Connected does not show the green icon again: if the latest client is really
// gone the tunnel is reported lost.
#include "connection.h"

#include "log.h"
#include "process_utils.h"
#include "programs.h"
#include "proxy_switch.h"
#include "resource.h"
#include "settings.h"
#include "SystemTray.h"
#include "ui_globals.h"
#include "watchdog.h"

namespace {

constexpr UINT PollPeriodMs = 1000;
constexpr DWORD BalloonInfoIcon = 1; // NIIF_INFO
constexpr UINT BalloonSeconds = 3;
// The connecting animation: four frames, 30 ms each, for 15 seconds.
constexpr UINT ConnectingFrameMs = 30;
constexpr int ConnectingSeconds = 15;
// Time a finished watchdog gets to end after posting its report; the UI
// thread never waits longer.
constexpr DWORD WatchdogEndWaitMs = 1000;

HICON AppIcon(WORD id)
{
    return LoadTrayIcon(AppInstance, id);
}

ConnectionState StateOf(TunnelSignal signal)
{
    switch (signal) {
    case TunnelSignal::Granted:
        return ConnectionState::Connected;
    case TunnelSignal::Denied:
        return ConnectionState::AccessDenied;
    case TunnelSignal::TimedOut:
        return ConnectionState::TimedOut;
    case TunnelSignal::HostKeyChanged:
        return ConnectionState::HostKeyChanged;
    case TunnelSignal::Refused:
        break;
    }
    return ConnectionState::Refused;
}

// The key word that ended an attempt in this state, for the log.
const wchar_t* KeyWordOf(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Connected:
        return L"granted";
    case ConnectionState::AccessDenied:
        return L"denied";
    case ConnectionState::TimedOut:
        return L"out";
    case ConnectionState::Refused:
        return L"refused";
    case ConnectionState::HostKeyChanged:
        return L"host key changed";
    default:
        return L"-";
    }
}

// The text the user is shown at the end of an attempt in this state: the
// proxy addresses when connected, the word's text for a failure, the network
// error when no word came.
UINT OutcomeTextId(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Connected:
        return IDS_PROXY_INFO;
    case ConnectionState::AccessDenied:
        return IDS_AUTH_FAILED;
    case ConnectionState::TimedOut:
        return IDS_TIMEOUT;
    case ConnectionState::Refused:
        return IDS_REFUSED;
    case ConnectionState::HostKeyChanged:
        return IDS_HOST_KEY_CHANGED;
    default:
        return IDS_NETWORK_ERROR;
    }
}

// The log's line for a launch that started nothing because of the settings;
// 0 for the other results.
UINT RefusalLogId(LaunchResult launch)
{
    switch (launch) {
    case LaunchResult::NoHost:
        return IDS_LOG_NO_HOST;
    case LaunchResult::DoesNotFit:
        return IDS_LOG_TOO_LONG;
    case LaunchResult::NotLatin1:
        return IDS_LOG_NOT_LATIN1;
    case LaunchResult::NotOneLine:
        return IDS_LOG_NOT_ONE_LINE;
    default:
        return 0;
    }
}

// The log's line for the end of an attempt: the text the user is shown and
// the key word.
void LogOutcome(ConnectionState state)
{
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, OutcomeTextId(state), text, 256);
    LogFormat(IDS_LOG_OUTCOME, text, KeyWordOf(state));
}

// The log's line for an attempt: host, port and user name, never the password.
void LogAttempt(const ConnectSettings& settings)
{
    // An entry without a host is logged whole: it is what the user chose.
    wchar_t host[ServerCapacity];
    bool hasHost = ServerEntryHost(settings.server, host, ServerCapacity);
    LogFormat(IDS_LOG_ATTEMPT, hasHost ? host : settings.server, settings.port, settings.user);
}

} // namespace

Connection::Connection(CSystemTray& tray, HWND window, ConnectionTimings timings)
    : m_tray(tray)
    , m_window(window)
    , m_timings(timings)
    , m_programs(TunnelReports{window, WM_TUNNEL_SIGNAL, WM_TUNNEL_ENDED})
{
    m_networkWatch.Start(window, WM_NETWORK_CHANGED);
}

Connection::~Connection()
{
    m_networkWatch.Stop();
    KillTimer(m_window, ID_TIMER_POLL);
    KillTimer(m_window, ID_TIMER_RETRY);
    KillTimer(m_window, ID_TIMER_NETWORK);
}

void Connection::ShowBalloon(UINT textId)
{
    m_tray.ShowBalloon(textId, 0u, BalloonInfoIcon, BalloonSeconds);
}

// The failure look: red icon, Disconnect grayed in the popup menu (so Connect
// is available).
void Connection::ShowFailure(UINT textId)
{
    ShowBalloon(textId);
    m_tray.SetIcon(AppIcon(IDI_FAILED));
    m_tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
}

// The missing-credentials path: no launch, the settings dialog opens.
void Connection::TakeMissingCredentialsPath()
{
    StopRestoring();
    m_state = ConnectionState::Stopped;
    ShowConnectionOutcome();
    PostMessageW(m_window, WM_COMMAND, ID_CMD_SETTINGS, 0);
}

void Connection::Connect()
{
    BeginAttempt();
}

// One attempt: the launch, the deadline and the poll timer. A restore keeps
// the animation it started, which runs until the restore ends; a single
// attempt animates for 15 seconds.
void Connection::BeginAttempt()
{
    m_state = ConnectionState::Connecting;
    m_tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    if (!m_restoring) {
        m_tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
        m_tray.StartAnimation(ConnectingFrameMs, ConnectingSeconds);
    }
    m_deadline = GetTickCount64() + m_timings.connectLimitMs;
    SetTimer(m_window, ID_TIMER_POLL, PollPeriodMs, nullptr);

    ConnectSettings settings{};
    ReadConnectSettings(settings);
    if (settings.user[0] == L'\0' || settings.storedPassword[0] == L'\0' || settings.server[0] == L'\0') {
        LogFormat(IDS_LOG_NO_CREDENTIALS);
        TakeMissingCredentialsPath();
        return;
    }
    // A stored password that does not decrypt (damaged, or made with another
    // passphrase) counts as missing: the user is asked for it again. Any other
    // refusal of the launcher (no host, a value that does not fit), and a
    // client that could not be started, leaves the attempt pending until the
    // time-out reports it; the log says why at once.
    LogAttempt(settings);
    LaunchResult launch =
        m_programs.StartTunnelPrograms(settings.user, settings.storedPassword, settings.server, settings.port);
    SecureZeroMemory(settings.storedPassword, sizeof settings.storedPassword);
    if (launch == LaunchResult::ClientNotStarted)
        LogFormat(IDS_LOG_CLIENT_NOT_STARTED, TunnelProgramName, m_programs.LatestLaunchError());
    if (launch == LaunchResult::Started && m_programs.LatestFirstStartError() != 0)
        LogFormat(IDS_LOG_CLIENT_STARTED_AGAIN, TunnelProgramName, m_programs.LatestFirstStartError());
    if (UINT refusal = RefusalLogId(launch))
        LogFormat(refusal);
    if (launch == LaunchResult::NoPassword) {
        LogFormat(IDS_LOG_NO_CREDENTIALS);
        TakeMissingCredentialsPath();
    }
}

// One watchdog at a time: a running one already follows the latest client
// (the monitor's end-of-output report is the quicker sign of a loss anyway),
// so a run of restores does not pile up sleeping threads.
void Connection::StartWatchdog()
{
    CloseEndedWatchdogs();
    if (!m_watchdogs.empty())
        return;
    DWORD threadId = 0;
    UniqueHandle thread = StartTunnelWatchdog(m_programs.TunnelProcessId(), m_window, WM_WATCHDOG_REPORT, threadId);
    if (thread)
        m_watchdogs.emplace_back(threadId, std::move(thread));
}

void Connection::OnTimer(WPARAM timerId)
{
    switch (timerId) {
    case ID_TIMER_POLL:
        OnPollTimer();
        return;
    case ID_TIMER_RETRY:
        KillTimer(m_window, ID_TIMER_RETRY);
        if (m_restoring && m_pausing) {
            m_pausing = false;
            BeginAttempt();
        }
        return;
    case ID_TIMER_NETWORK:
        if (m_networkChanges.Due(GetTickCount64())) {
            KillTimer(m_window, ID_TIMER_NETWORK);
            RedialNow();
        } else if (!m_networkChanges.Open()) {
            KillTimer(m_window, ID_TIMER_NETWORK);
        }
        return;
    }
}

void Connection::OnPollTimer()
{
    if (m_pausing) {
        KillTimer(m_window, ID_TIMER_POLL);
        return;
    }
    if (m_state == ConnectionState::Connecting) {
        if (GetTickCount64() >= m_deadline) {
            KillTimer(m_window, ID_TIMER_POLL);
            LogOutcome(m_state);
            AttemptFailed();
        }
        return;
    }
    KillTimer(m_window, ID_TIMER_POLL);
    LogOutcome(m_state);
    if (m_state == ConnectionState::Connected)
        ShowConnected();
    else if (m_state == ConnectionState::Stopped || m_state == ConnectionState::Idle)
        m_tray.StopAnimation();
    else
        AttemptFailed();
}

// The green icon, the watchdog and the proxy balloon of a successful attempt.
// The HTTP proxy is supervised here: one that is gone is started again, and
// when another program holds its port the user is told so instead, and the
// system proxy is left alone. After a restore the start page is not opened
// again.
void Connection::ShowConnected()
{
    bool restored = m_restoring;
    m_restoring = false;
    m_pausing = false;
    m_schedule.Reset();
    KillTimer(m_window, ID_TIMER_RETRY);
    m_tray.StopAnimation();
    m_tray.SetIcon(AppIcon(IDI_CONNECTED));
    StartWatchdog();
    if (m_programs.SuperviseProxy(m_timings.proxySettleMs) == ProxyState::PortTaken) {
        // Whatever holds the port is not ours: the system proxy must not
        // point at it (switching off does nothing when it was never on).
        SwitchProxyOff();
        m_tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_PORT_BUSY));
        ShowBalloon(IDS_PROXY_PORT_BUSY);
        return;
    }
    if (OpenBrowserOnConnect == 1) {
        if (restored) {
            SwitchProxyOn();
        } else {
            OpenStartPage();
        }
    }
    m_tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_INFO));
    ShowBalloon(IDS_PROXY_INFO);
}

// An attempt ended without "granted"; m_state holds its word, or still says
// Connecting when none came. A restore goes on after a pause unless the word
// forbids another attempt; otherwise the outcome is shown.
void Connection::AttemptFailed()
{
    KillTimer(m_window, ID_TIMER_POLL);
    if (m_restoring && !m_ending && m_state != ConnectionState::AccessDenied &&
        m_state != ConnectionState::HostKeyChanged) {
        m_programs.EndLatestTunnel();
        PauseBeforeNextAttempt(KeyWordOf(m_state));
        return;
    }
    StopRestoring();
    ShowConnectionOutcome();
}

// reason: why another attempt is needed, for the log (the loss, or the word
// of the failed attempt; "-" when none came).
void Connection::PauseBeforeNextAttempt(const wchar_t* reason)
{
    DWORD pauseMs = m_schedule.NextPauseMs();
    LogFormat(IDS_LOG_HEAL, reason, pauseMs / 1000, L"next attempt");
    m_state = ConnectionState::Connecting;
    m_pausing = true;
    SetTimer(m_window, ID_TIMER_RETRY, pauseMs, nullptr);
}

void Connection::StartRestoring(bool announce)
{
    m_restoring = true;
    m_schedule.Reset();
    m_state = ConnectionState::Connecting;
    m_tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    m_tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
    m_tray.StartAnimation(ConnectingFrameMs, 0); // until the restore ends
    if (announce)
        ShowBalloon(IDS_RECONNECTING);
}

void Connection::StopRestoring()
{
    m_restoring = false;
    m_pausing = false;
    KillTimer(m_window, ID_TIMER_RETRY);
}

// A tunnel whose last word was "granted" is gone.
void Connection::TunnelLost()
{
    LogFormat(IDS_LOG_LOST, KeyWordOf(m_state));
    KillTimer(m_window, ID_TIMER_POLL);
    if (m_ending)
        return;
    if (!AutoReconnectOn()) {
        m_state = ConnectionState::Stopped;
        ShowFailure(IDS_NETWORK_ERROR);
        return;
    }
    m_programs.EndLatestTunnel();
    StartRestoring(true);
    PauseBeforeNextAttempt(L"lost");
}

// Resume and network change: a tunnel that is up or being restored gets a
// new attempt now; its stale client is ended first.
void Connection::RedialNow()
{
    if (m_ending || (m_state != ConnectionState::Connected && !m_restoring))
        return;
    KillTimer(m_window, ID_TIMER_POLL);
    KillTimer(m_window, ID_TIMER_RETRY);
    m_pausing = false;
    m_programs.EndLatestTunnel();
    if (!m_restoring)
        StartRestoring(false);
    BeginAttempt();
}

void Connection::ShowConnectionOutcome()
{
    KillTimer(m_window, ID_TIMER_POLL);
    switch (m_state) {
    case ConnectionState::Connected:
        m_tray.SetIcon(AppIcon(IDI_CONNECTED));
        return;
    case ConnectionState::Stopped:
        return;
    case ConnectionState::Idle:
    case ConnectionState::Connecting:
        m_state = ConnectionState::Stopped; // no word came within the limit
        break;
    case ConnectionState::AccessDenied:
    case ConnectionState::TimedOut:
    case ConnectionState::Refused:
    case ConnectionState::HostKeyChanged:
        break;
    }
    m_tray.StopAnimation();
    ShowFailure(OutcomeTextId(m_state));
}

void Connection::ReconnectAfterSave()
{
    StopRestoring();
    KillProcessByName(TunnelProgramName);
    Sleep(100);
    Connect();
}

void Connection::OnConnectCommand()
{
    if (m_state == ConnectionState::Connecting)
        return;
    m_tray.SetIcon(AppIcon(IDI_APP));
    ReconnectAfterSave();
}

void Connection::OnDisconnectCommand()
{
    // A pending single attempt runs to its end; a restore stops here.
    if (m_state == ConnectionState::Connecting && !m_restoring)
        return;
    StopRestoring();
    KillTimer(m_window, ID_TIMER_POLL);
    // Whichever command switched the proxy on, and whatever auto_openie says.
    SwitchProxyOff();
    m_state = ConnectionState::Stopped;
    LogFormat(IDS_LOG_DISCONNECTED);
    m_tray.StopAnimation();
    m_tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
    m_programs.EndLatestTunnel();
    Sleep(100);
    m_tray.ReplaceIcon(AppIcon(IDI_APP));
}

void Connection::OnTunnelSignal(WPARAM launchNumber, LPARAM signal)
{
    // A replaced client's words, or the words of a client ended for a
    // pause, belong to no attempt any more.
    if (launchNumber != m_programs.LatestLaunch() || m_pausing)
        return;
    ConnectionState word = StateOf(static_cast<TunnelSignal>(signal));
    if (m_state == ConnectionState::Connected && word != ConnectionState::Connected) {
        // The tunnel was up and its client says it is ending.
        TunnelLost();
        return;
    }
    m_state = word;
    // A restore does not wait for the next poll tick.
    if (m_restoring && m_state != ConnectionState::Connecting)
        OnPollTimer();
}

void Connection::OnTunnelEnded(WPARAM launchNumber, LPARAM exitCode)
{
    // Every client's end is in the log: a client that ends without a word
    // (it could not run under this system, or crashed) shows only here.
    DWORD code = static_cast<DWORD>(exitCode);
    if (code != STILL_ACTIVE)
        LogFormat(IDS_LOG_CLIENT_EXITED, TunnelProgramName, code, code);
    if (launchNumber != m_programs.LatestLaunch() || m_pausing || m_ending)
        return;
    if (m_state == ConnectionState::Connected)
        TunnelLost();
    else if (m_state == ConnectionState::Connecting && m_restoring)
        AttemptFailed(); // the attempt's client ended without a word
}

// Closes the handles of the watchdogs that have ended.
void Connection::CloseEndedWatchdogs()
{
    for (auto it = m_watchdogs.begin(); it != m_watchdogs.end();) {
        if (WaitForSingleObject(it->second.get(), 0) == WAIT_OBJECT_0)
            it = m_watchdogs.erase(it);
        else
            ++it;
    }
}

void Connection::OnWatchdogReport(WPARAM watchdogThreadId)
{
    // The reporting thread ends right after posting: give it a moment, then
    // release its handle and those of any other watchdog that has ended. One
    // that is still running is released at a later report.
    for (const auto& watchdog : m_watchdogs) {
        if (watchdog.first == static_cast<DWORD>(watchdogThreadId)) {
            WaitForSingleObject(watchdog.second.get(), WatchdogEndWaitMs);
            break;
        }
    }
    CloseEndedWatchdogs();

    // Misses counted while a restore ran: the restore is in charge.
    if (m_restoring || m_ending)
        return;
    if (m_state == ConnectionState::Connected || m_state == ConnectionState::Connecting) {
        // Misses counted across a reconnection: the client this watchdog
        // lost is not the latest one, which is up (or still being tried and
        // reported by the poll timer). Nothing to show.
        if (m_programs.LatestTunnelRunning())
            return;
        if (m_state == ConnectionState::Connected) {
            // The tunnel is gone although its last word was "granted".
            TunnelLost();
            return;
        }
        // The pending attempt's client is gone without a word: the attempt
        // ends here rather than at its time-limit, and the log says so as
        // the poll timer would have.
        LogOutcome(m_state);
    }
    ShowConnectionOutcome();
}

void Connection::OnPowerBroadcast(WPARAM event)
{
    if (event == PBT_APMRESUMEAUTOMATIC || event == PBT_APMRESUMESUSPEND)
        RedialNow();
}

void Connection::OnNetworkChanged()
{
    if (m_networkChanges.Note(GetTickCount64()))
        SetTimer(m_window, ID_TIMER_NETWORK, ChangeDebouncer::WindowMs, nullptr);
}

void Connection::EndChildPrograms()
{
    m_ending = true;
    StopRestoring();
    m_networkWatch.Stop();
    m_networkChanges.Clear();
    KillTimer(m_window, ID_TIMER_NETWORK);
    m_programs.EndLatestTunnel();
    m_programs.EndProxy();
}
