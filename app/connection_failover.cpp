// connection_failover.cpp: the connection controller's side of the failover
// over the server list (failover.h says when it switches and when never).
//
// The failover works inside the restore's phases: while it probes, the
// controller pauses (the failed client's words count no more), and its
// attempts are the restore's, paced by the one schedule across servers. A
// single attempt that fails over becomes such a restore (its animation runs
// on) and ends with its own failure when no other server will do. When no
// other server answers during a restore, the tray turns red with the
// cause's balloon once, and the restore goes on at its pace with the server
// in use, probing the others after each of its failures.
#include "connection.h"

#include "log.h"
#include "resource.h"
#include "ui_globals.h"

#include <cwchar>
#include <string>

namespace {

// How long the controller waits for a batch of probes at most: each gives up
// after its limit, a name that takes long to resolve is not waited for.
constexpr UINT FailoverWaitMs = ProbeLimitMs + 1500;
// A string of the table whose one "%ls" takes text, cut to capacity.
void FormatWithText(UINT formatId, const wchar_t* text, wchar_t* out, int capacity)
{
    wchar_t format[128] = L"";
    LoadStringW(AppInstance, formatId, format, 128);
    std::wstring made;
    const wchar_t* mark = wcsstr(format, L"%ls");
    if (mark == nullptr)
        made = format;
    else
        made = std::wstring(format, static_cast<size_t>(mark - format)) + text + (mark + 3);
    lstrcpynW(out, made.c_str(), capacity);
}

} // namespace

bool Connection::FailOver(const wchar_t* keyWord, UINT textId)
{
    if (m_phase == Phase::Ending || m_state == ConnectionState::AccessDenied ||
        m_state == ConnectionState::HostKeyChanged)
        return false;
    FailoverStep step = m_failover.AfterFailure(Restoring(), keyWord);
    if (step == FailoverStep::None)
        return false;
    if (step == FailoverStep::GiveUp) {
        FailoverGaveUp();
        return true;
    }
    // The failed client is ended only where another attempt surely follows:
    // a single attempt's silent client stays as it is while the others are
    // probed, and for good when none of them answers.
    if (Restoring() || step == FailoverStep::TryNext)
        m_programs.EndLatestTunnel();
    if (!Restoring()) {
        // A single attempt that fails over: the failure it would show waits
        // until no other server will do.
        m_failoverState = m_state;
        m_failoverTextId = textId;
        StartRestoring(false);
    } else {
        m_failoverState = m_state;
        m_failoverTextId = textId;
    }
    if (step == FailoverStep::TryNext) {
        PauseBeforeNextAttempt(keyWord);
        return true;
    }
    StartFailoverProbes();
    return true;
}

void Connection::FailoverGaveUp()
{
    KillTimer(m_window, ID_TIMER_FAILOVER);
    m_failover.CancelProbes();
    Enter(Phase::Idle);
    m_state = m_failoverState;
    m_view.StopAnimation();
    ShowConnectionOutcome();
}

void Connection::StartFailoverProbes()
{
    LogFormat(IDS_LOG_FAILOVER_PROBE, m_failover.Cause());
    m_state = ConnectionState::Connecting;
    Enter(Phase::Pausing);
    if (!m_failover.StartProbes()) {
        // Nothing to probe (the list changed meanwhile): the next attempt
        // after the pause.
        if (m_failover.FromSingleAttempt())
            FailoverGaveUp();
        else
            PauseBeforeNextAttempt(m_failover.Cause());
        return;
    }
    SetTimer(m_window, ID_TIMER_FAILOVER, FailoverWaitMs, nullptr);
}

// Every probe has reported, or the wait ran out.
void Connection::OnFailoverProbesDone()
{
    KillTimer(m_window, ID_TIMER_FAILOVER);
    if (m_phase != Phase::Pausing || !m_failover.Probing()) {
        m_failover.CancelProbes();
        return;
    }
    if (m_failover.EndProbes()) {
        // A server answered: tried at once, the probe was the wait.
        m_programs.EndLatestTunnel();
        if (m_failover.TakeAnimationBack())
            m_view.ShowConnecting(0);
        BeginAttempt();
        return;
    }
    if (m_failover.FromSingleAttempt()) {
        FailoverGaveUp();
        return;
    }
    if (m_failover.TakeAllDownNews()) {
        m_view.StopAnimation();
        m_view.ShowFailure(m_failoverTextId != 0 ? m_failoverTextId : IDS_NETWORK_ERROR);
    }
    PauseBeforeNextAttempt(m_failover.Cause());
}

void Connection::ShowConnectedServer(UINT textId)
{
    if (!m_failover.TakeSwitchNews()) {
        m_view.ShowInfo(textId);
        return;
    }
    wchar_t name[ServerCapacity];
    ServerDisplayName(m_failover.InUse(), name, ServerCapacity);
    wchar_t balloon[256];
    FormatWithText(IDS_SWITCHED_SERVER, name, balloon, 256);
    m_view.ShowBalloonText(balloon);
}

std::wstring Connection::ServerInUseName() const
{
    // As the tooltip names the chosen server: the entry's label, else its
    // host, else the text.
    const wchar_t* entry = m_failover.InUse();
    if (entry[0] == L'\0')
        return ConnectedServerName();
    const wchar_t* semicolon = wcschr(entry, L';');
    if (semicolon && semicolon != entry)
        return std::wstring(entry, static_cast<size_t>(semicolon - entry));
    wchar_t host[ServerCapacity];
    if (ServerEntryHost(entry, host, ServerCapacity))
        return host;
    return entry;
}
