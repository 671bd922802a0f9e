// failover_test.cpp: the choice of the next server from the probes' results,
// the names the user sees, and when a failed attempt leads to a probe of the
// other servers, with the server list of a real config.ini in a temporary
// DataDirectory. (The probes themselves: tests/tunnel; the whole thing with
// three real servers: tests/integration/failover_e2e.py.)
#include "failover.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

ProbedEntry Answered(const wchar_t* entry, DWORD ms)
{
    return {entry, {ProbeResult::Answered, ms}};
}

ProbedEntry Failed(const wchar_t* entry, ProbeResult result)
{
    return {entry, {result, 0}};
}

TEST(FailoverOrder, FastestFirstOnePerHostNeverTheServerInUse)
{
    const std::vector<ProbedEntry> probed = {
        Answered(L"A;10.0.0.1;a", 5),      // the server in use
        Answered(L"B;10.0.0.2;b", 90),     //
        Answered(L"C;10.0.0.3;c", 12),     //
        Answered(L"C again;10.0.0.3;", 3), // same host as C, faster: counts once, first seen
        Answered(L"a-case;10.0.0.1;x", 1), // the in-use host again
        Failed(L"D;10.0.0.4;", ProbeResult::Refused),
        Failed(L"NoHost", ProbeResult::NoHost),
        Answered(L"E;10.0.0.5;e", 12), // as fast as C: after it, as listed
        Answered(L"Empty;;", 1),       // no host
    };
    EXPECT_EQ(FailoverOrder(probed, L"A;10.0.0.1;a"),
              (std::vector<std::wstring>{L"C;10.0.0.3;c", L"E;10.0.0.5;e", L"B;10.0.0.2;b"}));
    EXPECT_TRUE(FailoverOrder({}, L"A;10.0.0.1;a").empty());
    EXPECT_TRUE(FailoverOrder({Failed(L"B;10.0.0.2;", ProbeResult::NoAnswer)}, L"").empty());
}

TEST(ServerDisplayName, LabelAndHost)
{
    struct Case {
        const wchar_t* entry;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {L"Tokyo;198.51.100.7;fast", L"Tokyo（198.51.100.7）"},
        {L";198.51.100.7;", L"198.51.100.7"},
        {L"NoHost", L"NoHost"},
        {L"Only one;semicolon", L"Only one;semicolon"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        wchar_t shown[64];
        ServerDisplayName(c.entry, shown, 64);
        EXPECT_STREQ(shown, c.shown) << c.entry;
    }
    wchar_t tiny[6];
    ServerDisplayName(L"Tokyo;198.51.100.7;", tiny, 6);
    EXPECT_STREQ(tiny, L"Tokyo"); // cut, never past the buffer
}

class FailoverDecisions : public ::testing::Test {
protected:
    void SetUp() override
    {
        wcscpy(DataDirectory, dir.path().c_str());
        window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    void TearDown() override { DestroyWindow(window); }

    void Config(const std::string& setting, const std::vector<std::string>& servers)
    {
        std::string text = "[setting]\r\n" + setting + "[server_list]\r\n";
        for (size_t i = 0; i < servers.size(); ++i)
            text += "server" + std::to_string(i) + "=" + servers[i] + "\r\n";
        ASSERT_TRUE(WriteBytes(dir / L"config.ini", text));
    }

    // An attempt with the settings' entry; returns the entry it goes to.
    std::wstring Attempt(ServerFailover& failover, const wchar_t* chosen)
    {
        wchar_t server[ServerCapacity];
        lstrcpynW(server, chosen, ServerCapacity);
        failover.Choose(server, 22);
        return server;
    }

    TempDir dir;
    HWND window = nullptr;
};

TEST_F(FailoverDecisions, ASingleAttemptProbesAfterOneFailureARestoreAfterTwo)
{
    Config("", {"A;127.0.0.1;a", "B;127.0.0.2;b"});
    ServerFailover failover(window);
    failover.StartOver();
    EXPECT_EQ(Attempt(failover, L"A;127.0.0.1;a"), L"A;127.0.0.1;a");
    EXPECT_EQ(failover.AfterFailure(false, L"refused"), FailoverStep::Probe);
    EXPECT_TRUE(failover.FromSingleAttempt());

    failover.StartOver();
    Attempt(failover, L"A;127.0.0.1;a");
    failover.Succeeded(); // connected, then lost: the restore's attempts
    EXPECT_FALSE(failover.TakeSwitchNews());
    Attempt(failover, L"A;127.0.0.1;a");
    EXPECT_EQ(failover.AfterFailure(true, L"refused"), FailoverStep::None);
    Attempt(failover, L"A;127.0.0.1;a");
    EXPECT_EQ(failover.AfterFailure(true, L"out"), FailoverStep::Probe);
    EXPECT_FALSE(failover.FromSingleAttempt());
    EXPECT_STREQ(failover.Cause(), L"out");
}

TEST_F(FailoverDecisions, NothingElseListedOrSwitchedOffMeansNoFailover)
{
    struct Case {
        std::string setting;
        std::vector<std::string> servers;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"", {}, "an empty list"},
        {"", {"A;127.0.0.1;a"}, "one server, the one in use"},
        {"", {"A;127.0.0.1;a", "A twice;127.0.0.1;", "a upper;127.0.0.1;"}, "one host, three entries"},
        {"", {"NoHost", "Empty;;"}, "entries without a host"},
        {"auto_failover=0\r\n", {"A;127.0.0.1;a", "B;127.0.0.2;b"}, "auto_failover=0"},
    };
    for (const Case& c : cases) {
        Config(c.setting, c.servers);
        ServerFailover failover(window);
        failover.StartOver();
        Attempt(failover, L"A;127.0.0.1;a");
        EXPECT_EQ(failover.AfterFailure(false, L"refused"), FailoverStep::None) << c.what;
    }
    // Missing means on.
    Config("auto_failover=1\r\n", {"A;127.0.0.1;a", "B;127.0.0.2;b"});
    EXPECT_TRUE(AutoFailoverOn());
    Config("", {});
    EXPECT_TRUE(AutoFailoverOn());
    Config("auto_failover=0\r\n", {});
    EXPECT_FALSE(AutoFailoverOn());
}

TEST_F(FailoverDecisions, TheNextConnectGoesToTheChosenServerFirst)
{
    Config("", {"A;127.0.0.1;a", "B;127.0.0.2;b"});
    ServerFailover failover(window);
    failover.StartOver();
    Attempt(failover, L"A;127.0.0.1;a");
    failover.Succeeded();
    EXPECT_STREQ(failover.InUse(), L"A;127.0.0.1;a");
    // While connected, every restore attempt stays on the server in use,
    // whatever the settings' entry says.
    EXPECT_EQ(Attempt(failover, L"B;127.0.0.2;b"), L"A;127.0.0.1;a");
    failover.StartOver();
    EXPECT_EQ(Attempt(failover, L"B;127.0.0.2;b"), L"B;127.0.0.2;b");
}

} // namespace
