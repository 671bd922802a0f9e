// failover.cpp: see failover.h. UI thread only; the probes' threads post to
// the main window.
#include "failover.h"

#include "log.h"
#include "resource.h"
#include "server_notes.h"

#include <algorithm>
#include <cwchar>
#include <utility>

namespace {

// The host of an entry, "" when it has none.
std::wstring HostOf(const wchar_t* entry)
{
    wchar_t host[ServerCapacity];
    if (!ServerEntryHost(entry, host, ServerCapacity))
        return L"";
    return host;
}

bool SameHost(const std::wstring& a, const std::wstring& b)
{
    // Entries without a host match nothing, not even each other, so callers that must recognize
    // such an entry compare its whole text too. Case is ignored, as in host names.
    return !a.empty() && lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

} // namespace

// Keeps the entries that answered, without the server in use and with one entry per host, then
// sorts them by time. With a in use and b 80 ms, c 40 ms, b again 20 ms, the result is c, b: the
// first entry listed for a host stands, even when a later one was faster. The pointers stay valid
// because probed is not changed here.
std::vector<std::wstring> FailoverOrder(const std::vector<ProbedEntry>& probed, const wchar_t* inUse)
{
    std::wstring inUseHost = HostOf(inUse);
    std::vector<const ProbedEntry*> answered;
    for (const ProbedEntry& p : probed) {
        if (p.outcome.result != ProbeResult::Answered)
            continue;
        std::wstring host = HostOf(p.entry.c_str());
        if (host.empty() || SameHost(host, inUseHost))
            continue;
        bool seen = false;
        for (const ProbedEntry* a : answered)
            seen = seen || SameHost(HostOf(a->entry.c_str()), host);
        if (!seen)
            answered.push_back(&p);
    }
    // Fastest first; equal figures keep the list's order.
    std::stable_sort(answered.begin(), answered.end(),
                     [](const ProbedEntry* a, const ProbedEntry* b) { return a->outcome.ms < b->outcome.ms; });
    std::vector<std::wstring> order;
    for (const ProbedEntry* a : answered)
        order.push_back(a->entry);
    return order;
}

void ServerDisplayName(const wchar_t* entry, wchar_t* name, size_t capacity)
{
    // With no capacity there is no room even for the terminator.
    if (capacity == 0)
        return;
    std::wstring host = HostOf(entry);
    if (host.empty()) {
        lstrcpynW(name, entry, static_cast<int>(capacity));
        return;
    }
    std::wstring label(entry, static_cast<size_t>(wcschr(entry, L';') - entry));
    // "Home;h1;x" is shown as "Home（h1）", and ";h1;x" as "h1".
    std::wstring shown = label.empty() ? host : label + L"（" + host + L"）";
    lstrcpynW(name, shown.c_str(), static_cast<int>(capacity));
}

ServerFailover::ServerFailover(HWND window)
    : m_window(window)
{
}

void ServerFailover::StartOver()
{
    // Probes end first, so results still in the message queue are ignored by OnProbeResult.
    CancelProbes();
    m_inUse.clear();
    m_attempted.clear();
    m_next.clear();
    m_candidates.clear();
    m_failures = 0;
    m_allDown = false;
    m_allDownShown = false;
    m_switched = false;
    m_single = false;
}

// server is both input and output: the chosen server comes in, the one to attempt goes out. The
// input counts only while m_inUse is empty, so after the first call it is ignored until StartOver.
// m_inUse does not move to the new server here; Succeeded does that once the attempt has worked.
void ServerFailover::Choose(wchar_t (&server)[ServerCapacity], int port)
{
    m_port = port;
    if (m_inUse.empty())
        m_inUse = server;
    if (!m_next.empty()) {
        wchar_t from[ServerCapacity], to[ServerCapacity];
        ServerDisplayName(m_inUse.c_str(), from, ServerCapacity);
        ServerDisplayName(m_next.c_str(), to, ServerCapacity);
        LogFormat(IDS_LOG_SWITCH, from, to, m_cause.c_str());
        m_attempted = std::move(m_next);
        // A moved-from string has no guaranteed content, and m_next must be empty so that the
        // switch is made only once.
        m_next.clear();
    } else {
        m_attempted = m_inUse;
    }
    lstrcpynW(server, m_attempted.c_str(), ServerCapacity);
}

FailoverStep ServerFailover::AfterFailure(bool restoring, const wchar_t* cause)
{
    m_cause = cause;
    // A single attempt that fails over goes on as a restore, so restoring is true at its later
    // failures; m_single remembers how it began.
    bool single = m_single || !restoring;
    if (!AutoFailoverOn())
        return m_single ? FailoverStep::GiveUp : FailoverStep::None;
    // The comparison of the whole text covers entries without a host, which SameHost never
    // matches.
    bool onInUse = SameHost(HostOf(m_attempted.c_str()), HostOf(m_inUse.c_str())) || m_attempted == m_inUse;
    if (!onInUse) {
        // A server switched to has failed as well: the next one that
        // answered; when none is left, a restore goes back to the server in
        // use after its pause (and probes again when that fails).
        if (!m_candidates.empty()) {
            m_next = m_candidates.front();
            m_candidates.erase(m_candidates.begin());
            return FailoverStep::TryNext;
        }
        return single ? FailoverStep::GiveUp : FailoverStep::None;
    }
    ++m_failures;
    // A single attempt probes after its first failure, a restore after its second. The count is
    // cleared by Succeeded and StartOver only, so a restore that comes back to the server in use
    // after failed candidates, with the count at 2, probes again at its next failure.
    if (m_failures >= (single ? 1 : 2) && OthersListed()) {
        if (!restoring)
            m_single = true;
        return FailoverStep::Probe;
    }
    return m_single ? FailoverStep::GiveUp : FailoverStep::None;
}

void ServerFailover::Succeeded()
{
    // Worked out before m_inUse is overwritten, as afterwards the two would always be equal.
    m_switched = !SameHost(HostOf(m_attempted.c_str()), HostOf(m_inUse.c_str())) && m_attempted != m_inUse;
    m_inUse = m_attempted;
    m_candidates.clear();
    m_next.clear();
    m_failures = 0;
    m_allDown = false;
    m_allDownShown = false;
    m_single = false;
}

bool ServerFailover::TakeSwitchNews()
{
    // Reading clears the flag, so a switch is announced once.
    return std::exchange(m_switched, false);
}

bool ServerFailover::OthersListed() const
{
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    int count = ReadServerList(servers);
    std::wstring inUseHost = HostOf(m_inUse.c_str());
    for (int i = 0; i < count; ++i) {
        std::wstring host = HostOf(servers[i]);
        // Entries without a host do not count as another server.
        if (!host.empty() && !SameHost(host, inUseHost))
            return true;
    }
    return false;
}

bool ServerFailover::StartProbes()
{
    CancelProbes();
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    int count = ReadServerList(servers);
    std::wstring inUseHost = HostOf(m_inUse.c_str());
    std::vector<std::wstring> entries;
    for (int i = 0; i < count; ++i) {
        if (!SameHost(HostOf(servers[i]), inUseHost))
            entries.emplace_back(servers[i]);
    }
    if (entries.empty())
        return false;
    m_probed.clear();
    // The order matches entries, because a result message names its entry by index. Each starts as
    // NoAnswer, so one that has not reported when the wait runs out counts as silent.
    for (const std::wstring& entry : entries)
        m_probed.push_back({entry, {ProbeResult::NoAnswer, 0}});
    if (!m_probes)
        m_probes = std::make_unique<ServerProbes>(m_window, WM_FAILOVER_PROBE_RESULT, WM_FAILOVER_PROBE_DONE);
    m_probes->Start(entries, m_port);
    m_probing = true;
    return true;
}

void ServerFailover::OnProbeResult(WPARAM wParam, LPARAM lParam)
{
    // Messages posted by an earlier batch can still arrive after a cancel or a new start; the
    // batch number keeps them from being stored against the wrong entry.
    if (!m_probing || !m_probes || ProbeBatchOf(wParam) != m_probes->Batch())
        return;
    WORD entry = ProbeEntryOf(wParam);
    if (entry >= m_probed.size())
        return;
    m_probed[entry].outcome = UnpackProbe(lParam);
    LogProbe(m_probed[entry].entry.c_str(), m_port, m_probed[entry].outcome);
}

bool ServerFailover::EndProbes()
{
    // Cancelling keeps m_probed, so the results gathered so far can still be ordered.
    CancelProbes();
    std::vector<std::wstring> order = FailoverOrder(m_probed, m_inUse.c_str());
    m_candidates.clear();
    m_next.clear();
    if (order.empty()) {
        LogFormat(IDS_LOG_NO_SERVER_ANSWERED);
        m_allDown = true;
        return false;
    }
    m_allDown = false;
    // With the order c, b the next Choose takes c, and b waits in m_candidates until AfterFailure
    // needs it.
    m_next = order.front();
    m_candidates.assign(order.begin() + 1, order.end());
    return true;
}

void ServerFailover::CancelProbes()
{
    if (m_probes)
        m_probes->Cancel();
    m_probing = false;
}

bool ServerFailover::TakeAllDownNews()
{
    // m_allDownShown holds back the news in later rounds that also find no server, until
    // TakeAnimationBack, Succeeded or StartOver clears it.
    if (!m_allDown || m_allDownShown)
        return false;
    m_allDownShown = true;
    return true;
}

bool ServerFailover::TakeAnimationBack()
{
    // True only if the failure look was shown, so a running animation is not started again;
    // clearing the flag also lets a later outage be reported.
    return std::exchange(m_allDownShown, false);
}
