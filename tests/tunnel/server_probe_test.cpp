// server_probe_test.cpp: the probe against real servers on one port of
// several loopback addresses (probe_servers.py starts them and runs this
// program inside a network namespace of its own): a real sshd, a closed
// address, listeners that answer with other text, say nothing or close, one
// that records what it hears, and a dozen silent ones that count how many
// connections are open at once. Results arrive on a message-only window of
// the test's thread, as they arrive on a dialog or the main window.
#include "server_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr UINT ResultMessage = WM_APP + 1;
constexpr UINT DoneMessage = WM_APP + 2;

int Port()
{
    const char* port = std::getenv("PELMAR_PROBE_PORT");
    return port ? std::atoi(port) : 0;
}

// Connections the recording listener has seen so far (it writes the count
// when one closes).
int Recorded()
{
    const char* path = std::getenv("PELMAR_PROBE_RECORD");
    if (path == nullptr)
        return -1;
    std::ifstream in(path);
    std::string word;
    int count = -1;
    in >> word >> count;
    return count;
}

const char* Name(ProbeResult result)
{
    switch (result) {
    case ProbeResult::Answered:
        return "answered";
    case ProbeResult::NoAnswer:
        return "no answer";
    case ProbeResult::Refused:
        return "refused";
    case ProbeResult::NotSsh:
        return "not SSH";
    case ProbeResult::NameNotFound:
        return "name not found";
    case ProbeResult::Unreachable:
        return "unreachable";
    case ProbeResult::NoHost:
        return "no host";
    case ProbeResult::BadPort:
        return "bad port";
    }
    return "?";
}

class Receiver {
public:
    Receiver()
    {
        m_window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    ~Receiver() { DestroyWindow(m_window); }
    HWND Window() const { return m_window; }

    struct Result {
        WORD batch;
        WORD entry;
        ProbeOutcome outcome;
    };
    std::vector<Result> results;
    std::vector<WORD> done;

    // Reads messages until the batch is done or limitMs have passed.
    bool WaitDone(WORD batch, DWORD limitMs = 60000)
    {
        ULONGLONG end = GetTickCount64() + limitMs;
        for (;;) {
            Read();
            for (WORD b : done) {
                if (b == batch)
                    return true;
            }
            if (GetTickCount64() >= end)
                return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
        }
    }

    // Reads for a while, whatever comes.
    void ReadFor(DWORD ms)
    {
        ULONGLONG end = GetTickCount64() + ms;
        while (GetTickCount64() < end) {
            Read();
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
        }
        Read();
    }

    std::map<WORD, std::vector<ProbeOutcome>> OfBatch(WORD batch) const
    {
        std::map<WORD, std::vector<ProbeOutcome>> byEntry;
        for (const Result& r : results) {
            if (r.batch == batch)
                byEntry[r.entry].push_back(r.outcome);
        }
        return byEntry;
    }

private:
    void Read()
    {
        MSG msg;
        while (PeekMessageW(&msg, m_window, 0, 0, PM_REMOVE)) {
            if (msg.message == ResultMessage)
                results.push_back({ProbeBatchOf(msg.wParam), ProbeEntryOf(msg.wParam), UnpackProbe(msg.lParam)});
            else if (msg.message == DoneMessage)
                done.push_back(static_cast<WORD>(msg.wParam));
        }
    }
    HWND m_window;
};

TEST(ServerProbe, TellsTheOutcomesApart)
{
    ASSERT_GT(Port(), 0) << "run through probe_servers.py";
    struct Case {
        const wchar_t* host;
        ProbeResult expected;
        const char* what;
    };
    const Case cases[] = {
        {L"127.0.0.1", ProbeResult::Answered, "a real sshd"},
        {L"probe-ssh.test", ProbeResult::Answered, "the same sshd by name"},
        {L"127.0.0.7", ProbeResult::Answered, "a server with lines before its SSH line"},
        {L"127.0.0.2", ProbeResult::Refused, "nothing listens"},
        {L"127.0.0.3", ProbeResult::NotSsh, "an HTTP answer"},
        {L"127.0.0.5", ProbeResult::NotSsh, "closed at once without a line"},
        {L"127.0.0.4", ProbeResult::NoAnswer, "accepts and says nothing"},
        {L"no-such-server.invalid", ProbeResult::NameNotFound, "a name that resolves nowhere"},
        {L"10.255.255.1", ProbeResult::Unreachable, "an address with no route"},
        {L"", ProbeResult::NoHost, "an empty host"},
    };
    for (const Case& c : cases) {
        ULONGLONG started = GetTickCount64();
        ProbeOutcome outcome = ProbeServer(c.host, Port());
        ULONGLONG took = GetTickCount64() - started;
        std::printf("figure: %-45s %-15s %4lu ms to the SSH line, probe took %llu ms\n", c.what, Name(outcome.result),
                    static_cast<unsigned long>(outcome.ms), took);
        EXPECT_EQ(outcome.result, c.expected) << c.what << ": " << Name(outcome.result);
        if (c.expected == ProbeResult::Answered)
            EXPECT_LT(outcome.ms, ProbeLimitMs) << c.what;
        else
            EXPECT_EQ(outcome.ms, 0u) << c.what;
        if (c.expected == ProbeResult::NoAnswer) {
            // It waited for the whole limit, and then gave up.
            EXPECT_GE(took, ProbeLimitMs - 20) << c.what;
            EXPECT_LT(took, ProbeLimitMs + 5000) << c.what;
        }
    }
}

TEST(ServerProbe, APortThatIsNoPortIsNotProbed)
{
    for (int port : {0, -1, 65536, 100000})
        EXPECT_EQ(ProbeServer(L"127.0.0.1", port).result, ProbeResult::BadPort) << port;
    EXPECT_EQ(ProbeServer(nullptr, Port()).result, ProbeResult::NoHost);
}

TEST(ServerProbe, ResultsSurviveTheirMessage)
{
    for (ProbeResult result : {ProbeResult::Answered, ProbeResult::NoAnswer, ProbeResult::BadPort}) {
        for (DWORD ms : {0u, 1u, 2999u, 65535u}) {
            ProbeOutcome back = UnpackProbe(PackProbe({result, ms}));
            EXPECT_EQ(back.result, result);
            EXPECT_EQ(back.ms, ms);
        }
    }
    EXPECT_EQ(UnpackProbe(PackProbe({ProbeResult::Answered, 70000})).ms, 65535u);
}

// A list as the settings file holds it: every entry gets exactly one result,
// in the message of its own index; entries without a host are not probed;
// two entries with one host share one connection; the batch ends with one
// done message.
TEST(ServerProbes, EveryEntryOnceAndOneConnectionPerHost)
{
    ASSERT_GT(Port(), 0);
    Receiver receiver;
    ServerProbes probes(receiver.Window(), ResultMessage, DoneMessage);
    const std::vector<std::wstring> entries = {
        L"Ssh;127.0.0.1;a",
        L"Closed;127.0.0.2;b",
        L"Text;127.0.0.3;",
        L"NoHost",
        L"Empty;;x",
        L"Rec;127.0.0.6;1",
        L"Rec again;127.0.0.6;2",
        L"Ssh again;127.0.0.1;c",
        L"Named;probe-ssh.test;",
        L"Nowhere;no-such-server.invalid;",
    };
    const ProbeResult expected[] = {
        ProbeResult::Answered, ProbeResult::Refused,      ProbeResult::NotSsh,   ProbeResult::NoHost,
        ProbeResult::NoHost,   ProbeResult::Answered,     ProbeResult::Answered, ProbeResult::Answered,
        ProbeResult::Answered, ProbeResult::NameNotFound,
    };
    int recordedBefore = Recorded();
    WORD batch = probes.Start(entries, Port());
    EXPECT_NE(batch, 0);
    ASSERT_TRUE(receiver.WaitDone(batch));
    receiver.ReadFor(300);
    auto byEntry = receiver.OfBatch(batch);
    ASSERT_EQ(byEntry.size(), entries.size());
    for (WORD i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(byEntry[i].size(), 1u) << "entry " << i;
        EXPECT_EQ(byEntry[i][0].result, expected[i]) << "entry " << i << ": " << Name(byEntry[i][0].result);
        std::printf("figure: entry %u %-35ls %s %lu ms\n", i, entries[i].c_str(), Name(byEntry[i][0].result),
                    static_cast<unsigned long>(byEntry[i][0].ms));
    }
    // Both recorder entries got the same figure from the one connection.
    EXPECT_EQ(byEntry[5][0].ms, byEntry[6][0].ms);
    EXPECT_EQ(std::count(receiver.done.begin(), receiver.done.end(), batch), 1);
    // The recorder writes its count when a connection closes.
    ULONGLONG end = GetTickCount64() + 10000;
    while (Recorded() < recordedBefore + 1 && GetTickCount64() < end)
        Sleep(50);
    Sleep(500);
    EXPECT_EQ(Recorded(), recordedBefore + 1) << "one connection for the two entries of 127.0.0.6";
}

// A dozen hosts that never answer: at most ProbesAtOnce connections at once
// (the silent listeners count them; probe_servers.py checks the peak), all
// reported as no answer in two rounds of the limit.
TEST(ServerProbes, ABoundedNumberAtOnce)
{
    ASSERT_GT(Port(), 0);
    Receiver receiver;
    ServerProbes probes(receiver.Window(), ResultMessage, DoneMessage);
    std::vector<std::wstring> entries;
    for (int last = 10; last < 22; ++last)
        entries.push_back(L"Silent;127.0.0." + std::to_wstring(last) + L";");
    ULONGLONG started = GetTickCount64();
    WORD batch = probes.Start(entries, Port());
    ASSERT_TRUE(receiver.WaitDone(batch));
    std::printf("figure: 12 silent hosts, %zu at once, all reported after %llu ms\n", ProbesAtOnce,
                GetTickCount64() - started);
    auto byEntry = receiver.OfBatch(batch);
    ASSERT_EQ(byEntry.size(), entries.size());
    for (auto& entry : byEntry)
        EXPECT_EQ(entry.second.at(0).result, ProbeResult::NoAnswer);
}

// A new batch replaces the running one, whose results are no longer posted;
// the end of the object stops posting altogether, quickly.
TEST(ServerProbes, ANewBatchAndTheEndSilenceTheOldOne)
{
    ASSERT_GT(Port(), 0);
    Receiver receiver;
    auto probes = std::make_unique<ServerProbes>(receiver.Window(), ResultMessage, DoneMessage);
    WORD first = probes->Start({L"Silent;127.0.0.10;", L"Silent;127.0.0.11;"}, Port());
    Sleep(200);
    WORD second = probes->Start({L"Ssh;127.0.0.1;"}, Port());
    EXPECT_NE(first, second);
    ASSERT_TRUE(receiver.WaitDone(second));
    EXPECT_EQ(receiver.OfBatch(first).size(), 0u);
    EXPECT_EQ(receiver.OfBatch(second).size(), 1u);

    probes->Start({L"Silent;127.0.0.12;", L"Silent;127.0.0.13;", L"Silent;127.0.0.14;"}, Port());
    Sleep(200);
    receiver.results.clear();
    receiver.done.clear();
    ULONGLONG ending = GetTickCount64();
    probes.reset();
    std::printf("figure: the end of a running batch took %llu ms on the calling thread\n", GetTickCount64() - ending);
    receiver.ReadFor(ProbeLimitMs + 1000);
    EXPECT_TRUE(receiver.results.empty()) << receiver.results.size() << " results after the end";
    EXPECT_TRUE(receiver.done.empty());
}

TEST(ServerProbes, AnEmptyListIsDoneAtOnce)
{
    Receiver receiver;
    ServerProbes probes(receiver.Window(), ResultMessage, DoneMessage);
    WORD batch = probes.Start({}, Port());
    ASSERT_TRUE(receiver.WaitDone(batch, 5000));
    EXPECT_TRUE(receiver.results.empty());
    // Only entries without a host: each posted, then done.
    batch = probes.Start({L"a", L"b;c"}, Port());
    ASSERT_TRUE(receiver.WaitDone(batch, 5000));
    EXPECT_EQ(receiver.OfBatch(batch).size(), 2u);
}

} // namespace
