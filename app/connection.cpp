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

#include "traffic.h"

#include "log.h"
#include "process_utils.h"
#include "programs.h"
#include "proxy_switch.h"
#include "resource.h"
#include "settings.h"
#include "site.h"
#include "SystemTray.h"
#include "ui_globals.h"
#include "watchdog.h"

namespace {

constexpr UINT PollPeriodMs = 1000;
// A single attempt animates for 15 seconds; its deadline is its own.
constexpr int ConnectingSeconds = 15;
// How long an SSH client ended by name gets to be gone before the next one
// starts: until then it holds the SOCKS port the next one listens on.
constexpr DWORD ClientEndWaitMs = 100;

// Whether PuTTY's agent (Pageant) runs and may be asked: its window is the
// sign PuTTY itself looks for too.
bool AgentOffersKeys()
{
    return UseAgentOn() && FindWindowW(L"Pageant", L"Pageant") != nullptr;
}

// The settings and the server list, as the restore plan weighs them.
RestoreFacts ReadRestoreFacts()
{
    RestoreFacts facts;
    facts.autoReconnect = AutoReconnectOn();
    facts.autoFailover = AutoFailoverOn();
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    int count = ReadServerList(servers);
    for (int i = 0; i < count; ++i)
        facts.servers.push_back({servers[i]});
    return facts;
}

// How long the controller waits for a batch of failover probes at most: each
// gives up after its limit, a name that takes long to resolve is not waited
// for.
constexpr UINT FailoverWaitMs = ProbeLimitMs + 1500;

// How an attempt ended: the key word that ended it, the state it leads to,
// the word for the log and the text the user is shown (the proxy addresses
// when connected, the word's text for a failure).
struct Outcome {
    TunnelSignal signal;
    ConnectionState state;
    const wchar_t* keyWord;
    UINT textId;
};
constexpr Outcome Outcomes[] = {
    {TunnelSignal::Granted, ConnectionState::Connected, L"granted", IDS_PROXY_INFO},
    {TunnelSignal::Denied, ConnectionState::AccessDenied, L"denied", IDS_AUTH_FAILED},
    {TunnelSignal::TimedOut, ConnectionState::TimedOut, L"out", IDS_TIMEOUT},
    {TunnelSignal::Refused, ConnectionState::Refused, L"refused", IDS_REFUSED},
    {TunnelSignal::HostKeyChanged, ConnectionState::HostKeyChanged, L"host key changed", IDS_HOST_KEY_CHANGED},
    {TunnelSignal::PassphraseWrong, ConnectionState::PassphraseWrong, L"passphrase wrong", IDS_KEY_PASSPHRASE_WRONG},
    {TunnelSignal::KeyUnusable, ConnectionState::KeyUnusable, L"key unusable", IDS_KEY_UNUSABLE},
    {TunnelSignal::PassphraseNeeded, ConnectionState::PassphraseNeeded, L"passphrase needed", IDS_KEY_UNUSABLE},
    // Pelmar's own check before any launch; no client says it.
    {TunnelSignal::KeyUnusable, ConnectionState::KeyFileMissing, L"key file missing", IDS_KEY_FILE_MISSING},
};
// No word came (the attempt timed out, its client ended without one) or
// none was needed (Disconnect): the network error.
constexpr Outcome NoWord = {TunnelSignal::Refused, ConnectionState::Stopped, L"-", IDS_NETWORK_ERROR};

const Outcome& OutcomeOf(ConnectionState state)
{
    for (const Outcome& outcome : Outcomes)
        if (outcome.state == state)
            return outcome;
    return NoWord;
}

// A signal the table does not know counts as "refused".
ConnectionState StateOf(TunnelSignal signal)
{
    for (const Outcome& outcome : Outcomes)
        if (outcome.signal == signal)
            return outcome.state;
    return ConnectionState::Refused;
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

// The log's line for a start of the HTTP proxy that its command line could
// not hold.
void LogProxyStart(const HttpProxy& proxy)
{
    if (proxy.LastStart() == ProxyStart::DoesNotFit)
        LogFormat(IDS_LOG_PROXY_TOO_LONG, ProxyProgramName);
}

// The log's line for the end of an attempt: the text the user is shown and
// the key word.
void LogOutcome(ConnectionState state)
{
    const Outcome& outcome = OutcomeOf(state);
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, outcome.textId, text, 256);
    LogFormat(IDS_LOG_OUTCOME, text, outcome.keyWord);
}

// The log's line for an attempt: host, port and user name, never the password.
// An entry without a host is logged whole: it is what the user chose.
void LogAttempt(const ConnectSettings& settings, const LaunchRequest& request)
{
    LogFormat(IDS_LOG_ATTEMPT, request.host.empty() ? settings.server : request.host.c_str(), settings.port,
              settings.user);
}

} // namespace

Connection::Connection(CSystemTray& tray, HWND window, ConnectionTimings timings)
    : m_view(tray)
    , m_window(window)
    , m_timings(timings)
    , m_programs(TunnelReports{window, WM_TUNNEL_SIGNAL, WM_TUNNEL_ENDED})
    , m_probes(window)
    , m_live(tray, window)
    , m_set(window, m_programs, m_plan, timings.connectLimitMs)
{
    // The further connections log in as the first does (key login too).
    m_set.CompleteRequestsWith([this](LaunchRequest& request) {
        std::wstring keyFile;
        return ReadKeyFile(keyFile) ? AddKeyLoginTo(request, keyFile) : LaunchResult::KeyFileMissing;
    });
    m_networkWatch.Start(window, WM_NETWORK_CHANGED);
}

Connection::~Connection()
{
    m_networkWatch.Stop();
    KillTimer(m_window, ID_TIMER_POLL);
    KillTimer(m_window, ID_TIMER_RETRY);
    KillTimer(m_window, ID_TIMER_NETWORK);
    KillTimer(m_window, ID_TIMER_PROXY);
    KillTimer(m_window, ID_TIMER_FAILOVER);
}

bool Connection::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    result = 0;
    switch (message) {
    case WM_TIMER:
        OnTimer(wParam);
        return true;
    case WM_POWERBROADCAST:
        OnPowerBroadcast(wParam);
        result = TRUE;
        return true;
    case WM_NETWORK_CHANGED:
        OnNetworkChanged();
        return true;
    case WM_TUNNEL_SIGNAL:
        OnTunnelSignal(wParam, lParam);
        return true;
    case WM_TUNNEL_ENDED:
        OnTunnelEnded(wParam, lParam);
        return true;
    case WM_WATCHDOG_REPORT:
        OnWatchdogReport(wParam);
        return true;
    case WM_FAILOVER_PROBE_RESULT:
        m_probes.OnResult(wParam, lParam);
        return true;
    case WM_FAILOVER_PROBE_DONE:
        OnFailoverProbesDone();
        return true;
    case WM_EXTRA_SIGNAL:
        m_set.OnSignal(wParam, lParam);
        return true;
    case WM_EXTRA_ENDED:
        m_set.OnEnded(wParam, lParam);
        return true;
    }
    return false;
}

// The one place the phase changes. The poll timer runs only while an attempt
// is pending, the pause timer only while pausing. Ending is final.
void Connection::Enter(Phase next)
{
    if (m_phase == Phase::Ending)
        return;
    if (next != Phase::Attempting && next != Phase::Restoring)
        KillTimer(m_window, ID_TIMER_POLL);
    if (next != Phase::Pausing)
        KillTimer(m_window, ID_TIMER_RETRY);
    if (next != Phase::Connected)
        KillTimer(m_window, ID_TIMER_PROXY);
    // The traffic in the tooltip is that of the connection that was up; the
    // further SSH connections end with the first one's tunnel.
    if (m_phase == Phase::Connected && next != Phase::Connected) {
        m_live.End();
        m_set.Stop();
    }
    m_phase = next;
    TellProxyWhetherBlocked();
}

void Connection::TellProxyWhetherBlocked()
{
    m_programs.Proxy().BlockTunnel(m_phase != Phase::Connected && m_phase != Phase::Ending && BlockWhenDownOn());
}

void Connection::NoTunnelComing()
{
    if (!BlockWhenDownOn())
        SetProxyEnable(0);
}

void Connection::BlockWhenDownChanged()
{
    TellProxyWhetherBlocked();
    if (!BlockWhenDownOn() && m_phase == Phase::Idle)
        SetProxyEnable(0);
}

// The missing-credentials path: no launch, the settings dialog opens.
void Connection::TakeMissingCredentialsPath()
{
    Enter(Phase::Idle);
    NoTunnelComing();
    m_state = ConnectionState::Stopped;
    ShowConnectionOutcome();
    PostMessageW(m_window, WM_COMMAND, ID_CMD_SETTINGS, 0);
}

void Connection::Connect()
{
    // By the user or at start: the chosen server first again, and a new
    // connection: nothing of the one before (its passphrase, a host key
    // accepted for it) carries over.
    ForgetConnectionSecrets();
    m_changedPending = false;
    m_probes.Cancel();
    m_plan.StartOver();
    BeginAttempt();
}

// One attempt: the launch, the deadline and the poll timer. A restore keeps
// the animation it started, which runs until the restore ends; a single
// attempt animates for 15 seconds.
void Connection::BeginAttempt()
{
    m_state = ConnectionState::Connecting;
    if (Restoring()) {
        Enter(Phase::Restoring);
        m_view.ShowAttemptPending();
    } else {
        Enter(Phase::Attempting);
        m_view.ShowConnecting(ConnectingSeconds);
    }
    m_deadline = GetTickCount64() + m_timings.connectLimitMs;
    SetTimer(m_window, ID_TIMER_POLL, PollPeriodMs, nullptr);

    ConnectSettings settings{};
    ReadConnectSettings(settings);
    // With a private key, or Pageant holding keys, the password may stay
    // empty.
    std::wstring keyFile;
    bool keyFileFits = ReadKeyFile(keyFile);
    if (settings.user[0] == L'\0' || settings.server[0] == L'\0' ||
        (settings.storedPassword[0] == L'\0' && keyFile.empty() && keyFileFits && !AgentOffersKeys())) {
        LogFormat(IDS_LOG_NO_CREDENTIALS);
        TakeMissingCredentialsPath();
        return;
    }
    // A stored password that does not decrypt (damaged, or made with another
    // passphrase) counts as missing: the user is asked for it again. Any other
    // refusal of the launcher (no host, a value that does not fit), and a
    // client that could not be started, leaves the attempt pending until the
    // time-out reports it; the log says why at once.
    ChooseServer(settings);
    LaunchRequest request;
    LaunchResult launch =
        MakeLaunchRequest(settings.user, settings.storedPassword, settings.server, settings.port, request);
    request.compression = CompressionOn();
    SecureZeroMemory(settings.storedPassword, sizeof settings.storedPassword);
    m_attemptEntry = settings.server;
    m_attemptHost = request.host;
    m_attemptPort = settings.port;
    LogAttempt(settings, request);
    if (!keyFileFits) {
        // A path cut at its capacity would name another file.
        LogFormat(IDS_LOG_KEY_FILE_TOO_LONG);
        launch = LaunchResult::KeyFileMissing;
    } else if (launch == LaunchResult::Started) {
        launch = AddKeyLoginTo(request, keyFile);
    }
    if (launch == LaunchResult::KeyFileMissing || launch == LaunchResult::KeyFileUnreadable) {
        // Said before any connection, and no restore tries it again.
        m_state = ConnectionState::KeyFileMissing;
        EndAttempt();
        return;
    }
    if (launch == LaunchResult::Started)
        launch = m_programs.StartTunnelPrograms(request);
    if (launch == LaunchResult::ClientNotStarted)
        LogFormat(IDS_LOG_CLIENT_NOT_STARTED, TunnelProgramName, m_programs.LatestLaunchError());
    if (launch == LaunchResult::Started && m_programs.LatestFirstStartError() != 0)
        LogFormat(IDS_LOG_CLIENT_STARTED_AGAIN, TunnelProgramName, m_programs.LatestFirstStartError());
    if (UINT refusal = RefusalLogId(launch))
        LogFormat(refusal);
    if (launch == LaunchResult::Started || launch == LaunchResult::ClientNotStarted)
        LogProxyStart(m_programs.Proxy());
    if (launch == LaunchResult::NoPassword) {
        LogFormat(IDS_LOG_NO_CREDENTIALS);
        TakeMissingCredentialsPath();
    }
}

void Connection::ChooseServer(ConnectSettings& settings)
{
    NextServer next = m_plan.NextAttempt(settings.server, settings.port);
    if (!next.switchedFrom.empty())
        LogFormat(IDS_LOG_SWITCH, ServerLabel(next.switchedFrom.c_str(), ServerLabelForm::WithHost).c_str(),
                  ServerLabel(next.server.c_str(), ServerLabelForm::WithHost).c_str(), next.cause.c_str());
    lstrcpynW(settings.server, next.server.c_str(), ServerCapacity);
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
        if (m_phase == Phase::Pausing)
            BeginAttempt();
        return;
    case ID_TIMER_FAILOVER:
        OnFailoverProbesDone();
        return;
    case ID_TIMER_PROXY:
        KillTimer(m_window, ID_TIMER_PROXY);
        if (m_phase == Phase::Connected) {
            DWORD settleLeftMs = 0;
            ShowProxyOutcome(m_programs.Proxy().Judge(m_timings.proxySettleMs, settleLeftMs), settleLeftMs);
        }
        return;
    case ID_TIMER_TRAFFIC:
        m_live.Refresh();
        return;
    case ID_TIMER_EXTRAS:
        m_set.OnTimer();
        return;
    case ID_TIMER_NETWORK:
        if (m_networkChanges.Due(GetTickCount64())) {
            KillTimer(m_window, ID_TIMER_NETWORK);
            RestoreNow();
        } else if (!m_networkChanges.Open()) {
            KillTimer(m_window, ID_TIMER_NETWORK);
        }
        return;
    }
}

// A pending attempt ends at the first tick after its key word came, or at
// its deadline without one.
void Connection::OnPollTimer()
{
    if (m_phase == Phase::Pausing) {
        KillTimer(m_window, ID_TIMER_POLL);
        return;
    }
    if (m_state == ConnectionState::Connecting && GetTickCount64() < m_deadline)
        return;
    EndAttempt();
}

void Connection::EndAttempt()
{
    KillTimer(m_window, ID_TIMER_POLL);
    LogOutcome(m_state);
    if (m_state == ConnectionState::Connected)
        ShowConnected();
    else if (m_state == ConnectionState::Stopped || m_state == ConnectionState::Idle)
        m_view.StopAnimation();
    else
        AttemptFailed();
}

// The green icon and the watchdog of a successful attempt; the proxy's
// balloon follows once the HTTP proxy is judged.
void Connection::ShowConnected()
{
    ReportedHostKey key;
    if (m_programs.LatestHostKey(key))
        LogFormat(IDS_LOG_HOST_KEY, key.type.c_str(), FingerprintText(key.digest).c_str());
    // An accepted key is stored now; the next attempts need it no more.
    if (m_accepted && lstrcmpiW(m_acceptedHost.c_str(), m_attemptHost.c_str()) == 0)
        m_accepted = false;
    m_plan.Connected(m_phase);
    Enter(Phase::Connected);
    m_view.ShowUp();
    StartWatchdog();
    DWORD settleLeftMs = 0;
    ProxyState proxy = m_programs.Proxy().Supervise(m_timings.proxySettleMs, settleLeftMs);
    LogProxyStart(m_programs.Proxy());
    ShowProxyOutcome(proxy, settleLeftMs);
    m_set.Start(m_plan.InUse());
    m_live.Begin(
        m_programs.LatestTraffic(), [this] { return m_programs.Proxy().Traffic(); }, ServerInUseName(),
        [this] {
            return LiveStatus::FurtherConnections{m_set.Traffic(), m_set.Up(), m_set.Wanted()};
        });
    // The updates look when a tunnel is up (they go through it).
    PostMessageW(m_window, WM_TUNNEL_UP, 0, 0);
}

// The HTTP proxy is supervised at each connection: one that is gone was
// started again, and one still inside its settling time is looked at again
// when it has passed (a timer: the UI thread never waits for it). When
// another program holds its port the user is told so instead, and the system
// proxy is left alone. After a restore the start page is not opened again.
void Connection::ShowProxyOutcome(ProxyState proxy, DWORD settleLeftMs)
{
    if (proxy == ProxyState::Settling) {
        SetTimer(m_window, ID_TIMER_PROXY, settleLeftMs, nullptr);
        return;
    }
    if (proxy == ProxyState::PortTaken) {
        // Whatever holds the port is not ours: the system proxy must not
        // point at it (switching off does nothing when it was never on).
        SetProxyEnable(0);
        m_view.ShowInfo(IDS_PROXY_PORT_BUSY);
        m_live.Delay();
        return;
    }
    // The balloon first: a switch refused below puts its own in its place.
    ShowConnectedServer(IDS_PROXY_INFO);
    if (OpenBrowserOnConnect == 1) {
        if (m_plan.CameFromRestore()) {
            if (SetProxyServer())
                SetProxyEnable(1);
        } else {
            OpenStartPage();
        }
    }
    m_live.Delay();
}

// An attempt ended without "granted"; m_state holds its word, or still says
// Connecting when none came.
void Connection::AttemptFailed()
{
    KillTimer(m_window, ID_TIMER_POLL);
    if (m_state == ConnectionState::HostKeyChanged)
        NoteChangedHostKey();
    Carry(m_plan.AttemptFailed({m_state, OutcomeOf(m_state).keyWord}, m_phase, ReadRestoreFacts()));
}

// A tunnel whose last word was "granted" is gone.
void Connection::TunnelLost()
{
    LogFormat(IDS_LOG_LOST, OutcomeOf(m_state).keyWord);
    KillTimer(m_window, ID_TIMER_POLL);
    Carry(m_plan.Lost(m_phase, ReadRestoreFacts()));
}

// Resume and network change: a tunnel that is up or being restored gets a
// new attempt now; its stale client is ended first.
void Connection::RestoreNow()
{
    Carry(m_plan.RestoreNow(m_phase, m_state));
}

void Connection::OnFailoverProbesDone()
{
    KillTimer(m_window, ID_TIMER_FAILOVER);
    if (m_phase != Phase::Pausing || !m_probes.Running()) {
        m_probes.Cancel();
        return;
    }
    // Only a server whose host key is known is logged into without the
    // user; the others are probed, named and left alone.
    std::vector<ProbedEntry> probed = m_probes.End();
    for (ProbedEntry& p : probed)
        p.keyKnown = HostKeyKnown(p.entry, m_attemptPort);
    Decision next = m_plan.ProbesDone(probed);
    if (next.step != Step::GoNow)
        LogFormat(IDS_LOG_NO_SERVER_ANSWERED);
    ReportUnseen(next);
    Carry(next);
}

void Connection::Carry(const Decision& decision)
{
    if (decision.step == Step::Nothing)
        return;
    KillTimer(m_window, ID_TIMER_POLL);
    if (decision.endClient)
        m_programs.EndLatestTunnel();
    if (decision.step == Step::Stop) {
        KillTimer(m_window, ID_TIMER_FAILOVER);
        m_probes.Cancel();
        Enter(Phase::Idle);
        m_state = decision.shown;
        // The connection is over: its passphrase goes.
        ForgetConnectionSecrets();
        ShowLook(decision);
        return;
    }
    if (decision.step == Step::AskPassphrase) {
        // The client has ended; the dialog opens from the message loop, and
        // the answer brings the same attempt back (or ends the connection).
        m_askedInRestore = Restoring();
        Enter(Phase::Asking);
        ReadKeyFile(m_passphraseKeyFile);
        m_state = ConnectionState::Connecting;
        m_view.StopAnimation();
        m_view.ShowAttemptPending();
        LogFormat(IDS_LOG_PASSPHRASE_ASKED);
        PostMessageW(m_window, WM_COMMAND, ID_CMD_ASK_PASSPHRASE, 0);
        return;
    }
    // Everything but a stop goes on as a restore; the probes' wait is the
    // pause between two of its attempts.
    if (!Restoring())
        Enter(Phase::Restoring);
    m_state = ConnectionState::Connecting;
    ShowLook(decision);
    switch (decision.step) {
    case Step::Wait:
        PauseBeforeNextAttempt(decision.reason, decision.waitMs);
        return;
    case Step::Probe:
        LogFormat(IDS_LOG_FAILOVER_PROBE, decision.reason.c_str());
        Enter(Phase::Pausing);
        m_probes.Start(decision.probe, decision.probePort);
        SetTimer(m_window, ID_TIMER_FAILOVER, FailoverWaitMs, nullptr);
        return;
    default:
        KillTimer(m_window, ID_TIMER_FAILOVER);
        m_probes.Cancel();
        BeginAttempt();
        return;
    }
}

void Connection::ShowLook(const Decision& decision)
{
    switch (decision.look) {
    case Look::Unchanged:
        // The look stays; servers that answered but were never seen are
        // still named (a later round of probes may be the first to find them).
        if (decision.announceUnseen)
            ShowUnseenBalloon(decision.unseen);
        return;
    case Look::Outcome:
        m_view.StopAnimation();
        ShowConnectionOutcome();
        if (decision.announceUnseen)
            ShowUnseenBalloon(decision.unseen);
        return;
    case Look::Lost:
        // Not restored: the user's proxy settings come back.
        NoTunnelComing();
        m_view.ShowFailure(IDS_NETWORK_ERROR);
        return;
    case Look::AllDown:
        m_view.StopAnimation();
        m_view.ShowFailure(OutcomeOf(decision.shown).textId);
        if (decision.announceUnseen)
            ShowUnseenBalloon(decision.unseen);
        return;
    case Look::Restoring:
        m_view.ShowConnecting(0);
        m_view.ShowBalloon(IDS_RECONNECTING);
        return;
    case Look::Animation:
        // The animation runs until the restore ends.
        m_view.ShowConnecting(0);
        return;
    }
}

// reason: why another attempt is needed, for the log (the loss, or the word
// of the failed attempt; "-" when none came).
void Connection::PauseBeforeNextAttempt(const std::wstring& reason, DWORD pauseMs)
{
    LogFormat(IDS_LOG_RESTORE, reason.c_str(), pauseMs / 1000, L"next attempt");
    m_state = ConnectionState::Connecting;
    Enter(Phase::Pausing);
    SetTimer(m_window, ID_TIMER_RETRY, pauseMs, nullptr);
}

void Connection::ShowConnectionOutcome()
{
    KillTimer(m_window, ID_TIMER_POLL);
    switch (m_state) {
    case ConnectionState::Connected:
        m_view.ShowUpIcon();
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
    case ConnectionState::PassphraseWrong:
    case ConnectionState::KeyUnusable:
    case ConnectionState::PassphraseNeeded:
    case ConnectionState::KeyFileMissing:
        break;
    }
    // No tunnel, and none is coming: the system proxy must not point at 8123
    // (unless 断网保护 would rather have nothing than the open network).
    NoTunnelComing();
    m_view.StopAnimation();
    m_view.ShowFailure(OutcomeOf(m_state).textId);
}

// The client is ended by name, so that one this run no longer holds a
// record of goes as well.
void Connection::ConnectAfresh()
{
    Enter(Phase::Idle);
    EndProcessesByName(TunnelProgramName, 1, ClientEndWaitMs);
    Connect();
}

void Connection::OnConnectCommand()
{
    if (m_state == ConnectionState::Connecting)
        return;
    m_view.ShowPlain();
    ConnectAfresh();
}

void Connection::OnDisconnectCommand()
{
    // A pending single attempt runs to its end; a restore stops here, and so
    // does the wait for a passphrase.
    if (m_state == ConnectionState::Connecting && !Restoring() && m_phase != Phase::Asking)
        return;
    Enter(Phase::Idle);
    ForgetConnectionSecrets();
    KillTimer(m_window, ID_TIMER_POLL);
    KillTimer(m_window, ID_TIMER_FAILOVER);
    m_probes.Cancel();
    // Whichever command switched the proxy on, and whatever auto_openie says
    // (but 断网保护 keeps ours while no tunnel is up).
    NoTunnelComing();
    m_state = ConnectionState::Stopped;
    LogFormat(IDS_LOG_DISCONNECTED);
    m_view.ShowDisconnecting();
    // The ended client gets a moment to be gone (it holds the SOCKS port
    // until then), so that a Connect after the plain icon finds the port free.
    if (m_programs.EndLatestTunnel())
        WaitForSingleObject(m_programs.TunnelProcess().process.get(), ClientEndWaitMs);
    m_view.ShowDisconnected();
}

void Connection::OnTunnelSignal(WPARAM launchNumber, LPARAM signal)
{
    // A replaced client's words, or the words of a client ended for a
    // pause (or one that asked for a passphrase), belong to no attempt any
    // more.
    if (launchNumber != m_programs.LatestLaunch() || m_phase == Phase::Pausing || m_phase == Phase::Asking)
        return;
    ConnectionState word = StateOf(static_cast<TunnelSignal>(signal));
    if (m_state == ConnectionState::Connected && word != ConnectionState::Connected) {
        // The tunnel was up and its client says it is ending.
        TunnelLost();
        return;
    }
    m_state = word;
    // A restore does not wait for the next poll tick.
    if (Restoring())
        EndAttempt();
}

void Connection::OnTunnelEnded(WPARAM launchNumber, LPARAM exitCode)
{
    // Every client's end is in the log: a client that ends without a word
    // (it could not run under this system, or crashed) shows only here.
    DWORD code = static_cast<DWORD>(exitCode);
    if (code != STILL_ACTIVE)
        LogFormat(IDS_LOG_CLIENT_EXITED, TunnelProgramName, code, code);
    if (launchNumber != m_programs.LatestLaunch() || m_phase == Phase::Pausing || m_phase == Phase::Ending ||
        m_phase == Phase::Asking)
        return;
    if (m_state == ConnectionState::Connected)
        TunnelLost();
    else if (m_state == ConnectionState::Connecting && Restoring())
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
    // The reporting watchdog posts as its last step: it watches no more, so
    // its handle is released now (its thread may still be returning, which
    // needs no handle), and so are those of any other watchdog that has
    // ended. Nothing here waits.
    for (auto it = m_watchdogs.begin(); it != m_watchdogs.end(); ++it) {
        if (it->first == static_cast<DWORD>(watchdogThreadId)) {
            m_watchdogs.erase(it);
            break;
        }
    }
    CloseEndedWatchdogs();

    // Misses counted while a restore ran: the restore is in charge; while
    // the user is asked for a passphrase no client runs.
    if (Restoring() || m_phase == Phase::Ending || m_phase == Phase::Asking)
        return;
    // A single attempt whose word has come ends at the poll timer's next
    // tick, where what follows is decided (a failover, the question for a
    // passphrase): a watchdog of an earlier connection that reports meanwhile
    // takes nothing of that away.
    if (m_phase == Phase::Attempting && m_state != ConnectionState::Connected &&
        m_state != ConnectionState::Connecting)
        return;
    if (m_state == ConnectionState::Connected || m_state == ConnectionState::Connecting) {
        // Misses counted across a new attempt: the client this watchdog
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
        RestoreNow();
}

void Connection::OnNetworkChanged()
{
    if (m_networkChanges.Note(GetTickCount64()))
        SetTimer(m_window, ID_TIMER_NETWORK, ChangeDebouncer::WindowMs, nullptr);
}

void Connection::EndChildPrograms()
{
    Enter(Phase::Ending);
    ForgetConnectionSecrets();
    KillTimer(m_window, ID_TIMER_FAILOVER);
    m_probes.Cancel();
    m_networkWatch.Stop();
    m_networkChanges.Clear();
    KillTimer(m_window, ID_TIMER_NETWORK);
    m_programs.EndLatestTunnel();
    m_programs.Proxy().End();
}

// The system proxy points at 8123 only while a tunnel is up or being
// restored: the box switches it on only then (otherwise its setting takes
// effect at the next connection), and off at any time.
void Connection::SwitchSystemProxy(bool on)
{
    if (!on)
        SetProxyEnable(0);
    else if (TunnelUpOrRestoring() && SetProxyServer())
        SetProxyEnable(1);
}

bool Connection::SystemProxyOurs() const
{
    return SystemProxyIsOurs();
}

void Connection::OpenHomePage()
{
    if (TunnelUpOrRestoring()) {
        ::OpenHomePage();
        return;
    }
    // Nothing serves 8123: the page opens as the user's own settings say.
    wchar_t url[UrlCapacity];
    HomePageUrl(url);
    ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

void Connection::ChangeProxyMode(ProxyMode mode)
{
    if (mode == ReadProxyMode())
        return;
    WriteProxyMode(mode);
    bool sent = m_programs.Proxy().SendMode(mode);
    DWORD error = sent ? 0 : GetLastError();
    wchar_t name[32] = L"";
    LoadStringW(AppInstance, mode == ProxyMode::BypassCn ? IDS_MODE_BYPASS_CN : IDS_MODE_GLOBAL, name, 32);
    LogFormat(IDS_LOG_MODE_CHANGED, name);
    if (!sent)
        LogFormat(IDS_LOG_MODE_NOT_SENT, static_cast<unsigned long>(error));
    m_view.ShowMode();
}

void Connection::CleanUpEarlierRun()
{
    EndLeftoverPrograms();
    // A run that crashed, was killed or missed the end of the session left
    // its journal: the user's proxy settings come back before anything else.
    GiveBackLeftoverSystemProxy();
}

void Connection::ShutDown()
{
    // The user's proxy settings come back whoever switched ours on.
    SetProxyEnable(0);
    EndChildPrograms();
    // Clients of this run that it holds no record of any more go by name.
    EndProcessesByName(TunnelProgramName, 1, ClientEndWaitMs);
    KillProcessByName(ProxyProgramName);
}
