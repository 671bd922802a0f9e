// tunnel_set.cpp: see tunnel_set.h.
//
// Each further connection has a slot of its own (1 .. ssh_connections - 1)
// with its own TunnelPrograms, whose launch numbers carry the slot from
// SlotShift on, so a report names its slot and its launch (the states:
// tunnel_set.h). One timer ticks once a second while a slot is Starting or
// Waiting; a Pending one starts as soon as none is Starting.
#include "tunnel_set.h"

#include "log.h"
#include "loopback_port.h"
#include "programs.h"
#include "resource.h"
#include "settings.h"

namespace {

constexpr unsigned SlotShift = 24;
constexpr UINT TickMs = 1000;

const wchar_t* WordOf(TunnelSignal signal)
{
    switch (signal) {
    case TunnelSignal::Granted:
        return L"granted";
    case TunnelSignal::Denied:
        return L"denied";
    case TunnelSignal::TimedOut:
        return L"out";
    case TunnelSignal::HostKeyChanged:
        return L"host key changed";
    default:
        return L"refused";
    }
}

} // namespace

TunnelSet::TunnelSet(HWND window, TunnelPrograms& first, RestorePlan& plan, DWORD connectLimitMs)
    : m_window(window)
    , m_first(first)
    , m_plan(plan)
    , m_connectLimitMs(connectLimitMs)
{
}

TunnelSet::~TunnelSet()
{
    KillTimer(m_window, ID_TIMER_EXTRAS);
    for (Slot& slot : m_slots)
        EndClient(slot);
}

void TunnelSet::Start(const std::wstring& server)
{
    Stop();
    bool outOfRange = false;
    m_wanted = ReadSshConnections(&outOfRange);
    if (outOfRange) {
        wchar_t text[16] = L"";
        ReadSetting(L"ssh_connections", text, 16);
        LogFormat(IDS_LOG_SSH_CONNECTIONS_RANGE, text, m_wanted);
    }
    if (m_wanted <= 1)
        return;
    m_running = true;
    m_server = server;
    m_endedTraffic = TrafficSnapshot();
    if (m_slots.size() < static_cast<size_t>(m_wanted))
        m_slots.resize(m_wanted);
    for (size_t i = 1; i < m_slots.size(); ++i)
        m_slots[i].state = i < static_cast<size_t>(m_wanted) ? SlotState::Pending : SlotState::Off;
    LaunchNext();
    ArmTimer();
}

void TunnelSet::Stop()
{
    bool wasRunning = m_running;
    m_running = false;
    KillTimer(m_window, ID_TIMER_EXTRAS);
    for (Slot& slot : m_slots) {
        EndClient(slot);
        slot.state = SlotState::Off;
    }
    if (wasRunning)
        TellProxy();
}

TunnelSet::Slot* TunnelSet::SlotOf(WPARAM launchNumber, size_t& index)
{
    index = static_cast<size_t>(launchNumber >> SlotShift);
    if (!m_running || index == 0 || index >= m_slots.size() || !m_slots[index].programs ||
        m_slots[index].programs->LatestLaunch() != launchNumber)
        return nullptr;
    return &m_slots[index];
}

void TunnelSet::Launch(size_t index)
{
    Slot& slot = m_slots[index];
    if (!slot.programs) {
        slot.programs = std::make_unique<TunnelPrograms>(TunnelReports{m_window, WM_EXTRA_SIGNAL, WM_EXTRA_ENDED},
                                                         static_cast<WPARAM>(index) << SlotShift);
    }
    // The settings as they are now, on the server the first connection uses,
    // made into a request as the first connection's attempt makes its own
    // (Connection::BeginAttempt): what one login needs, every login needs.
    ConnectSettings settings{};
    ReadConnectSettings(settings);
    LaunchRequest request;
    LaunchResult result =
        MakeLaunchRequest(settings.user, settings.storedPassword, m_server.c_str(), settings.port, request);
    SecureZeroMemory(settings.storedPassword, sizeof settings.storedPassword);
    if (result == LaunchResult::Started && m_complete)
        result = m_complete(request);
    if (result != LaunchResult::Started) {
        // The settings changed under the first connection: the next Connect
        // uses them; no further connection until then.
        slot.state = SlotState::Off;
        return;
    }
    slot.port = FreeLoopbackPort();
    request.socksPort = slot.port;
    request.compression = CompressionOn();
    result = slot.port ? slot.programs->StartTunnelClient(request) : LaunchResult::ClientNotStarted;
    if (result != LaunchResult::Started) {
        DWORD error = slot.port ? slot.programs->LatestLaunchError() : 0;
        ExtraDecision next = m_plan.ExtraEnded(index, ExtraEnd::NeverUp, Running());
        slot.state = next.again ? SlotState::Waiting : SlotState::Off;
        slot.due = GetTickCount64() + next.waitMs;
        LogFormat(IDS_LOG_EXTRA_NOT_STARTED, static_cast<int>(index + 1), static_cast<unsigned long>(error),
                  next.waitMs / 1000);
        return;
    }
    slot.state = SlotState::Starting;
    slot.due = GetTickCount64() + m_connectLimitMs;
}

void TunnelSet::LaunchNext()
{
    ULONGLONG now = GetTickCount64();
    for (const Slot& slot : m_slots)
        if (slot.state == SlotState::Starting)
            return;
    bool underLimit = Running() < m_plan.ExtrasAllowed(m_wanted - 1);
    for (size_t i = 1; i < m_slots.size(); ++i) {
        Slot& slot = m_slots[i];
        bool due = slot.state == SlotState::Pending || (slot.state == SlotState::Waiting && now >= slot.due);
        if (!due)
            continue;
        if (!underLimit) {
            slot.state = SlotState::Off; // the account allows no more
            continue;
        }
        Launch(i);
        if (slot.state == SlotState::Starting)
            return;
    }
}

void TunnelSet::OnSignal(WPARAM launchNumber, LPARAM signal)
{
    size_t index = 0;
    Slot* slot = SlotOf(launchNumber, index);
    if (!slot)
        return;
    auto word = static_cast<TunnelSignal>(signal);
    if (word == TunnelSignal::Granted) {
        if (slot->state != SlotState::Starting)
            return;
        slot->state = SlotState::Up;
        m_plan.ExtraUp(index);
        LogFormat(IDS_LOG_EXTRA_UP, static_cast<int>(index + 1), m_wanted, slot->port);
        TellProxy();
        LaunchNext();
        return;
    }
    if (slot->state == SlotState::Up)
        Ended(index, ExtraEnd::Lost, WordOf(word));
    else if (slot->state == SlotState::Starting)
        Ended(index, word == TunnelSignal::Denied ? ExtraEnd::Denied : ExtraEnd::NeverUp, WordOf(word));
}

void TunnelSet::OnEnded(WPARAM launchNumber, LPARAM)
{
    size_t index = 0;
    Slot* slot = SlotOf(launchNumber, index);
    if (!slot)
        return;
    if (slot->state == SlotState::Up)
        Ended(index, ExtraEnd::Lost, L"-");
    else if (slot->state == SlotState::Starting)
        Ended(index, ExtraEnd::Closed, L"-"); // a word would have ended it already
}

void TunnelSet::Ended(size_t index, ExtraEnd how, const wchar_t* word)
{
    Slot& slot = m_slots[index];
    bool wasUp = slot.state == SlotState::Up;
    EndClient(slot);
    slot.state = SlotState::Off;
    if (wasUp)
        TellProxy();
    ExtraDecision next = m_plan.ExtraEnded(index, how, Running());
    if (next.limitFound)
        LogFormat(IDS_LOG_EXTRA_LIMIT, Up());
    if (next.again) {
        slot.state = SlotState::Waiting;
        slot.due = GetTickCount64() + next.waitMs;
        LogFormat(IDS_LOG_EXTRA_LOST, static_cast<int>(index + 1), word, next.waitMs / 1000);
    }
    LaunchNext();
    ArmTimer();
}

void TunnelSet::EndClient(Slot& slot)
{
    if (!slot.programs)
        return;
    if (slot.state == SlotState::Starting || slot.state == SlotState::Up) {
        if (auto traffic = slot.programs->LatestTraffic()) {
            TrafficSnapshot last = traffic->Snapshot();
            m_endedTraffic.up += last.up;
            m_endedTraffic.down += last.down;
            m_endedTraffic.reported = m_endedTraffic.reported || last.reported;
        }
    }
    slot.programs->EndLatestTunnel();
}

void TunnelSet::OnTimer()
{
    if (!m_running) {
        KillTimer(m_window, ID_TIMER_EXTRAS);
        return;
    }
    ULONGLONG now = GetTickCount64();
    for (size_t i = 1; i < m_slots.size(); ++i) {
        if (m_slots[i].state == SlotState::Starting && now >= m_slots[i].due)
            Ended(i, ExtraEnd::NeverUp, L"-"); // no word within the limit
    }
    LaunchNext();
    ArmTimer();
}

size_t TunnelSet::Running() const
{
    size_t n = 0;
    for (const Slot& slot : m_slots)
        n += slot.state == SlotState::Starting || slot.state == SlotState::Up;
    return n;
}

int TunnelSet::Up() const
{
    int n = 1;
    for (const Slot& slot : m_slots)
        n += slot.state == SlotState::Up;
    return n;
}

int TunnelSet::PortUp(size_t slot) const
{
    return m_running && slot < m_slots.size() && m_slots[slot].state == SlotState::Up ? m_slots[slot].port : 0;
}

TrafficSnapshot TunnelSet::Traffic() const
{
    TrafficSnapshot sum = m_endedTraffic;
    for (const Slot& slot : m_slots) {
        if (!slot.programs || (slot.state != SlotState::Starting && slot.state != SlotState::Up))
            continue;
        if (auto traffic = slot.programs->LatestTraffic()) {
            TrafficSnapshot now = traffic->Snapshot();
            sum.up += now.up;
            sum.down += now.down;
            sum.upRate += now.upRate;
            sum.downRate += now.downRate;
            sum.reported = sum.reported || now.reported;
        }
    }
    return sum;
}

void TunnelSet::TellProxy()
{
    std::vector<int> ports{SocksPort};
    if (m_running) {
        for (const Slot& slot : m_slots)
            if (slot.state == SlotState::Up)
                ports.push_back(slot.port);
    }
    m_first.Proxy().SetParents(ports);
}

void TunnelSet::ArmTimer()
{
    bool pending = false;
    for (const Slot& slot : m_slots)
        pending = pending || slot.state == SlotState::Starting || slot.state == SlotState::Waiting;
    if (m_running && pending)
        SetTimer(m_window, ID_TIMER_EXTRAS, TickMs, nullptr);
    else
        KillTimer(m_window, ID_TIMER_EXTRAS);
}
