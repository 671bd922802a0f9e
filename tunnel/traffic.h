// traffic.h: the byte counts of the SSH client's forwarded channels, and
// of the HTTP proxy's direct connections.
//
// plinkex.exe reports its counts through a pipe of their own, never through
// its log: the launcher lets it inherit the pipe's write end and names it
// in the environment variable PELMAR_TRAFFIC_HANDLE (the handle's value in
// decimal), so the command line stays plink's own; a TrafficMeter reads the other end on a
// thread of its own until the client ends. The pipe carries 16-byte records
// of four little-endian 32-bit words: magic (TrafficRecordMagic), a sequence
// number (1, 2, ...), the bytes sent up and the bytes received down since the
// client started. The counts wrap at 2^32; at most one record a second, and
// none while nothing moves. The HTTP proxy reports the bytes of the requests
// it sends to their origin without the tunnel in the same records, on a pipe
// of its own whose write end it inherits and is named with "-t" on its
// command line; the same pipe carries the proxy's answers to lines of its
// channel as text records: a 16-byte head (magic AnswerRecordMagic, the
// text's length, at most AnswerMaxBytes, and two zero words), then the text.
#pragma once

#include "handles.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

constexpr uint32_t TrafficRecordMagic = 0x31435450u; // "PTC1"
constexpr uint32_t AnswerRecordMagic = 0x31505250u;  // "PRP1"
constexpr size_t AnswerMaxBytes = 4096;
constexpr size_t TrafficRecordSize = 16;
constexpr wchar_t TrafficVariable[] = L"PELMAR_TRAFFIC_HANDLE";

// What is known of one client's traffic at one moment.
struct TrafficSnapshot {
    bool reported = false; // at least one record arrived
    bool garbled = false;  // the stream was no sequence of records; reading stopped
    uint64_t up = 0;       // bytes since the client started, unwrapped
    uint64_t down = 0;
    uint64_t upRate = 0; // bytes a second, 0 once the counts stand still
    uint64_t downRate = 0;
};

// The traffic of one connection, as the tray shows it: the client's counts
// (from its start, which is the connection's) and the HTTP proxy's direct
// counts since the connection began (directAtBegin: the proxy's counts at
// that moment; the proxy runs across connections). The rates are summed.
// Reported when the client reported or the direct counts moved since.
TrafficSnapshot ConnectionTraffic(const TrafficSnapshot& client, const TrafficSnapshot& direct,
                                  const TrafficSnapshot& directAtBegin);

// Turns the pipe's bytes into totals and rates, and answers into texts for
// onAnswer; no threads, no handles.
class TrafficCounter {
public:
    using AnswerSink = std::function<void(std::string)>;
    void OnAnswer(AnswerSink sink) { m_onAnswer = std::move(sink); }
    // Takes the next bytes read, which may end inside a record, at nowMs
    // (any millisecond clock). False once the bytes are not records (a
    // wrong magic or a sequence number out of step): everything after is
    // ignored and the totals keep what the good records said.
    bool Feed(const unsigned char* data, size_t length, uint64_t nowMs);
    // The totals, and the rates of the latest record: its bytes over the
    // time since the record before, counted as one second when longer than
    // a second and a half (the client reports a second after its first
    // byte since the last record). Rates are 0 when the latest record is two
    // seconds old or more.
    TrafficSnapshot Snapshot(uint64_t nowMs) const;

private:
    void Take(const unsigned char* record, uint64_t nowMs);

    unsigned char m_partial[TrafficRecordSize] = {};
    size_t m_partialLength = 0;
    // The answer whose head came: the bytes it still awaits, and so far.
    size_t m_answerLeft = 0;
    std::string m_answer;
    AnswerSink m_onAnswer;
    bool m_garbled = false;
    bool m_reported = false;
    uint32_t m_sequence = 0;
    uint32_t m_lastUp = 0;
    uint32_t m_lastDown = 0;
    uint64_t m_up = 0;
    uint64_t m_down = 0;
    uint64_t m_stepUp = 0;
    uint64_t m_stepDown = 0;
    uint64_t m_stepMs = 0;
    uint64_t m_lastAt = 0;
};

// Reads one client's traffic pipe on a thread of its own until the pipe
// ends (the client and everything that inherited its end have ended) or
// holds no records. Any thread may take a snapshot at any time.
class TrafficMeter {
public:
    // Starts reading readEnd; the proxy's answers go to onAnswer, on the
    // meter's thread. Null when the thread could not be started (then the
    // pipe is closed and the client stops reporting).
    static std::shared_ptr<TrafficMeter> Start(UniqueHandle readEnd, TrafficCounter::AnswerSink onAnswer = nullptr);
    ~TrafficMeter();
    TrafficMeter(const TrafficMeter&) = delete;
    TrafficMeter& operator=(const TrafficMeter&) = delete;

    TrafficSnapshot Snapshot() const;
    // True once the pipe has ended or reading stopped.
    bool Ended() const;
    // For tests: the reading thread (ends with the pipe).
    HANDLE Thread() const { return m_thread.get(); }

private:
    struct Shared;
    explicit TrafficMeter(std::shared_ptr<Shared> shared);
    static DWORD WINAPI ReadThread(LPVOID shared);

    std::shared_ptr<Shared> m_shared;
    UniqueHandle m_thread;
};
