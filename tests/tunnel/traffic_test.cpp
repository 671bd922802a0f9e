// traffic_test.cpp: the client's traffic records as the tunnel side reads
// them: a table of byte streams for the counter (records cut anywhere,
// counts that wrap, streams that are no records, rates as time passes), and
// the meter over a real pipe (a client that reports, one that never does,
// one whose pipe ends), and one connection's sum of the client's and the
// HTTP proxy's direct counts.
#include "traffic.h"

#include "helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v low byte first, whatever the byte order of the machine: each round shifts the next
// byte down and the cast drops the bits above it, so 0x01020304 goes out as 04 03 02 01.
void Put(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Builds the 16 bytes of one record: magic, sequence, up and down, four bytes each. The magic can
// be replaced so that a case can feed a record the counter must reject; sequences are passed by
// hand for the same reason.
Bytes Record(uint32_t sequence, uint32_t up, uint32_t down, uint32_t magic = TrafficRecordMagic)
{
    Bytes out;
    Put(out, magic);
    Put(out, sequence);
    Put(out, up);
    Put(out, down);
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One row: a stream, how it is cut, and what the counter must say at the end. When good is false,
// some Feed must have returned false and the snapshot must be garbled, while reported, up and down
// still tell what was counted before the bad bytes.
struct CounterCase {
    const char* what;
    Bytes stream;
    size_t piece; // fed in pieces of this many bytes
    bool good;
    bool reported;
    uint64_t up;
    uint64_t down;
};

TEST(TrafficCounter, TableOfStreams)
{
    // 256 below 2^32, so the next record's smaller count means a wrap: from 0xFFFFFF00 to 0x100 is
    // a growth of 0x200, which makes the total 0x100000100.
    const uint32_t nearTop = 0xFFFFFF00u;
    // In the row that wraps twice, only the second record wraps: 0xF0000000 to 0x10000000 adds
    // 0x20000000, giving 0x110000000, and the third adds 0xE0000000, giving 0x1F0000000. That
    // total passes 32 bits and goes on growing from there.
    const CounterCase cases[] = {
        {"nothing yet", {}, 16, true, false, 0, 0},
        {"one record", Record(1, 100, 2000), 16, true, true, 100, 2000},
        {"the latest counts win", Join({Record(1, 10, 20), Record(2, 30, 5000)}), 16, true, true, 30, 5000},
        {"records cut into single bytes", Join({Record(1, 10, 20), Record(2, 30, 5000)}), 1, true, true, 30, 5000},
        {"records cut across their border", Join({Record(1, 10, 20), Record(2, 30, 5000)}), 7, true, true, 30, 5000},
        {"half a record waits for its rest", Join({Record(1, 10, 20), Bytes(8, 0)}), 24, true, true, 10, 20},
        {"counts that wrap go on growing", Join({Record(1, nearTop, nearTop), Record(2, 0x100u, 0x10u)}), 16, true,
         true, 0x100000100ull, 0x100000010ull},
        {"wrapping twice", Join({Record(1, 0xF0000000u, 1), Record(2, 0x10000000u, 1), Record(3, 0xF0000000u, 1)}), 16,
         true, true, 0x1F0000000ull, 1},
        {"a wrong magic: nothing counts", Record(1, 10, 20, 0x6E617267u), 16, false, false, 0, 0},
        {"log text instead of records",
         Bytes({'A', 'c', 'c', 'e', 's', 's', ' ', 'g', 'r', 'a', 'n', 't', 'e', 'd', '\r', '\n'}), 16, false, false, 0,
         0},
        {"garbage after good records keeps their counts", Join({Record(1, 10, 20), Record(2, 99, 99, 0)}), 16, false,
         true, 10, 20},
        {"a sequence out of step stops reading", Join({Record(1, 10, 20), Record(3, 50, 60)}), 16, false, true, 10, 20},
        {"a first record that is not the first", Record(2, 10, 20), 16, false, false, 0, 0},
    };
    for (const CounterCase& c : cases) {
        TrafficCounter counter;
        bool good = true;
        // The last piece may be shorter: 32 bytes in pieces of 7 end with one of 4. An empty
        // stream never enters the loop, so its row checks the snapshot of a fresh counter.
        for (size_t at = 0; at < c.stream.size(); at += c.piece) {
            size_t n = std::min(c.piece, c.stream.size() - at);
            // Feed stands left of && so that it runs for each piece even after an earlier one
            // failed; the other way round, a false would skip the rest of the stream.
            good = counter.Feed(c.stream.data() + at, n, 1000) && good;
        }
        TrafficSnapshot s = counter.Snapshot(1000);
        EXPECT_EQ(good, c.good) << c.what;
        EXPECT_EQ(s.garbled, !c.good) << c.what;
        EXPECT_EQ(s.reported, c.reported) << c.what;
        EXPECT_EQ(s.up, c.up) << c.what;
        EXPECT_EQ(s.down, c.down) << c.what;
    }
}

Bytes Answer(const std::string& text, uint32_t length = 0xffffffffu)
{
    Bytes out;
    Put(out, AnswerRecordMagic);
    Put(out, length == 0xffffffffu ? static_cast<uint32_t>(text.size()) : length);
    Put(out, 0);
    Put(out, 0);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The HTTP proxy's answers between its counts' records, the stream cut at
// every byte: each answer whole and in order, the counts as without them;
// an answer longer than allowed is no stream of records.
TEST(TrafficCounter, AnswersBetweenTheRecordsCutAnywhere)
{
    Bytes stream = Join({Record(1, 10, 20), Answer("table domestic ok 2026-09-01 110749"), Answer(""),
                         Record(2, 15, 40), Answer(std::string(AnswerMaxBytes, 'r')), Record(3, 16, 41)});
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        TrafficCounter counter;
        std::vector<std::string> answers;
        counter.OnAnswer([&](std::string a) { answers.push_back(std::move(a)); });
        EXPECT_TRUE(counter.Feed(stream.data(), cut, 1000));
        EXPECT_TRUE(counter.Feed(stream.data() + cut, stream.size() - cut, 2000));
        ASSERT_EQ(answers.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(answers[0], "table domestic ok 2026-09-01 110749");
        EXPECT_EQ(answers[1], "");
        EXPECT_EQ(answers[2].size(), AnswerMaxBytes);
        TrafficSnapshot s = counter.Snapshot(2000);
        EXPECT_EQ(s.up, 16u);
        EXPECT_EQ(s.down, 41u);
    }
    TrafficCounter counter;
    EXPECT_FALSE(counter.Feed(Answer("x", AnswerMaxBytes + 1).data(), 16, 0));
    EXPECT_TRUE(counter.Snapshot(0).garbled);
}

// Times are milliseconds passed in by hand, so the rates come out exact and the test never sleeps.
TEST(TrafficCounter, RatesFollowTheLatestRecordAndFallToZero)
{
    TrafficCounter counter;
    Bytes first = Record(1, 1000, 100000);
    ASSERT_TRUE(counter.Feed(first.data(), first.size(), 10000));
    // The first record's bytes count as one second's.
    EXPECT_EQ(counter.Snapshot(10000).upRate, 1000u);
    EXPECT_EQ(counter.Snapshot(10000).downRate, 100000u);
    // 1.25 s later: 5000 more down over 1.25 s.
    Bytes second = Record(2, 1000, 105000);
    // 1250 ms after the first record: down grew by 5000, and 5000 / 1.25 is 4000 a second; up did
    // not move, so its rate is 0.
    ASSERT_TRUE(counter.Feed(second.data(), second.size(), 11250));
    EXPECT_EQ(counter.Snapshot(11500).upRate, 0u);
    EXPECT_EQ(counter.Snapshot(11500).downRate, 4000u);
    // A record after a long pause: its bytes came within its last second.
    Bytes third = Record(3, 3000, 105000);
    // This record comes 48.75 s after the second. Spread over that pause its 2000 bytes would show
    // as about 41 a second; the expected rate is the full 2000.
    ASSERT_TRUE(counter.Feed(third.data(), third.size(), 60000));
    EXPECT_EQ(counter.Snapshot(60100).upRate, 2000u);
    // Two seconds without a record: nothing moves.
    TrafficSnapshot still = counter.Snapshot(62000);
    EXPECT_EQ(still.upRate, 0u);
    EXPECT_EQ(still.downRate, 0u);
    EXPECT_EQ(still.up, 3000u) << "the totals stay";
    EXPECT_EQ(still.down, 105000u);
}

TrafficSnapshot Counts(bool reported, uint64_t up, uint64_t down, uint64_t upRate = 0, uint64_t downRate = 0)
{
    TrafficSnapshot s;
    s.reported = reported;
    s.up = up;
    s.down = down;
    s.upRate = upRate;
    s.downRate = downRate;
    return s;
}

// What counts is the client's sum plus the growth of the direct sum since directAtBegin: 10 + (150
// - 100) is 60. A direct sum below its start adds 0 instead of wrapping the unsigned subtraction.
// Rates are added without a baseline, and the result is reported if the client reported or the
// direct sum grew.
TEST(ConnectionTraffic, TheClientsCountsAndTheProxysDirectOnesSinceTheConnectionBegan)
{
    const struct {
        const char* what;
        TrafficSnapshot client, direct, directAtBegin;
        bool reported;
        uint64_t up, down, upRate, downRate;
    } cases[] = {
        {"nothing from either", Counts(false, 0, 0), Counts(false, 0, 0), Counts(false, 0, 0), false, 0, 0, 0, 0},
        {"the client alone", Counts(true, 10, 2000, 1, 200), Counts(false, 0, 0), Counts(false, 0, 0), true, 10, 2000,
         1, 200},
        {"both, rates summed", Counts(true, 10, 2000, 1, 200), Counts(true, 50, 7000, 5, 700), Counts(false, 0, 0),
         true, 60, 9000, 6, 900},
        {"direct bytes from before the connection left out", Counts(true, 10, 2000), Counts(true, 150, 9000),
         Counts(true, 100, 8000), true, 60, 3000, 0, 0},
        {"a client that never reports, direct bytes since: counted", Counts(false, 0, 0), Counts(true, 150, 9000),
         Counts(true, 100, 8000), true, 50, 1000, 0, 0},
        {"a client that never reports, no direct bytes since: no counts", Counts(false, 0, 0), Counts(true, 100, 8000),
         Counts(true, 100, 8000), false, 0, 0, 0, 0},
        {"direct sums smaller than at the start count as none", Counts(true, 1, 2), Counts(true, 5, 5),
         Counts(true, 100, 8000), true, 1, 2, 0, 0},
        {"counts beyond 2^32", Counts(true, 0x100000000ull, 1), Counts(true, 0x300000000ull, 0),
         Counts(true, 0x100000000ull, 0), true, 0x300000000ull, 1, 0, 0},
    };
    for (const auto& c : cases) {
        TrafficSnapshot sum = ConnectionTraffic(c.client, c.direct, c.directAtBegin);
        EXPECT_EQ(sum.reported, c.reported) << c.what;
        EXPECT_EQ(sum.up, c.up) << c.what;
        EXPECT_EQ(sum.down, c.down) << c.what;
        EXPECT_EQ(sum.upRate, c.upRate) << c.what;
        EXPECT_EQ(sum.downRate, c.downRate) << c.what;
    }
}

// Owns both ends, so a test can move the read end into the meter and close the write end alone to
// play a client that exits. The constructor uses EXPECT because gtest's ASSERT macros return from
// the function, which a constructor does not allow.
struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
    Pipe() { EXPECT_TRUE(CreatePipe(read.put(), write.put(), nullptr, 0)); }
};

bool WriteAll(HANDLE pipe, const Bytes& bytes)
{
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

TEST(TrafficMeter, ReadsRecordsFromARealPipeUntilItEnds)
{
    Pipe pipe;
    auto meter = TrafficMeter::Start(std::move(pipe.read));
    ASSERT_TRUE(meter);
    EXPECT_FALSE(meter->Snapshot().reported);
    ASSERT_TRUE(WriteAll(pipe.write.get(), Record(1, 0xFFFFFFF0u, 7)));
    // Half a record now, its rest later.
    Bytes next = Record(2, 0x10u, 9);
    // Five bytes hold the magic and one byte of the sequence, so the counts must still be the
    // first record's when they are checked below.
    ASSERT_TRUE(WriteAll(pipe.write.get(), Bytes(next.begin(), next.begin() + 5)));
    // The meter reads on its own thread, so a finished write does not mean the counts are there
    // yet; the test waits for them before comparing.
    ASSERT_TRUE(WaitUntil([&] { return meter->Snapshot().reported; }));
    EXPECT_EQ(meter->Snapshot().up, 0xFFFFFFF0u);
    ASSERT_TRUE(WriteAll(pipe.write.get(), Bytes(next.begin() + 5, next.end())));
    ASSERT_TRUE(WaitUntil([&] { return meter->Snapshot().down == 9; }));
    // From 0xFFFFFFF0 to 0x10 is a growth of 0x20 across the wrap.
    EXPECT_EQ(meter->Snapshot().up, 0x100000010ull);
    EXPECT_FALSE(meter->Ended());
    pipe.write.reset(); // the client ended
    // Closing the only write handle ends the meter's read. Ended is checked after the thread has
    // finished, since it could still be false just after the close.
    ASSERT_TRUE(WaitHandle(meter->Thread()));
    EXPECT_TRUE(meter->Ended());
    EXPECT_EQ(meter->Snapshot().down, 9u) << "the totals outlive the pipe";
}

TEST(TrafficMeter, AClientThatNeverReportsLeavesNoCounts)
{
    Pipe pipe;
    auto meter = TrafficMeter::Start(std::move(pipe.read));
    ASSERT_TRUE(meter);
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives the
    // reader time to do something wrong.
    Sleep(300);
    TrafficSnapshot s = meter->Snapshot();
    EXPECT_FALSE(s.reported);
    EXPECT_FALSE(meter->Ended());
    pipe.write.reset();
    ASSERT_TRUE(WaitHandle(meter->Thread()));
    EXPECT_FALSE(meter->Snapshot().reported);
}

TEST(TrafficMeter, AStreamOfNoRecordsClosesThePipe)
{
    Pipe pipe;
    auto meter = TrafficMeter::Start(std::move(pipe.read));
    ASSERT_TRUE(meter);
    // Exactly the length of one record, enough for the magic to be judged.
    ASSERT_TRUE(WriteAll(pipe.write.get(), Bytes(16, 'x')));
    // The write end is still open here, so the thread can only have stopped because of what it
    // read.
    ASSERT_TRUE(WaitHandle(meter->Thread()));
    EXPECT_TRUE(meter->Snapshot().garbled);
    // The writer learns that nobody reads any more.
    DWORD written = 0;
    unsigned char byte = 0;
    EXPECT_FALSE(WriteFile(pipe.write.get(), &byte, 1, &written, nullptr));
    printf("a write after the reader closed fails with error %lu\n", static_cast<unsigned long>(GetLastError()));
}

} // namespace
