// connection.cpp: the connection controller, its feedback in the tray and the
// handling of the reports of monitors and watchdogs.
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
    default:
        return L"-";
    }
}

// The log's line for the end of an attempt: the text the user is shown (or
// the proxy addresses when connected) and the key word.
void LogOutcome(ConnectionState state)
{
    UINT textId = IDS_NETWORK_ERROR;
    switch (state) {
    case ConnectionState::Connected:
        textId = IDS_PROXY_INFO;
        break;
    case ConnectionState::AccessDenied:
        textId = IDS_AUTH_FAILED;
        break;
    case ConnectionState::TimedOut:
        textId = IDS_TIMEOUT;
        break;
    case ConnectionState::Refused:
        textId = IDS_REFUSED;
        break;
    default:
        break;
    }
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, textId, text, 256);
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
    , m_programs(TunnelReports{window, WM_TUNNEL_SIGNAL})
{
}

Connection::~Connection()
{
    KillTimer(m_window, ID_TIMER_POLL);
}

void Connection::ShowBalloon(UINT textId)
{
    m_tray.ShowBalloon(textId, 0u, BalloonInfoIcon, BalloonSeconds);
}

// The failure look: red icon, Disconnect grayed in the popup menu.
void Connection::ShowFailure(UINT textId)
{
    ShowBalloon(textId);
    m_tray.SetIcon(AppIcon(IDI_FAILED));
    m_tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
}

// The missing-credentials path: no launch, the settings dialog opens.
void Connection::TakeMissingCredentialsPath()
{
    m_state = ConnectionState::Stopped;
    ShowConnectionOutcome();
    PostMessageW(m_window, WM_COMMAND, ID_CMD_SETTINGS, 0);
}

void Connection::Connect()
{
    m_state = ConnectionState::Connecting;
    m_tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    m_tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
    m_tray.StartAnimation(ConnectingFrameMs, ConnectingSeconds);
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
    // refusal of the launcher (no host, a value that does not fit) leaves the
    // attempt pending until the time-out reports it.
    LogAttempt(settings);
    LaunchResult launch =
        m_programs.StartTunnelPrograms(settings.user, settings.storedPassword, settings.server, settings.port);
    SecureZeroMemory(settings.storedPassword, sizeof settings.storedPassword);
    if (launch == LaunchResult::NoPassword) {
        LogFormat(IDS_LOG_NO_CREDENTIALS);
        TakeMissingCredentialsPath();
    }
}

void Connection::StartWatchdog()
{
    DWORD threadId = 0;
    UniqueHandle thread = StartTunnelWatchdog(m_programs.TunnelProcessId(), m_window, WM_WATCHDOG_REPORT, threadId);
    if (thread)
        m_watchdogs.emplace_back(threadId, std::move(thread));
}

void Connection::OnPollTimer()
{
    if (m_state != ConnectionState::Connecting) {
        KillTimer(m_window, ID_TIMER_POLL);
        m_tray.StopAnimation();
        LogOutcome(m_state);
        if (m_state == ConnectionState::Connected) {
            m_tray.SetIcon(AppIcon(IDI_CONNECTED));
            StartWatchdog();
            if (OpenBrowserOnConnect == 1)
                OpenStartPage();
            m_tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_INFO));
            ShowBalloon(IDS_PROXY_INFO);
        }
        return;
    }
    if (GetTickCount64() >= m_deadline) {
        KillTimer(m_window, ID_TIMER_POLL);
        LogOutcome(m_state);
        ShowConnectionOutcome();
    }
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
    case ConnectionState::AccessDenied:
        ShowFailure(IDS_AUTH_FAILED);
        return;
    case ConnectionState::TimedOut:
        ShowFailure(IDS_TIMEOUT);
        return;
    case ConnectionState::Refused:
        ShowFailure(IDS_REFUSED);
        return;
    case ConnectionState::Idle:
    case ConnectionState::Connecting:
        break;
    }
    m_state = ConnectionState::Stopped;
    ShowFailure(IDS_NETWORK_ERROR);
}

void Connection::ReconnectAfterSave()
{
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
    if (m_state == ConnectionState::Connecting)
        return;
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

void Connection::OnTunnelSignal(WPARAM, LPARAM signal)
{
    m_state = StateOf(static_cast<TunnelSignal>(signal));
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

    if (m_state == ConnectionState::Connected || m_state == ConnectionState::Connecting) {
        // Misses counted across a reconnection: the client this watchdog
        // lost is not the latest one, which is up (or still being tried and
        // reported by the poll timer). Nothing to show.
        if (m_programs.LatestTunnelRunning())
            return;
        if (m_state == ConnectionState::Connected) {
            // The tunnel is gone although its last word was "granted".
            LogFormat(IDS_LOG_LOST, KeyWordOf(m_state));
            KillTimer(m_window, ID_TIMER_POLL);
            m_state = ConnectionState::Stopped;
            ShowFailure(IDS_NETWORK_ERROR);
            return;
        }
    }
    ShowConnectionOutcome();
}

void Connection::EndChildPrograms()
{
    m_programs.EndLatestTunnel();
    m_programs.EndProxy();
}
