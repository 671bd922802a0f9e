// traffic.cpp: the client's traffic records, and the thread that reads them.
#include "traffic.h"

#include <cstring>
#include <mutex>

namespace {

// Turns a byte stream of fixed-size records into running totals and rates. ReadThread reads the
// pipe and passes the bytes to Feed, which assembles records and hands each to Take; Snapshot
// gives the result at a given time. The meter and its thread share one Shared block, whose lock
// guards the counter. ConnectionTraffic then adds the traffic that went directly. Numbers in a
// record are little-endian, and this function reads one whatever the alignment.
uint32_t Word(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A record's bytes over the time they took, as bytes a second.
uint64_t Rate(uint64_t bytes, uint64_t ms)
{
    // A step of 0 ms, as when two records arrive in one read, gives its bytes unchanged instead of
    // dividing by zero.
    return ms == 0 ? bytes : bytes * 1000 / ms;
}

} // namespace

// Only what went directly since the connection began is added: client 500, direct 1200 now and
// 1000 at the start give 700. The rates are current values, so they are added without a baseline.
TrafficSnapshot ConnectionTraffic(const TrafficSnapshot& client, const TrafficSnapshot& direct,
                                  const TrafficSnapshot& directAtBegin)
{
    TrafficSnapshot sum = client;
    // The proxy's sums never fall; a smaller one counts as no change.
    uint64_t up = direct.up > directAtBegin.up ? direct.up - directAtBegin.up : 0;
    uint64_t down = direct.down > directAtBegin.down ? direct.down - directAtBegin.down : 0;
    sum.up += up;
    sum.down += down;
    sum.upRate += direct.upRate;
    sum.downRate += direct.downRate;
    sum.reported = client.reported || up > 0 || down > 0;
    return sum;
}

bool TrafficCounter::Feed(const unsigned char* data, size_t length, uint64_t nowMs)
{
    while (length > 0 && !m_garbled) {
        if (m_answerLeft > 0) {
            size_t take = m_answerLeft < length ? m_answerLeft : length;
            m_answer.append(reinterpret_cast<const char*>(data), take);
            data += take;
            length -= take;
            m_answerLeft -= take;
            if (m_answerLeft == 0 && m_onAnswer)
                m_onAnswer(std::move(m_answer));
            if (m_answerLeft == 0)
                m_answer.clear();
            continue;
        }
        size_t take = TrafficRecordSize - m_partialLength;
        if (take > length)
            take = length;
        std::memcpy(m_partial + m_partialLength, data, take);
        m_partialLength += take;
        data += take;
        length -= take;
        if (m_partialLength == TrafficRecordSize) {
            m_partialLength = 0;
            Take(m_partial, nowMs);
        }
    }
    return !m_garbled;
}

void TrafficCounter::Take(const unsigned char* record, uint64_t nowMs)
{
    if (Word(record) == AnswerRecordMagic) {
        uint32_t size = Word(record + 4);
        if (size > AnswerMaxBytes || Word(record + 8) != 0 || Word(record + 12) != 0) {
            m_garbled = true;
            return;
        }
        m_answerLeft = size;
        if (size == 0 && m_onAnswer)
            m_onAnswer(std::string());
        return;
    }
    uint32_t sequence = Word(record + 4);
    if (Word(record) != TrafficRecordMagic || sequence != static_cast<uint32_t>(m_sequence + 1)) {
        m_garbled = true;
        return;
    }
    m_sequence = sequence;
    uint32_t up = Word(record + 8);
    uint32_t down = Word(record + 12);
    // Differences modulo 2^32: a count that wrapped still moved forward.
    m_stepUp = static_cast<uint32_t>(up - m_lastUp);
    m_stepDown = static_cast<uint32_t>(down - m_lastDown);
    m_up += m_stepUp;
    m_down += m_stepDown;
    m_lastUp = up;
    m_lastDown = down;
    uint64_t since = m_reported ? nowMs - m_lastAt : 1000;
    m_stepMs = since > 1500 ? 1000 : since;
    m_lastAt = nowMs;
    m_reported = true;
}

TrafficSnapshot TrafficCounter::Snapshot(uint64_t nowMs) const
{
    TrafficSnapshot snapshot;
    snapshot.reported = m_reported;
    snapshot.garbled = m_garbled;
    snapshot.up = m_up;
    snapshot.down = m_down;
    // Rates fall to 0 once 2000 ms pass without a record, while the totals remain.
    if (m_reported && nowMs - m_lastAt < 2000) {
        snapshot.upRate = Rate(m_stepUp, m_stepMs);
        snapshot.downRate = Rate(m_stepDown, m_stepMs);
    }
    return snapshot;
}

// Lives until both the meter and the thread have let go of it.
struct TrafficMeter::Shared {
    UniqueHandle pipe;
    mutable std::mutex lock;
    TrafficCounter counter;
    std::atomic<bool> ended{false};
};

std::shared_ptr<TrafficMeter> TrafficMeter::Start(UniqueHandle readEnd, TrafficCounter::AnswerSink onAnswer)
{
    auto shared = std::make_shared<Shared>();
    shared->pipe = std::move(readEnd);
    shared->counter.OnAnswer(std::move(onAnswer));
    // The thread keeps its own reference, so it may outlive the meter.
    auto* reference = new std::shared_ptr<Shared>(shared);
    UniqueHandle thread(CreateThread(nullptr, 0, ReadThread, reference, 0, nullptr));
    if (!thread) {
        delete reference;
        return nullptr;
    }
    std::shared_ptr<TrafficMeter> meter(new TrafficMeter(std::move(shared)));
    meter->m_thread = std::move(thread);
    return meter;
}

TrafficMeter::TrafficMeter(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

// Does not wait for the thread, which reads on with its own reference until the pipe ends or the
// data is garbled.
TrafficMeter::~TrafficMeter() = default;

TrafficSnapshot TrafficMeter::Snapshot() const
{
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->counter.Snapshot(GetTickCount64());
}

bool TrafficMeter::Ended() const
{
    return m_shared->ended.load();
}

DWORD WINAPI TrafficMeter::ReadThread(LPVOID parameter)
{
    std::unique_ptr<std::shared_ptr<Shared>> reference(static_cast<std::shared_ptr<Shared>*>(parameter));
    Shared& shared = **reference;
    unsigned char buffer[TrafficRecordSize * 16];
    DWORD got = 0;
    // A closed write end makes ReadFile fail and so ends the loop. The read happens outside the
    // lock, so Snapshot is not held up while the pipe is quiet.
    while (ReadFile(shared.pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (!shared.counter.Feed(buffer, got, GetTickCount64()))
            break;
    }
    // Closing the read end tells a client still writing to stop.
    shared.pipe.reset();
    // Set last, so Ended is true only after the pipe is closed and the final record has been
    // counted.
    shared.ended = true;
    return 0;
}
