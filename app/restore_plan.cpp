// restore_plan.cpp: see restore_plan.h.
#include "restore_plan.h"

#include "settings.h"

#include <algorithm>
#include <utility>

namespace {

// The host of an entry, "" when it has none (or one longer than a server
// setting holds).
std::wstring HostOf(const std::wstring& entry)
{
    wchar_t host[ServerCapacity];
    if (!ServerEntryHost(entry.c_str(), host, ServerCapacity))
        return L"";
    return host;
}

bool SameHost(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

} // namespace

std::vector<std::wstring> FailoverOrder(const std::vector<ProbedEntry>& probed, const wchar_t* inUse)
{
    std::wstring inUseHost = HostOf(inUse);
    std::vector<const ProbedEntry*> answered;
    for (const ProbedEntry& p : probed) {
        if (p.outcome.result != ProbeResult::Answered || !p.keyKnown)
            continue;
        std::wstring host = HostOf(p.entry);
        if (host.empty() || SameHost(host, inUseHost))
            continue;
        bool seen = false;
        for (const ProbedEntry* a : answered)
            seen = seen || SameHost(HostOf(a->entry), host);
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

void RestorePlan::StartOver(const std::wstring& first)
{
    m_inUse = first;
    m_attempted.clear();
    m_next.clear();
    m_candidates.clear();
    m_switchedTo.clear();
    m_failures = 0;
    m_single = false;
    m_allDownShown = false;
    m_unseenShown = false;
    m_schedule.Reset();
    m_extras.clear();
    m_extrasAllowed = NoExtrasLimit;
}

RestorePlan::ExtraSlot& RestorePlan::Extra(size_t slot)
{
    if (m_extras.size() <= slot)
        m_extras.resize(slot + 1);
    return m_extras[slot];
}

void RestorePlan::ExtraUp(size_t slot)
{
    ExtraSlot& extra = Extra(slot);
    extra.schedule.Reset();
    extra.neverUp = 0;
}

ExtraDecision RestorePlan::ExtraEnded(size_t slot, ExtraEnd how, size_t upNow)
{
    constexpr int NeverUpLimit = 3;
    ExtraSlot& extra = Extra(slot);
    ExtraDecision decision;
    if (how == ExtraEnd::NeverUp)
        ++extra.neverUp;
    if (how == ExtraEnd::Denied || how == ExtraEnd::Closed || extra.neverUp >= NeverUpLimit) {
        // The first connection is up with the same credentials: the server
        // limits the account's logins. The ones up now are what it allows.
        decision.limitFound = !ExtrasLimited();
        if (upNow < m_extrasAllowed)
            m_extrasAllowed = upNow;
        return decision;
    }
    // Within what the account allows: again, at the restore's pace.
    if (upNow >= m_extrasAllowed)
        return decision;
    decision.again = true;
    decision.waitMs = extra.schedule.NextPauseMs();
    return decision;
}

NextServer RestorePlan::NextAttempt(const std::wstring& chosen, int port)
{
    m_port = port;
    if (m_inUse.empty())
        m_inUse = chosen;
    NextServer next;
    if (!m_next.empty()) {
        next.switchedFrom = m_inUse;
        next.cause = m_cause;
        m_attempted = std::move(m_next);
        m_next.clear();
    } else {
        m_attempted = m_inUse;
    }
    next.server = m_attempted;
    return next;
}

void RestorePlan::Connected(Phase phase)
{
    m_cameFromRestore = IsRestorePhase(phase);
    m_switchedTo = OnInUse() ? L"" : m_attempted;
    m_inUse = m_attempted;
    m_candidates.clear();
    m_next.clear();
    m_failures = 0;
    m_single = false;
    m_allDownShown = false;
    m_unseenShown = false;
}

Decision RestorePlan::AttemptFailed(const AttemptFailure& failure, Phase phase, const RestoreFacts& facts)
{
    if (phase == Phase::Ending)
        return {};
    // Another attempt would lock the account, take a key the user has not
    // judged, or fail the same way (a private key that cannot be used).
    if (failure.state == ConnectionState::AccessDenied || failure.state == ConnectionState::HostKeyChanged ||
        failure.state == ConnectionState::PassphraseWrong || failure.state == ConnectionState::KeyUnusable ||
        failure.state == ConnectionState::KeyFileMissing)
        return StopWith(failure.state);
    if (failure.state == ConnectionState::PassphraseNeeded) {
        Decision ask;
        ask.step = Step::AskPassphrase;
        return ask;
    }
    bool restoring = IsRestorePhase(phase);
    m_cause = failure.word;
    if (facts.autoFailover) {
        Decision failover = FailOver(failure, restoring, facts);
        if (failover.step != Step::Nothing)
            return failover;
    } else if (m_single) {
        return StopWith(m_heldBack);
    }
    if (restoring)
        return WaitForNext(failure.word, true);
    return StopWith(failure.state);
}

Decision RestorePlan::FailOver(const AttemptFailure& failure, bool restoring, const RestoreFacts& facts)
{
    bool single = m_single || !restoring;
    Decision next;
    if (!OnInUse()) {
        // A server switched to has failed as well: the next one that
        // answered; when none is left, a restore goes back to the server in
        // use after its pause (and probes again when that fails).
        if (m_candidates.empty())
            return single ? StopWith(m_heldBack) : Decision{};
        m_next = m_candidates.front();
        m_candidates.erase(m_candidates.begin());
        next.step = Step::Wait;
    } else {
        ++m_failures;
        if (m_failures < (single ? 1 : 2) || !OthersListed(facts))
            return m_single ? StopWith(m_heldBack) : Decision{};
        m_single = m_single || !restoring;
        next.step = Step::Probe;
        next.probe = ProbeList(facts);
        next.probePort = m_port;
        next.reason = m_cause;
        // A single attempt's silent client stays while the others are
        // probed, and for good when none of them answers.
        next.endClient = restoring;
    }
    // The failure shown when no other server will do.
    m_heldBack = failure.state;
    if (!restoring) {
        // A single attempt that fails over becomes a restore.
        m_schedule.Reset();
        next.look = Look::Animation;
    }
    if (next.step == Step::Wait) {
        Look look = next.look;
        next = WaitForNext(failure.word, true);
        next.look = look;
    }
    return next;
}

Decision RestorePlan::ProbesDone(const std::vector<ProbedEntry>& probed)
{
    Decision next = ProbesDecision(probed);
    // Those that answered but were never seen (one per host, never the one
    // in use), named where no other server will do.
    std::wstring inUseHost = HostOf(m_inUse);
    for (const ProbedEntry& p : probed) {
        std::wstring host = HostOf(p.entry);
        if (p.keyKnown || p.outcome.result != ProbeResult::Answered || host.empty() || SameHost(host, inUseHost))
            continue;
        bool named = false;
        for (const std::wstring& u : next.unseen)
            named = named || SameHost(HostOf(u), host);
        if (!named)
            next.unseen.push_back(p.entry);
    }
    bool noneOther = next.step == Step::Stop || next.look == Look::AllDown ||
                     (next.step == Step::Wait && next.look == Look::Unchanged);
    if (next.step == Step::GoNow)
        m_unseenShown = false; // a known server answered: this spell is over
    else if (!next.unseen.empty() && noneOther && (next.step == Step::Stop || !m_unseenShown)) {
        next.announceUnseen = true;
        m_unseenShown = true;
    }
    return next;
}

Decision RestorePlan::ProbesDecision(const std::vector<ProbedEntry>& probed)
{
    std::vector<std::wstring> order = FailoverOrder(probed, m_inUse.c_str());
    m_candidates.clear();
    m_next.clear();
    if (!order.empty()) {
        // Tried at once: the probe was the wait.
        m_next = order.front();
        m_candidates.assign(order.begin() + 1, order.end());
        Decision next;
        next.step = Step::GoNow;
        next.endClient = true;
        if (std::exchange(m_allDownShown, false))
            next.look = Look::Animation;
        return next;
    }
    if (m_single)
        return StopWith(m_heldBack);
    Decision next = WaitForNext(m_cause, false);
    if (!m_allDownShown) {
        m_allDownShown = true;
        next.look = Look::AllDown;
        next.shown = m_heldBack;
    }
    return next;
}

Decision RestorePlan::Lost(Phase phase, const RestoreFacts& facts)
{
    if (phase == Phase::Ending)
        return {};
    if (!facts.autoReconnect) {
        Decision stop;
        stop.step = Step::Stop;
        stop.look = Look::Lost;
        return stop;
    }
    m_schedule.Reset();
    Decision next = WaitForNext(L"lost", true);
    next.look = Look::Restoring;
    return next;
}

Decision RestorePlan::RestoreNow(Phase phase, ConnectionState state)
{
    bool restoring = IsRestorePhase(phase);
    if (phase == Phase::Ending || (state != ConnectionState::Connected && !restoring))
        return {};
    Decision next;
    next.step = Step::GoNow;
    next.endClient = true;
    if (!restoring) {
        m_schedule.Reset();
        next.look = Look::Animation;
    }
    return next;
}

Decision RestorePlan::WaitForNext(const std::wstring& reason, bool endClient)
{
    Decision next;
    next.step = Step::Wait;
    next.waitMs = m_schedule.NextPauseMs();
    next.reason = reason;
    next.endClient = endClient;
    return next;
}

Decision RestorePlan::StopWith(ConnectionState shown) const
{
    Decision stop;
    stop.step = Step::Stop;
    stop.look = Look::Outcome;
    stop.shown = shown;
    return stop;
}

std::vector<std::wstring> RestorePlan::ProbeList(const RestoreFacts& facts) const
{
    std::wstring inUseHost = HostOf(m_inUse);
    std::vector<std::wstring> entries;
    for (const ListedServer& server : facts.servers)
        if (!SameHost(HostOf(server.entry), inUseHost))
            entries.push_back(server.entry);
    return entries;
}

bool RestorePlan::OthersListed(const RestoreFacts& facts) const
{
    std::wstring inUseHost = HostOf(m_inUse);
    for (const ListedServer& server : facts.servers) {
        std::wstring host = HostOf(server.entry);
        if (!host.empty() && !SameHost(host, inUseHost))
            return true;
    }
    return false;
}

bool RestorePlan::OnInUse() const
{
    return m_attempted == m_inUse || SameHost(HostOf(m_attempted), HostOf(m_inUse));
}
