// launcher_test.cpp: the launcher and the output monitor against real child
// processes: copies of the stand-in program named plinkex.exe and polipo.exe
// in a temporary StartDirectory record how they were started and print
// scripted logs through the real pipe.
#include "launcher.h"

#include "cipher.h"
#include "helpers.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDirectory(dir.path());
        ConnectionState = Idle;
        ProxyLaunched = 0;
        ProxyProcess = PROCESS_INFORMATION{};
        ASSERT_TRUE(PlaceStandin(Client()));
        ASSERT_TRUE(PlaceStandin(Proxy()));
        ASSERT_TRUE(WriteScript(Proxy(), "record " + Utf8(dir / L"polipo.rec") + "\nlive 300000\n"));
        ASSERT_TRUE(WriteScript(Client(), "record " + Utf8(dir / L"plinkex.rec") + "\n"));
    }

    void TearDown() override
    {
        EndLatestTunnel();
        if (TunnelProcess.hProcess)
            WaitHandle(TunnelProcess.hProcess);
        WaitHandle(MonitorThread);
        if (EndProxy())
            WaitHandle(ProxyProcess.hProcess);
        if (ProxyProcess.hProcess) {
            CloseHandle(ProxyProcess.hProcess);
            CloseHandle(ProxyProcess.hThread);
        }
        ProxyProcess = PROCESS_INFORMATION{};
        // The test owns the launches it made: release the latest record too.
        if (TunnelProcess.hProcess) {
            CloseHandle(TunnelProcess.hProcess);
            CloseHandle(TunnelProcess.hThread);
        }
        if (MonitorThread)
            CloseHandle(MonitorThread);
        TunnelProcess = PROCESS_INFORMATION{};
        MonitorThread = nullptr;
        TunnelProcessId = 0;
    }

    static void SetDirectory(const std::wstring& path)
    {
        wcsncpy(StartDirectory, path.c_str(), PathCapacity - 1);
        StartDirectory[PathCapacity - 1] = L'\0';
        wcsncpy(DataDirectory, path.c_str(), PathCapacity - 1);
        DataDirectory[PathCapacity - 1] = L'\0';
    }

    std::wstring Client() const { return dir / L"plinkex.exe"; }
    std::wstring Proxy() const { return dir / L"polipo.exe"; }

    // Replaces the client's script: it records itself, then runs body.
    void ClientScript(const std::string& body)
    {
        ASSERT_TRUE(WriteScript(Client(), "record " + Utf8(dir / L"plinkex.rec") + "\n" + body));
    }

    static std::wstring Stored(const wchar_t* password)
    {
        wchar_t stored[StoredPasswordCapacity];
        EXPECT_EQ(EncryptPassword(password, stored, StoredPasswordCapacity), PasswordResult::Ok);
        return stored;
    }

    std::vector<Invocation> ClientRuns() const { return ReadInvocations(dir / L"plinkex.rec"); }
    std::vector<Invocation> ProxyRuns() const { return ReadInvocations(dir / L"polipo.rec"); }

    // Launches with a working entry and waits until the client has ended
    // and its monitor has read everything.
    TunnelLaunch LaunchAndFinish(const wchar_t* entry = L"main;127.0.0.1;x")
    {
        TunnelLaunch result = StartTunnelPrograms(L"user", Stored(L"secret").c_str(), entry, 22);
        if (result == TunnelLaunch::Started) {
            EXPECT_TRUE(WaitHandle(TunnelProcess.hProcess));
            EXPECT_TRUE(WaitHandle(MonitorThread)) << "the monitor must end after its client";
        }
        return result;
    }

    TempDir dir;
};

std::vector<std::wstring> ExpectedArguments(const std::wstring& program, const std::wstring& host, int port,
                                            const std::wstring& user, const std::wstring& password)
{
    return {program, host, L"-N", L"-ssh", L"-2", L"-P", std::to_wstring(port), L"-l", user,
            L"-C", L"-D", L"10060", L"-v", L"-pw", password};
}

TEST_F(Launcher, EveryValueArrivesAsOneUnchangedArgument)
{
    struct Case {
        const wchar_t* host;
        const wchar_t* user;
        const wchar_t* password;
    };
    const Case cases[] = {
        {L"127.0.0.1", L"alice", L"plain"},
        {L"host with blanks", L"al ice", L"pass word  two"},
        {L"h\"q", L"a\"b", L"\"quoted\""},
        {L"back\\slash", L"dom\\user", L"c:\\path\\"},
        {L"x\\\"y", L"u\\\\\"v", L"p\\\\\\\"w\\"},
        {L"\\\\", L"\\", L"\" -pw other \""},
        {L"h\u00e9te", L"\u00fcser\u00ff", L"\u00a0p\u00e4ss\tword"},
        {L"example.net", L"u123456789012345678901234567890", L"ends with backslash\\"},
    };
    int port = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(std::wstring(c.host) + L" | " + c.user + L" | " + c.password));
        std::wstring entry = std::wstring(L"label;") + c.host + L";rest;more";
        ++port;
        ASSERT_EQ(StartTunnelPrograms(c.user, Stored(c.password).c_str(), entry.c_str(), port),
                  TunnelLaunch::Started);
        ASSERT_TRUE(WaitHandle(TunnelProcess.hProcess));
        std::vector<Invocation> runs = ClientRuns();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().args, ExpectedArguments(Client(), c.host, port, c.user, c.password));
        EXPECT_EQ(runs.back().commandLine.find(L"\"" + Client() + L"\" "), 0u);
    }
    EXPECT_EQ(ClientRuns().size(), sizeof cases / sizeof cases[0]);
}

TEST_F(Launcher, HostComesFromBetweenTheFirstTwoSemicolons)
{
    struct Case {
        const wchar_t* entry;
        bool starts;
        const wchar_t* host;
    };
    const Case cases[] = {
        {L"Tokyo;tk.example.net;fast", true, L"tk.example.net"},
        {L";;", true, L""},
        {L"a;b;c;d", true, L"b"},
        {L"only;one", false, nullptr},
        {L"none", false, nullptr},
        {L"", false, nullptr},
        {L"opt;-oProxyCommand=calc;x", false, nullptr},
        {L"opt;-;x", false, nullptr},
    };
    size_t expectedRuns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.entry));
        TunnelLaunch result = LaunchAndFinish(c.entry);
        if (c.starts) {
            ASSERT_EQ(result, TunnelLaunch::Started);
            ++expectedRuns;
            std::vector<Invocation> runs = ClientRuns();
            ASSERT_EQ(runs.size(), expectedRuns);
            ASSERT_EQ(runs.back().args.size(), 15u);
            EXPECT_EQ(runs.back().args[1], c.host);
        } else {
            EXPECT_EQ(result, TunnelLaunch::NoHost);
            EXPECT_EQ(ClientRuns().size(), expectedRuns);
        }
    }
}

TEST_F(Launcher, AnEntryWithoutHostStartsNeitherProgram)
{
    EXPECT_EQ(LaunchAndFinish(L"label;host"), TunnelLaunch::NoHost);
    EXPECT_EQ(ProxyLaunched.load(), 0);
    EXPECT_EQ(TunnelProcess.hProcess, nullptr);
    EXPECT_TRUE(ClientRuns().empty());
}

TEST_F(Launcher, PortIs443WhenTheSettingIsMissing)
{
    std::wstring ini = L"[setting]\r\nuser=bob\r\npwd=" + Stored(L"pw") + L"\r\ndefault_server=n;srv.example;x\r\n";
    ASSERT_TRUE(WriteBytes(dir / L"config.ini", Utf8(ini)));
    ConnectSettings settings;
    ReadConnectSettings(settings);
    ASSERT_EQ(StartTunnelPrograms(settings.user, settings.storedPassword, settings.server, settings.port),
              TunnelLaunch::Started);
    ASSERT_TRUE(WaitHandle(TunnelProcess.hProcess));
    std::vector<Invocation> runs = ClientRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, ExpectedArguments(Client(), L"srv.example", 443, L"bob", L"pw"));
}

TEST_F(Launcher, UnusableValuesLaunchNothing)
{
    std::wstring longHost(200, L'h');
    std::wstring longUser(32, L'u');
    struct Case {
        const char* name;
        std::wstring user;
        std::wstring stored;
        std::wstring entry;
        TunnelLaunch expected;
    };
    const Case cases[] = {
        {"password does not decrypt", L"u", L"00112233", L"a;h;b", TunnelLaunch::NoPassword},
        {"password not hex", L"u", L"not a stored password", L"a;h;b", TunnelLaunch::NoPassword},
        {"user above U+00FF", L"\u7528\u6237", Stored(L"pw"), L"a;h;b", TunnelLaunch::NotLatin1},
        {"host above U+00FF", L"u", Stored(L"pw"), L"a;\u4e3b\u673a;b", TunnelLaunch::NotLatin1},
        {"user of 32 characters", longUser, Stored(L"pw"), L"a;h;b", TunnelLaunch::DoesNotFit},
        {"argument text over 255", L"u", Stored(L"pw"), L"a;" + longHost + L";b", TunnelLaunch::DoesNotFit},
        {"quoting pushes it over 255", L"u", Stored(L"pw"), L"a;" + std::wstring(110, L'"') + L";b",
         TunnelLaunch::DoesNotFit},
        {"host over 255", L"u", Stored(L"pw"), L"a;" + std::wstring(300, L'h') + L";b", TunnelLaunch::DoesNotFit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StartTunnelPrograms(c.user.c_str(), c.stored.c_str(), c.entry.c_str(), 22), c.expected);
        EXPECT_EQ(TunnelProcess.hProcess, nullptr);
        EXPECT_EQ(ProxyLaunched.load(), 0);
    }
    EXPECT_TRUE(ClientRuns().empty());
    EXPECT_TRUE(ProxyRuns().empty());
}

TEST_F(Launcher, ALongStartDirectoryLaunchesNothing)
{
    // The full paths of the programs would push the command lines past 255
    // characters; the folder need not exist for that.
    std::wstring deep = dir.path() + L"\\" + std::wstring(230 - dir.path().size(), L'd');
    SetDirectory(deep);
    EXPECT_EQ(StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), TunnelLaunch::DoesNotFit);
    EXPECT_EQ(ProxyLaunched.load(), 0);
    EXPECT_EQ(TunnelProcess.hProcess, nullptr);
}

TEST_F(Launcher, ChunksAreClassifiedByTheirKeyWords)
{
    struct Case {
        const char* script;
        int32_t before;
        int32_t after;
    };
    const Case cases[] = {
        {"write Access granted\n", Connecting, Connected},
        {"write denied, then granted\n", Connecting, Connected},
        {"write granted\\r\\nbut denied\n", Connecting, Connected},
        {"write Password denied\n", Connecting, AccessDenied},
        {"write denied after a timeout\n", Connecting, AccessDenied},
        {"write connection timed out\n", Connecting, TimedOut},
        {"write throughput without shouting\n", Connecting, TimedOut},
        {"write refused and out\n", Connecting, TimedOut},
        {"write Connection refused\n", Connecting, Refused},
        {"ewrite Connection refused on standard error\n", Connecting, Refused},
        {"write Granted DENIED OUT Refused\n", Connecting, Connecting},
        {"write nothing to see here\n", Idle, Idle},
        // Chunks of exactly one read (1999 bytes) arrive as separate reads.
        {"pad 1999 granted\npad 1999 then denied\n", Connecting, AccessDenied},
        {"pad 1999 denied\npad 1999 gran\npadafter 1999 ted\n", Connecting, AccessDenied},
        {"pad 1999 refused\npad 1999 o\npadafter 1999 ut\n", Connecting, Refused},
        {"pad 1999 denied\npad 1999 x\\0granted\n", Connecting, AccessDenied},
        {"pad 1999 denied\n", Connecting, AccessDenied},
        {"pad 1999 granted\n", Stopped, Connected},
        // 1998 dots and "g" fill one read; "ranted" arrives in the next.
        {"pad 1999 refused\npad 2005 granted\n", Connecting, Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ClientScript(c.script);
        ConnectionState = c.before;
        ASSERT_EQ(LaunchAndFinish(), TunnelLaunch::Started);
        EXPECT_EQ(ConnectionState.load(), c.after);
    }
}

TEST_F(Launcher, MonitorRunsAsLongAsItsClient)
{
    ClientScript("write granted\nlive 300000\n");
    ASSERT_EQ(StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), TunnelLaunch::Started);
    ASSERT_TRUE(WaitUntil([] { return ConnectionState.load() == Connected; }));
    EXPECT_EQ(WaitForSingleObject(MonitorThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(TunnelProcessId.load(), GetProcessId(TunnelProcess.hProcess));
    ASSERT_TRUE(EndLatestTunnel());
    EXPECT_TRUE(WaitHandle(MonitorThread));
}

TEST_F(Launcher, ASecondLaunchStartsANewClientAndNoSecondProxy)
{
    ClientScript("write granted\nlive 300000\n");
    ASSERT_EQ(StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), TunnelLaunch::Started);
    DWORD firstId = TunnelProcessId.load();
    HANDLE first = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), TunnelProcess.hProcess, GetCurrentProcess(), &first, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(WaitUntil([this] { return ProxyRuns().size() == 1; }));

    ClientScript("write denied\nlive 300000\n");
    ASSERT_EQ(StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), TunnelLaunch::Started);
    EXPECT_NE(TunnelProcessId.load(), firstId);
    EXPECT_EQ(TunnelProcessId.load(), GetProcessId(TunnelProcess.hProcess));
    ASSERT_TRUE(WaitUntil([] { return ConnectionState.load() == AccessDenied; }));
    ASSERT_TRUE(WaitUntil([this] { return ClientRuns().size() == 2; }));

    // The replaced client is still running and is not the one ended now.
    EXPECT_TRUE(EndLatestTunnel());
    EXPECT_TRUE(WaitHandle(TunnelProcess.hProcess));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(first, 0);
    WaitHandle(first);
    CloseHandle(first);

    EXPECT_EQ(ProxyRuns().size(), 1u);
    ASSERT_EQ(ProxyRuns()[0].args.size(), 3u);
    EXPECT_EQ(ProxyRuns()[0].args[0], Proxy());
    EXPECT_EQ(ProxyRuns()[0].args[1], L"-c");
    EXPECT_EQ(ProxyRuns()[0].args[2], L"pconfig");
}

TEST_F(Launcher, AProxyThatFailedToStartIsNotTriedAgain)
{
    ASSERT_TRUE(DeleteFileW(Proxy().c_str()));
    ASSERT_EQ(LaunchAndFinish(), TunnelLaunch::Started);
    EXPECT_EQ(ProxyLaunched.load(), 1);
    EXPECT_EQ(ProxyProcess.hProcess, nullptr);

    ASSERT_TRUE(PlaceStandin(Proxy()));
    ASSERT_EQ(LaunchAndFinish(), TunnelLaunch::Started);
    EXPECT_EQ(ProxyProcess.hProcess, nullptr);
    EXPECT_EQ(LaunchProxyOnce((L"\"" + Proxy() + L"\" -c pconfig").c_str()), 0);
    EXPECT_TRUE(ProxyRuns().empty());
    EXPECT_EQ(ClientRuns().size(), 2u);
}

TEST_F(Launcher, AClientThatCannotStartStillStartsTheProxy)
{
    ClientScript("write granted\nlive 300000\n");
    ASSERT_EQ(StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), TunnelLaunch::Started);
    ASSERT_TRUE(EndLatestTunnel());
    ASSERT_TRUE(WaitHandle(MonitorThread));

    ASSERT_TRUE(DeleteFileW(Client().c_str()));
    EXPECT_EQ(StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), TunnelLaunch::ClientNotStarted);
    EXPECT_EQ(TunnelProcessId.load(), 0u);
    EXPECT_EQ(TunnelProcess.hProcess, nullptr);
    EXPECT_EQ(MonitorThread, nullptr);
    EXPECT_FALSE(EndLatestTunnel());
    EXPECT_TRUE(WaitUntil([this] { return ProxyRuns().size() == 1; }));
}

TEST_F(Launcher, CommandLinesOverTheirBufferAreNotLaunched)
{
    std::wstring line = L"\"" + Client() + L"\" " + std::wstring(300, L'x');
    EXPECT_EQ(LaunchTunnel(line.c_str()), 2);
    EXPECT_EQ(TunnelProcess.hProcess, nullptr);
    EXPECT_EQ(LaunchProxyOnce(line.c_str()), 2);
    EXPECT_EQ(ProxyLaunched.load(), 1);
    EXPECT_TRUE(ClientRuns().empty());
}

TEST_F(Launcher, HandleCountDoesNotGrowOverFiftyLaunches)
{
    ClientScript("write granted\n");
    auto cycle = [this] {
        ConnectionState = Connecting;
        ASSERT_EQ(LaunchAndFinish(), TunnelLaunch::Started);
        ASSERT_EQ(ConnectionState.load(), Connected);
    };
    for (int i = 0; i < 3; ++i)
        cycle();
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    unsigned openBefore = CountOpenHandles();
    for (int i = 0; i < 50; ++i)
        cycle();
    DWORD after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    unsigned openAfter = CountOpenHandles();
    printf("over 50 launch-and-end cycles: GetProcessHandleCount %lu -> %lu, open handle values %u -> %u\n",
           static_cast<unsigned long>(before), static_cast<unsigned long>(after), openBefore, openAfter);
    EXPECT_LE(after, before);
    EXPECT_GT(openBefore, 0u);
    EXPECT_LE(openAfter, openBefore);

    // The count sees a single handle more.
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(CountOpenHandles(), openAfter + 1);
    CloseHandle(probe);
}

} // namespace
