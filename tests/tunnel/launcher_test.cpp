// launcher_test.cpp: the launcher and the output monitor against real child
// processes: copies of the stand-in program named plinkex.exe and polipo.exe
// in a temporary StartDirectory record how they were started and print
// scripted logs through the real pipe; the monitors' reports arrive on a
// message-only window of the test's thread.
#include "launcher.h"

#include "cipher.h"
#include "command_line.h"
#include "handover.h"
#include "helpers.h"
#include "settings.h"
#include "traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDirectory(dir.path());
        ASSERT_TRUE(PlaceStandin(Client()));
        ASSERT_TRUE(PlaceStandin(Proxy()));
        // The proxy records its start and then stays alive for five minutes, so it has to be ended
        // by TearDown or the test. The client's script below only records, so a client that gets
        // no other script exits at once.
        ASSERT_TRUE(WriteScript(Proxy(), "record " + Utf8(dir / L"polipo.rec") + "\nlive 300000\n"));
        ASSERT_TRUE(WriteScript(Client(), "record " + Utf8(dir / L"plinkex.rec") + "\n"));
    }

    void TearDown() override
    {
        if (programs.EndLatestTunnel())
            WaitHandle(programs.LatestTunnelProcess());
        if (LauncherTestSeam::Monitor(programs))
            WaitHandle(LauncherTestSeam::Monitor(programs));
        if (LauncherTestSeam::Handover(programs))
            WaitHandle(LauncherTestSeam::Handover(programs));
        if (programs.Proxy().End())
            WaitHandle(programs.Proxy().Process());
    }

    static void SetDirectory(const std::wstring& path)
    {
        // wcsncpy writes no terminator when the path has PathCapacity - 1 characters or more, so
        // the last element is set by hand. A longer path is cut there.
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
        // A failed assertion leaves only this helper. The calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(WriteScript(Client(), "record " + Utf8(dir / L"plinkex.rec") + "\n" + body));
    }

    // Encrypts a plain password into the form that StartTunnelPrograms takes. The check is an
    // EXPECT because a fatal gtest assertion can only stand in a function that returns void.
    static std::wstring Stored(const wchar_t* password)
    {
        wchar_t stored[StoredPasswordCapacity];
        EXPECT_EQ(EncryptPassword(password, stored, StoredPasswordCapacity), PasswordResult::Ok);
        return stored;
    }

    // The record is read again at each call, so WaitUntil can poll for a run that is still to
    // come.
    std::vector<Invocation> ClientRuns() const { return ReadInvocations(dir / L"plinkex.rec"); }
    std::vector<Invocation> ProxyRuns() const { return ReadInvocations(dir / L"polipo.rec"); }

    // How the supervised proxy stands, for a failure's message.
    static std::string ProxyEnd(const TunnelPrograms& programs)
    {
        HANDLE process = programs.Proxy().Process();
        DWORD code = 0;
        if (!process)
            return "no proxy process: it could not be started";
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            return "the proxy process runs";
        GetExitCodeProcess(process, &code);
        return "the proxy process ended with code " + std::to_string(code);
    }

    // Returns without waiting, for clients that stay alive and for launches expected to be
    // refused. The default entry gives the host "h".
    LaunchResult Start(const wchar_t* entry = L"a;h;b")
    {
        return programs.StartTunnelPrograms(L"u", Stored(L"pw").c_str(), entry, 22);
    }

    // Launches with a working entry and waits until the client has ended
    // and its monitor has read (and reported) everything.
    LaunchResult LaunchAndFinish(const wchar_t* entry = L"main;127.0.0.1;x")
    {
        LaunchResult result = programs.StartTunnelPrograms(L"user", Stored(L"secret").c_str(), entry, 22);
        if (result == LaunchResult::Started) {
            EXPECT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
            EXPECT_TRUE(WaitHandle(LauncherTestSeam::Monitor(programs))) << "the monitor must end after its client";
        }
        return result;
    }

    // The order of these members matters: programs is built last, from the window of reports, and
    // destroyed first, while the window and the directory still exist.
    TempDir dir;
    ReportWindow reports;
    TunnelPrograms programs{reports.Reports()};
};

// The client's arguments, up to the name of the password pipe.
std::vector<std::wstring> ExpectedArguments(const std::wstring& program, const std::wstring& host, int port,
                                            const std::wstring& user)
{
    // Fourteen entries with the program itself first. The pipe's name follows as the fifteenth and
    // differs from launch to launch, so WithoutPipeName checks and removes it before the
    // comparison.
    return {program, host, L"-N", L"-ssh", L"-2",    L"-P", std::to_wstring(port),
            L"-l",   user, L"-C", L"-D",   L"10060", L"-v", L"-pwfile"};
}

// The arguments without the last one, which must name a pipe of this launch:
// \\.\pipe\pelmar- and 32 hexadecimal digits.
std::vector<std::wstring> WithoutPipeName(std::vector<std::wstring> args)
{
    const std::wstring prefix = L"\\\\.\\pipe\\pelmar-";
    EXPECT_FALSE(args.empty());
    // The EXPECT above only records the failure, so this return is what keeps back() from being
    // called on an empty list.
    if (args.empty())
        return args;
    const std::wstring name = args.back();
    // With position 0, rfind can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << Utf8(name);
    EXPECT_EQ(name.size(), prefix.size() + 32) << Utf8(name);
    EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef", prefix.size()), std::wstring::npos) << Utf8(name);
    args.pop_back();
    return args;
}

// The password as the client reads it: one byte per character and a line end.
std::string PasswordLine(const std::wstring& password)
{
    std::string line;
    // Keeps the low byte of each character, so U+00FC becomes the byte FC. That is exact up to
    // U+00FF, the range beyond which the launcher answers NotLatin1.
    for (wchar_t c : password)
        line += static_cast<char>(static_cast<unsigned char>(c));
    return line + "\n";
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
    // The client takes its password from the pipe twice: the first read
    // gets it, the second finds the pipe gone.
    ClientScript("pwfile " + Utf8(dir / L"pw.bin") + "\npwfile " + Utf8(dir / L"again.bin") + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(std::wstring(c.host) + L" | " + c.user + L" | " + c.password));
        DeleteFileW((dir / L"pw.bin").c_str());
        DeleteFileW((dir / L"again.bin").c_str());
        std::wstring entry = std::wstring(L"label;") + c.host + L";rest;more";
        ++port;
        ASSERT_EQ(programs.StartTunnelPrograms(c.user, Stored(c.password).c_str(), entry.c_str(), port),
                  LaunchResult::Started);
        ASSERT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
        ASSERT_TRUE(WaitHandle(LauncherTestSeam::Handover(programs)));
        std::vector<Invocation> runs = ClientRuns();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(WithoutPipeName(runs.back().args), ExpectedArguments(Client(), c.host, port, c.user));
        EXPECT_EQ(runs.back().commandLine.find(L"\"" + Client() + L"\" "), 0u);
        EXPECT_EQ(ReadBytes(dir / L"pw.bin"), PasswordLine(c.password));
        EXPECT_EQ(ReadBytes(dir / L"again.bin"), "<none>");
        if (wcslen(c.password) >= 4) {
            EXPECT_EQ(runs.back().commandLine.find(c.password), std::wstring::npos);
        }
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
    // An empty host between two semicolons is still a host and starts the client, while fewer than
    // two semicolons give none. A host that begins with a dash is refused, because the client
    // would read it as an option.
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
        LaunchResult result = LaunchAndFinish(c.entry);
        if (c.starts) {
            ASSERT_EQ(result, LaunchResult::Started);
            ++expectedRuns;
            std::vector<Invocation> runs = ClientRuns();
            ASSERT_EQ(runs.size(), expectedRuns);
            // Fifteen also for the empty host: it must arrive as an empty argument in its own
            // place. If it were dropped, the options behind it would move up by one.
            ASSERT_EQ(runs.back().args.size(), 15u);
            EXPECT_EQ(runs.back().args[1], c.host);
        } else {
            EXPECT_EQ(result, LaunchResult::NoHost);
            // A refused entry must leave the number of runs where the earlier rows put it.
            EXPECT_EQ(ClientRuns().size(), expectedRuns);
        }
    }
}

TEST_F(Launcher, AnEntryWithoutHostStartsNeitherProgram)
{
    EXPECT_EQ(LaunchAndFinish(L"label;host"), LaunchResult::NoHost);
    EXPECT_FALSE(programs.Proxy().Launched());
    EXPECT_EQ(programs.LatestTunnelProcess(), nullptr);
    EXPECT_TRUE(ClientRuns().empty());
}

TEST_F(Launcher, PortIs443WhenTheSettingIsMissing)
{
    // The section names user, password and server but no port, so the 443 expected below can only
    // come from reading the settings. The values pass through ReadConnectSettings to cover the way
    // from the file to the command line.
    std::wstring ini = L"[setting]\r\nuser=bob\r\npwd=" + Stored(L"pw") + L"\r\ndefault_server=n;srv.example;x\r\n";
    ASSERT_TRUE(WriteBytes(dir / L"config.ini", Utf8(ini)));
    ConnectSettings settings;
    ReadConnectSettings(settings);
    ASSERT_EQ(programs.StartTunnelPrograms(settings.user, settings.storedPassword, settings.server, settings.port),
              LaunchResult::Started);
    ASSERT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
    std::vector<Invocation> runs = ClientRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(WithoutPipeName(runs[0].args), ExpectedArguments(Client(), L"srv.example", 443, L"bob"));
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
        LaunchResult expected;
    };
    const Case cases[] = {
        {"password does not decrypt", L"u", L"00112233", L"a;h;b", LaunchResult::NoPassword},
        {"password not hex", L"u", L"not a stored password", L"a;h;b", LaunchResult::NoPassword},
        {"user above U+00FF", L"\u7528\u6237", Stored(L"pw"), L"a;h;b", LaunchResult::NotLatin1},
        {"host above U+00FF", L"u", Stored(L"pw"), L"a;\u4e3b\u673a;b", LaunchResult::NotLatin1},
        {"user of 32 characters", longUser, Stored(L"pw"), L"a;h;b", LaunchResult::DoesNotFit},
        {"argument text over 255", L"u", Stored(L"pw"), L"a;" + longHost + L";b", LaunchResult::DoesNotFit},
        {"quoting pushes it over 255", L"u", Stored(L"pw"), L"a;" + std::wstring(110, L'"') + L";b",
         LaunchResult::DoesNotFit},
        {"host over 255", L"u", Stored(L"pw"), L"a;" + std::wstring(300, L'h') + L";b", LaunchResult::DoesNotFit},
        {"password with a line break", L"u", Stored(L"two\nlines"), L"a;h;b", LaunchResult::NotOneLine},
        {"password with a carriage return", L"u", Stored(L"pw\r"), L"a;h;b", LaunchResult::NotOneLine},
        {"password with Ctrl+Z", L"u", Stored(L"p\x1aw"), L"a;h;b", LaunchResult::NotOneLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(programs.StartTunnelPrograms(c.user.c_str(), c.stored.c_str(), c.entry.c_str(), 22), c.expected);
        EXPECT_EQ(programs.LatestTunnelProcess(), nullptr);
        EXPECT_FALSE(programs.Proxy().Launched());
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
    EXPECT_EQ(Start(), LaunchResult::DoesNotFit);
    EXPECT_FALSE(programs.Proxy().Launched());
    EXPECT_EQ(programs.LatestTunnelProcess(), nullptr);
}

TEST_F(Launcher, ChunksAreClassifiedByTheirKeyWords)
{
    using S = TunnelSignal;
    struct Case {
        const char* script;
        std::optional<TunnelSignal> last; // the last signal the monitor reported
    };
    // Key words are found inside other words and in exact case: "throughput" counts as a time-out,
    // "DENIED" as nothing. In the padded rows a word split between two reads is missed, so "gran"
    // and "ted" leave the earlier Denied standing, and text after a zero byte in a read is not
    // seen.
    const Case cases[] = {
        {"write Access granted\n", S::Granted},
        {"write denied, then granted\n", S::Granted},
        {"write granted\\r\\nbut denied\n", S::Granted},
        {"write Password denied\n", S::Denied},
        {"write denied after a timeout\n", S::Denied},
        {"write connection timed out\n", S::TimedOut},
        {"write throughput without shouting\n", S::TimedOut},
        {"write refused and out\n", S::TimedOut},
        {"write Connection refused\n", S::Refused},
        {"write The server's host key has changed since it was stored.\n", S::HostKeyChanged},
        {"write denied: The server's host key has changed\n", S::Denied},
        {"ewrite Connection refused on standard error\n", S::Refused},
        {"write Granted DENIED OUT Refused\n", std::nullopt},
        {"write nothing to see here\n", std::nullopt},
        // Chunks of exactly one read (1999 bytes) arrive as separate reads.
        {"pad 1999 granted\npad 1999 then denied\n", S::Denied},
        {"pad 1999 denied\npad 1999 gran\npadafter 1999 ted\n", S::Denied},
        {"pad 1999 refused\npad 1999 o\npadafter 1999 ut\n", S::Refused},
        {"pad 1999 denied\npad 1999 x\\0granted\n", S::Denied},
        {"pad 1999 denied\n", S::Denied},
        {"pad 1999 granted\n", S::Granted},
        // 1998 dots and "g" fill one read; "ranted" arrives in the next.
        {"pad 1999 refused\npad 2005 granted\n", S::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ClientScript(c.script);
        ASSERT_EQ(LaunchAndFinish(), LaunchResult::Started);
        // The signal is looked up under this launch's own number, so what earlier rows reported
        // cannot stand in for it.
        EXPECT_EQ(reports.LastSignal(programs.LatestLaunch()), c.last);
        EXPECT_TRUE(reports.EndedLast(programs.LatestLaunch())) << "the end is reported after the last word";
    }
}

TEST(ClassifyChunk, KeyWordsByPriority)
{
    struct Case {
        const char* chunk;
        bool found;
        TunnelSignal signal;
    };
    const Case cases[] = {
        {"Access granted", true, TunnelSignal::Granted},
        {"denied ... granted", true, TunnelSignal::Granted},
        {"denied timeout refused", true, TunnelSignal::Denied},
        {"about", true, TunnelSignal::TimedOut},
        {"refused", true, TunnelSignal::Refused},
        {"The server's host key has changed since it was stored", true, TunnelSignal::HostKeyChanged},
        {"The server's host key has changed; timed out", true, TunnelSignal::HostKeyChanged},
        {"the server's host key has changed", false, TunnelSignal::Granted},
        {"The passphrase does not open the private key", true, TunnelSignal::PassphraseWrong},
        {"The private key needs its passphrase and none was given", true, TunnelSignal::PassphraseNeeded},
        {"The private key: its format is no key (out of range)\r\nThe private key file cannot be used", true,
         TunnelSignal::KeyUnusable},
        {"The private key file cannot be used; denied", true, TunnelSignal::Denied},
        {"GRANTED Denied OUT", false, TunnelSignal::Granted},
        {"", false, TunnelSignal::Granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        TunnelSignal signal = TunnelSignal::Granted;
        ASSERT_EQ(ClassifyChunk(c.chunk, signal), c.found);
        if (c.found) {
            EXPECT_EQ(signal, c.signal);
        }
    }
}

TEST(HostKeyReport, OnlyPlinkexsLineInItsForm)
{
    const std::string hex = "30cb760ab2c6544a51987cd80758d08d841becccf2eabca20dd7144e4a2ec079";
    ReportedHostKey key;
    ASSERT_TRUE(ParseHostKeyReport("The server's host key is ssh-ed25519, SHA-256 digest " + hex, key));
    EXPECT_EQ(key.type, L"ssh-ed25519");
    EXPECT_EQ(FingerprintText(key.digest), L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk");
    ASSERT_TRUE(ParseHostKeyReport("The server's host key is ecdsa-sha2-nistp256, SHA-256 digest " + hex, key));
    EXPECT_EQ(key.type, L"ecdsa-sha2-nistp256");
    for (const std::string& line : {
             "plinkex: The server's host key is ssh-ed25519, SHA-256 digest " + hex,
             "The server's host key is , SHA-256 digest " + hex,
             "The server's host key is SSH ED, SHA-256 digest " + hex,
             "The server's host key is ssh-ed25519, SHA-256 digest " + hex + "0",
             "The server's host key is ssh-ed25519, SHA-256 digest " + hex.substr(1),
             "The server's host key is ssh-ed25519 " + hex,
             std::string("The server's host key has changed"),
         })
        EXPECT_FALSE(ParseHostKeyReport(line, key)) << line;
}

// The report comes in pieces, before the word that follows it: the word's
// message finds it in place.
TEST_F(Launcher, TheHostKeyReportIsThereBeforeTheWordAfterIt)
{
    ClientScript("write The server's host key is ssh-ed\n"
                 "pause 200\n"
                 "write 25519, SHA-256 digest 30cb760ab2c6544a51987cd80758d08d841becccf2eabca20dd7144e4a2ec079\\r\\n"
                 "The server's host key has changed since it was stored.\\r\\n\n");
    ASSERT_EQ(LaunchAndFinish(), LaunchResult::Started);
    EXPECT_EQ(reports.LastSignal(programs.LatestLaunch()), TunnelSignal::HostKeyChanged);
    ReportedHostKey key;
    ASSERT_TRUE(programs.LatestHostKey(key));
    EXPECT_EQ(key.type, L"ssh-ed25519");
    EXPECT_EQ(FingerprintText(key.digest), L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk");
    // The next launch has none until its client reports.
    ClientScript("write nothing\n");
    ASSERT_EQ(LaunchAndFinish(), LaunchResult::Started);
    EXPECT_FALSE(programs.LatestHostKey(key));
}

TEST_F(Launcher, MonitorRunsAsLongAsItsClient)
{
    ClientScript("write granted\nlive 300000\n");
    ASSERT_EQ(Start(), LaunchResult::Started);
    ASSERT_TRUE(WaitUntil([this] { return reports.LastSignal(programs.LatestLaunch()) == TunnelSignal::Granted; }));
    EXPECT_EQ(WaitForSingleObject(LauncherTestSeam::Monitor(programs), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(programs.LatestTunnelRunning());
    EXPECT_EQ(programs.TunnelProcessId()->load(), GetProcessId(programs.LatestTunnelProcess()));
    ASSERT_TRUE(programs.EndLatestTunnel());
    EXPECT_TRUE(WaitHandle(LauncherTestSeam::Monitor(programs)));
    EXPECT_FALSE(programs.LatestTunnelRunning());
}

TEST_F(Launcher, TheEndOfAClientsOutputComesWithItsExitCode)
{
    struct Case {
        const char* script;
        bool endedByUs; // ended by EndLatestTunnel while it lives
        DWORD code;
    };
    const Case cases[] = {
        {"write FATAL ERROR: Network error: Connection refused\nexit 1\n", false, 1},
        {"exit 0xC0000005\n", false, 0xC0000005}, // a crash before a word
        {"write granted\nlive forever\n", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ClientScript(c.script);
        ASSERT_EQ(Start(), LaunchResult::Started);
        if (c.endedByUs) {
            ASSERT_TRUE(WaitUntil([this] { return reports.LastSignal(programs.LatestLaunch()).has_value(); }));
            ASSERT_TRUE(programs.EndLatestTunnel());
        }
        ASSERT_TRUE(WaitHandle(LauncherTestSeam::Monitor(programs)));
        EXPECT_EQ(reports.ExitCode(programs.LatestLaunch()), c.code);
    }
}

TEST_F(Launcher, ASecondLaunchStartsANewClientAndNoSecondProxy)
{
    ClientScript("write granted\nlive 300000\n");
    ASSERT_EQ(Start(), LaunchResult::Started);
    WPARAM firstLaunch = programs.LatestLaunch();
    DWORD firstId = programs.TunnelProcessId()->load();
    HANDLE first = nullptr;
    // The second launch replaces the handle kept in programs. This copy is the test's own and lets
    // it check and end the first client later.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), programs.LatestTunnelProcess(), GetCurrentProcess(), &first, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(WaitUntil([this] { return ProxyRuns().size() == 1; }));
    // The first client has read its script before the second one's is written.
    ASSERT_TRUE(WaitUntil([&] { return reports.LastSignal(firstLaunch) == TunnelSignal::Granted; }));

    ClientScript("write denied\nlive 300000\n");
    ASSERT_EQ(Start(), LaunchResult::Started);
    EXPECT_NE(programs.LatestLaunch(), firstLaunch);
    EXPECT_NE(programs.TunnelProcessId()->load(), firstId);
    EXPECT_EQ(programs.TunnelProcessId()->load(), GetProcessId(programs.LatestTunnelProcess()));
    // The first client's last signal was Granted and stays so under its own number, so Denied can
    // only come from the second one.
    ASSERT_TRUE(WaitUntil([this] { return reports.LastSignal(programs.LatestLaunch()) == TunnelSignal::Denied; }));
    EXPECT_EQ(reports.LastSignal(firstLaunch), TunnelSignal::Granted) << "each launch reports under its own number";
    ASSERT_TRUE(WaitUntil([this] { return ClientRuns().size() == 2; }));

    // The replaced client is still running and is not the one ended now.
    EXPECT_TRUE(programs.EndLatestTunnel());
    EXPECT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
    // A wait of 0 that times out shows that the first client is still alive.
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // TearDown reaches only the latest client, so this one has to be ended here or it would live
    // out its five minutes.
    TerminateProcess(first, 0);
    WaitHandle(first);
    CloseHandle(first);

    EXPECT_EQ(ProxyRuns().size(), 1u);
    // The program and four pairs of option and value make nine. The fatal check keeps the indexes
    // below in range.
    ASSERT_EQ(ProxyRuns()[0].args.size(), 9u);
    EXPECT_EQ(ProxyRuns()[0].args[0], Proxy());
    EXPECT_EQ(ProxyRuns()[0].args[1], L"-c");
    EXPECT_EQ(ProxyRuns()[0].args[2], L"pconfig");
    // The mode of the settings (none written: global) and the channel's handle.
    EXPECT_EQ(ProxyRuns()[0].args[3], L"-m");
    EXPECT_EQ(ProxyRuns()[0].args[4], L"global");
    EXPECT_EQ(ProxyRuns()[0].args[5], L"-p");
    EXPECT_FALSE(ProxyRuns()[0].args[6].empty());
    EXPECT_EQ(ProxyRuns()[0].args[6].find_first_not_of(L"0123456789"), std::wstring::npos);
    // The handle of the direct traffic's pipe.
    EXPECT_EQ(ProxyRuns()[0].args[7], L"-t");
    EXPECT_FALSE(ProxyRuns()[0].args[8].empty());
    EXPECT_EQ(ProxyRuns()[0].args[8].find_first_not_of(L"0123456789"), std::wstring::npos);
    // Two equal numbers would mean that both options name one and the same pipe.
    EXPECT_NE(ProxyRuns()[0].args[8], ProxyRuns()[0].args[6]);
}

TEST_F(Launcher, TheProxysDirectTrafficIsSummedOverItsStarts)
{
    // Two records of the first proxy, then one of the proxy started again
    // after the first was ended: its counts add to the first's.
    ASSERT_TRUE(WriteScript(Proxy(), "record " + Utf8(dir / L"polipo.rec") +
                                         "\n"
                                         "traffic PTC1\\x01\\0\\0\\0\\x10\\0\\0\\0\\x20\\0\\0\\0\n"
                                         "traffic PTC1\\x02\\0\\0\\0\\x30\\0\\0\\0\\0\\x01\\0\\0\n"
                                         "live 300000\n"));
    ClientScript("live 300000\n");
    EXPECT_FALSE(programs.Proxy().Traffic().reported) << "before any proxy";
    ASSERT_EQ(Start(), LaunchResult::Started);
    ASSERT_TRUE(WaitUntil([&] { return programs.Proxy().Traffic().down == 0x100; }));
    EXPECT_TRUE(programs.Proxy().Traffic().reported);
    EXPECT_EQ(programs.Proxy().Traffic().up, 0x30u);
    EXPECT_FALSE(programs.LatestTraffic() && programs.LatestTraffic()->Snapshot().reported)
        << "the client's meter holds none of the proxy's counts";

    ASSERT_TRUE(WriteScript(Proxy(), "traffic PTC1\\x01\\0\\0\\0\\x05\\0\\0\\0\\x07\\0\\0\\0\n"
                                     "live 300000\n"));
    ASSERT_TRUE(programs.Proxy().End());
    ASSERT_TRUE(WaitHandle(programs.Proxy().Process()));
    EXPECT_EQ(programs.Proxy().Supervise(0), ProxyState::Running);
    ASSERT_TRUE(WaitUntil([&] { return programs.Proxy().Traffic().down == 0x107; }));
    EXPECT_EQ(programs.Proxy().Traffic().up, 0x35u);
    ASSERT_TRUE(programs.Proxy().End());
    WaitHandle(programs.Proxy().Process());
}

TEST_F(Launcher, AProxyThatFailedToStartIsNotTriedAgain)
{
    ASSERT_TRUE(DeleteFileW(Proxy().c_str()));
    ASSERT_EQ(LaunchAndFinish(), LaunchResult::Started);
    EXPECT_TRUE(programs.Proxy().Launched());
    EXPECT_EQ(programs.Proxy().Process(), nullptr);

    ASSERT_TRUE(PlaceStandin(Proxy()));
    ASSERT_EQ(LaunchAndFinish(), LaunchResult::Started);
    EXPECT_EQ(programs.Proxy().Process(), nullptr);
    EXPECT_TRUE(programs.Proxy().LaunchOnce((L"\"" + Proxy() + L"\" -c pconfig").c_str()));
    EXPECT_TRUE(ProxyRuns().empty());
    EXPECT_EQ(ClientRuns().size(), 2u);
}

TEST_F(Launcher, SupervisionStartsAGoneProxyAgainAndTellsATakenPort)
{
    struct Case {
        const char* script; // the proxy's
        bool endFirst;      // the test ends the first proxy itself
        ProxyState state;
        size_t runs;
    };
    const Case cases[] = {
        {"live 300000\n", false, ProxyState::Running, 1},
        {"live 300000\n", true, ProxyState::Running, 2},
        {"exit 2\n", false, ProxyState::PortTaken, 2},
        {"exit 1\n", false, ProxyState::NotRunning, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TearDown();
        ASSERT_TRUE(DeleteFileW((dir / L"polipo.rec").c_str()) || ProxyRuns().empty());
        TunnelPrograms fresh(reports.Reports());
        EXPECT_EQ(fresh.Proxy().Supervise(0), ProxyState::NotRunning) << "never launched: nothing to supervise";
        ASSERT_TRUE(WriteScript(Proxy(), "record " + Utf8(dir / L"polipo.rec") + "\n" + c.script));
        ClientScript("live 300000\n");
        ASSERT_EQ(fresh.StartTunnelPrograms(L"u", Stored(L"pw").c_str(), L"a;h;b", 22), LaunchResult::Started);
        ASSERT_TRUE(WaitUntil([this] { return ProxyRuns().size() == 1; }));
        if (c.endFirst) {
            ASSERT_TRUE(fresh.Proxy().End());
        }
        // A first proxy that has ended is started again; one that ends
        // during the settling time is judged as it is.
        if (c.endFirst || c.state != ProxyState::Running) {
            ASSERT_TRUE(WaitHandle(fresh.Proxy().Process()));
        }
        ULONGLONG began = GetTickCount64();
        ProxyState state = fresh.Proxy().Supervise(5000);
        printf("supervision: %llu ms\n", GetTickCount64() - began);
        EXPECT_EQ(state, c.state) << ProxyEnd(fresh);
        EXPECT_TRUE(WaitUntil([&] { return ProxyRuns().size() == c.runs; }));
        EXPECT_EQ(fresh.Proxy().Supervise(5000), c.state == ProxyState::Running ? ProxyState::Running : c.state)
            << "a second look changes nothing but a new start";
        if (fresh.Proxy().End())
            WaitHandle(fresh.Proxy().Process());
        if (fresh.EndLatestTunnel())
            WaitHandle(fresh.LatestTunnelProcess());
        if (LauncherTestSeam::Monitor(fresh))
            WaitHandle(LauncherTestSeam::Monitor(fresh));
    }
}

TEST_F(Launcher, AClientThatCannotStartStillStartsTheProxy)
{
    ClientScript("write granted\nlive 300000\n");
    ASSERT_EQ(Start(), LaunchResult::Started);
    EXPECT_EQ(programs.LatestLaunchError(), 0u);
    ASSERT_TRUE(programs.EndLatestTunnel());
    ASSERT_TRUE(WaitHandle(LauncherTestSeam::Monitor(programs)));

    ASSERT_TRUE(DeleteFileW(Client().c_str()));
    EXPECT_EQ(Start(), LaunchResult::ClientNotStarted);
    EXPECT_EQ(programs.LatestLaunchError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(programs.TunnelProcessId()->load(), 0u);
    EXPECT_EQ(programs.LatestTunnelProcess(), nullptr);
    EXPECT_EQ(LauncherTestSeam::Monitor(programs), nullptr);
    EXPECT_FALSE(programs.EndLatestTunnel());
    EXPECT_TRUE(WaitUntil([this] { return ProxyRuns().size() == 1; }));
}

TEST_F(Launcher, AClientFileHeldByAnotherProgramIsTriedOnceMore)
{
    struct Case {
        const char* what;
        DWORD heldMs; // how long the file is held open without sharing; 0: not at all
        LaunchResult result;
        DWORD error;
        DWORD firstStartError;
    };
    // In this order, so that each row also shows the previous launch's
    // errors are not carried over.
    const Case cases[] = {
        {"held for a moment", 50, LaunchResult::Started, 0, ERROR_SHARING_VIOLATION},
        {"not held", 0, LaunchResult::Started, 0, 0},
        {"held throughout", INFINITE, LaunchResult::ClientNotStarted, ERROR_SHARING_VIOLATION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientScript("write granted\n");
        size_t runs = ClientRuns().size();
        std::optional<HeldFile> held;
        if (c.heldMs != 0) {
            held.emplace(Client(), c.heldMs);
            ASSERT_TRUE(*held);
        }
        EXPECT_EQ(Start(), c.result);
        held.reset();
        EXPECT_EQ(programs.LatestLaunchError(), c.error);
        EXPECT_EQ(programs.LatestFirstStartError(), c.firstStartError);
        if (c.result == LaunchResult::Started) {
            ASSERT_TRUE(WaitHandle(LauncherTestSeam::Monitor(programs)));
            EXPECT_EQ(ClientRuns().size(), runs + 1);
        }
    }
}

TEST_F(Launcher, CommandLinesOverTheirBufferAreNotLaunched)
{
    std::wstring line = L"\"" + Client() + L"\" " + std::wstring(300, L'x');
    EXPECT_FALSE(LauncherTestSeam::LaunchTunnel(programs, line.c_str()));
    EXPECT_EQ(programs.LatestTunnelProcess(), nullptr);
    EXPECT_FALSE(programs.Proxy().LaunchOnce(line.c_str()));
    EXPECT_TRUE(programs.Proxy().Launched());
    EXPECT_TRUE(ClientRuns().empty());
}

TEST_F(Launcher, AProxyWhoseArgumentsDoNotFitIsNotStartedAtAll)
{
    // A base line that fits, with no room left for the mode and the handles:
    // no proxy with a part of its arguments, none at all.
    std::wstring base = L"\"" + Proxy() + L"\" -c ";
    base += std::wstring(CommandLineMax - 4 - base.size(), L'x');
    EXPECT_FALSE(programs.Proxy().LaunchOnce(base.c_str()));
    EXPECT_EQ(programs.Proxy().LastStart(), ProxyStart::DoesNotFit);
    EXPECT_TRUE(programs.Proxy().Launched());
    EXPECT_EQ(programs.Proxy().Process(), nullptr);
    DWORD left = 0;
    EXPECT_EQ(programs.Proxy().Supervise(0, left), ProxyState::NotRunning);
    EXPECT_EQ(programs.Proxy().LastStart(), ProxyStart::DoesNotFit) << "nor at a later look";
    EXPECT_FALSE(programs.Proxy().SendLine("lan on")) << "no channel";
    EXPECT_TRUE(ProxyRuns().empty());
}

TEST(ProxyStartCommandLine, TheWholeLineOrNone)
{
    struct Case {
        const char* what;
        std::wstring base;
        ProxyStartArguments arguments;
        std::wstring line; // "": does not fit
    };
    // " -m global -p 12 -t 34" is 22 characters.
    const std::wstring room(CommandLineMax - 22, L'x');
    const Case cases[] = {
        {"all three", L"p -c c", {L"bypass_cn", 12, 34}, L"p -c c -m bypass_cn -p 12 -t 34"},
        {"no channel", L"p -c c", {L"global", 0, 34}, L"p -c c -m global -t 34"},
        {"no traffic pipe", L"p -c c", {L"global", 12, 0}, L"p -c c -m global -p 12"},
        {"exactly the longest line", room, {L"global", 12, 34}, room + L" -m global -p 12 -t 34"},
        {"one character more", room + L"y", {L"global", 12, 34}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring line = L"left over";
        EXPECT_EQ(ProxyStartCommandLine(c.base, c.arguments, line), !c.line.empty());
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(Launcher, ThePasswordGoesOnlyToTheLaunchedClient)
{
    // Another process of the user that opens the pipe first gets nothing, and
    // the client still gets its password after it.
    ClientScript("pause 1500\npwfile " + Utf8(dir / L"pw.bin") + "\n");
    ASSERT_EQ(programs.StartTunnelPrograms(L"u", Stored(L"s3cret").c_str(), L"a;h;b", 22), LaunchResult::Started);
    std::vector<Invocation> runs;
    for (int i = 0; i < 100 && runs.empty(); ++i) {
        Sleep(50);
        runs = ClientRuns();
    }
    ASSERT_FALSE(runs.empty());
    const std::wstring pipe = runs.back().args.back();
    HANDLE intruder = CreateFileW(pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string stolen;
    if (intruder != INVALID_HANDLE_VALUE) {
        char buffer[64];
        DWORD got = 0;
        while (ReadFile(intruder, buffer, sizeof buffer, &got, nullptr) && got > 0)
            stolen.append(buffer, got);
        CloseHandle(intruder);
    }
    printf("an intruder %s the pipe and read %zu bytes\n",
           intruder != INVALID_HANDLE_VALUE ? "opened" : "could not open", stolen.size());
    EXPECT_EQ(stolen, "");
    ASSERT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
    ASSERT_TRUE(WaitHandle(LauncherTestSeam::Handover(programs)));
    EXPECT_EQ(ReadBytes(dir / L"pw.bin"), "s3cret\n");
}

// What plinkex reads from the pipe, parsed with plinkex's own reader.
struct ParsedHandover {
    plx_handover h{};
    explicit ParsedHandover(const std::string& bytes)
    {
        Source source{bytes, 0};
        ok = plx_handover_read(Next, &source, &h) == 1;
        consumed = source.at;
    }
    ~ParsedHandover() { plx_handover_free(&h); }
    static int Next(void* ctx)
    {
        auto* s = static_cast<Source*>(ctx);
        return s->at < s->bytes.size() ? static_cast<unsigned char>(s->bytes[s->at++]) : -1;
    }
    struct Source {
        const std::string& bytes;
        size_t at;
    };
    bool ok = false;
    size_t consumed = 0;
};

std::string Text(const char* value)
{
    return value ? value : "(none)";
}

TEST(Handover, APasswordAloneIsTheLinePuttyReadsAndAKeyLoginAFrame)
{
    auto request = [](const wchar_t* password) {
        auto r = std::make_unique<LaunchRequest>();
        wchar_t stored[StoredPasswordCapacity] = L"";
        if (password)
            EXPECT_EQ(EncryptPassword(password, stored, StoredPasswordCapacity), PasswordResult::Ok);
        EXPECT_EQ(MakeLaunchRequest(L"u", stored, L"a;h;b", 22, *r), LaunchResult::Started);
        return r;
    };
    // The password alone: exactly today's line, which PuTTY's plink reads too.
    auto plain = request(L"p\u00e4ss word");
    SecretString bytes = HandoverBytes(*plain);
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), "p\xe4ss word\n");

    // Everything: the key, its passphrase, the agent off, pins, an accepted key.
    auto all = request(L"pw");
    SecretString passphrase("pass \xe5\xbc\xa0 phrase\n:.0:\n", 20);
    HostKeyDigest accepted{};
    accepted[0] = 0x50;
    KeyLogin login;
    login.useAgent = false;
    login.passphrase = &passphrase;
    login.pins = {L"SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E", L"SHA256:not-a-fingerprint"};
    login.acceptedKey = &accepted;
    DWORD error = 1;
    int badPins = -1;
    ASSERT_EQ(AddKeyLogin(login, *all, error, badPins), LaunchResult::Started);
    EXPECT_EQ(badPins, 1);
    all->keyFile = "C:\\Users\\\xe5\xbc\xa0\\id_ed25519"; // as AddKeyLogin writes an existing one
    SecretString frame = HandoverBytes(*all);
    ParsedHandover parsed(std::string(frame.data(), frame.size()));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.consumed, frame.size());
    EXPECT_EQ(Text(parsed.h.password), "pw");
    EXPECT_EQ(Text(parsed.h.key_file), all->keyFile);
    EXPECT_EQ(Text(parsed.h.passphrase), std::string(passphrase.data(), passphrase.size()));
    EXPECT_EQ(parsed.h.no_agent, 1);
    ASSERT_EQ(parsed.h.pin_count, 2u);
    EXPECT_EQ(Text(parsed.h.pins[0]), "SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E");
    EXPECT_EQ(Text(parsed.h.pins[1]), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << "matches no key";
    EXPECT_EQ(Text(parsed.h.accepted), "SHA256:UAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

    // A key alone, no stored password: no password record.
    auto keyOnly = request(nullptr);
    EXPECT_FALSE(keyOnly->hasPassword);
    keyOnly->keyFile = "k";
    frame = HandoverBytes(*keyOnly);
    ParsedHandover noPassword(std::string(frame.data(), frame.size()));
    ASSERT_TRUE(noPassword.ok);
    EXPECT_EQ(noPassword.h.password, nullptr);
    EXPECT_EQ(noPassword.h.no_agent, 0);
    EXPECT_EQ(noPassword.h.passphrase, nullptr);
}

TEST_F(Launcher, AKeyFileThatCannotBeReadLaunchesNothing)
{
    ASSERT_TRUE(WriteBytes(dir / L"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    CreateDirectoryW((dir / L"folder").c_str(), nullptr);
    struct Case {
        std::wstring path;
        LaunchResult expected;
    } cases[] = {
        {dir / L"id_ed25519", LaunchResult::Started},
        {dir / L"no-such-key", LaunchResult::KeyFileMissing},
        {dir / L"no-such-folder\\key", LaunchResult::KeyFileMissing},
        {dir / L"folder", LaunchResult::KeyFileUnreadable},
        {dir / L"lone\xd800surrogate", LaunchResult::KeyFileMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.path));
        LaunchRequest request;
        ASSERT_EQ(MakeLaunchRequest(L"u", L"", L"a;h;b", 22, request), LaunchResult::Started);
        KeyLogin login;
        login.keyFile = c.path;
        DWORD error = 0;
        int badPins = 0;
        EXPECT_EQ(AddKeyLogin(login, request, error, badPins), c.expected);
        EXPECT_EQ(error != 0, c.expected != LaunchResult::Started) << error;
        if (c.expected == LaunchResult::Started)
            EXPECT_EQ(request.keyFile, Utf8(c.path));
    }
}

TEST_F(Launcher, AKeyLoginReachesTheClientThroughThePipeOnly)
{
    ClientScript("pwfile " + Utf8(dir / L"frame.bin") + "\n");
    ASSERT_TRUE(WriteBytes(dir / L"key.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\n"));
    LaunchRequest request;
    ASSERT_EQ(MakeLaunchRequest(L"user", L"", L"a;127.0.0.1;b", 22, request), LaunchResult::Started);
    SecretString passphrase("my key's passphrase");
    KeyLogin login;
    login.keyFile = dir / L"key.ppk";
    login.passphrase = &passphrase;
    DWORD error = 0;
    int badPins = 0;
    ASSERT_EQ(AddKeyLogin(login, request, error, badPins), LaunchResult::Started);
    ASSERT_EQ(programs.StartTunnelPrograms(request), LaunchResult::Started);
    ASSERT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
    ASSERT_TRUE(WaitHandle(LauncherTestSeam::Handover(programs)));
    ParsedHandover parsed(ReadBytes(dir / L"frame.bin"));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(Text(parsed.h.key_file), Utf8(dir / L"key.ppk"));
    EXPECT_EQ(Text(parsed.h.passphrase), "my key's passphrase");
    EXPECT_EQ(parsed.h.password, nullptr);
    std::vector<Invocation> runs = ClientRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(WithoutPipeName(runs[0].args), ExpectedArguments(Client(), L"127.0.0.1", 22, L"user"));
    EXPECT_EQ(runs[0].commandLine.find(L"passphrase"), std::wstring::npos);
    EXPECT_EQ(runs[0].commandLine.find(L"key.ppk"), std::wstring::npos) << "the path goes through the pipe too";
}

TEST_F(Launcher, CompressionOffLeavesOutTheClientsC)
{
    for (bool compression : {true, false}) {
        SCOPED_TRACE(compression);
        LaunchRequest request;
        ASSERT_EQ(MakeLaunchRequest(L"user", Stored(L"pw").c_str(), L"a;127.0.0.1;b", 22, request),
                  LaunchResult::Started);
        EXPECT_TRUE(request.compression) << "on unless the caller says otherwise";
        request.compression = compression;
        ASSERT_EQ(programs.StartTunnelPrograms(request), LaunchResult::Started);
        ASSERT_TRUE(WaitHandle(programs.LatestTunnelProcess()));
        std::vector<std::wstring> expected = ExpectedArguments(Client(), L"127.0.0.1", 22, L"user");
        if (!compression)
            expected.erase(std::find(expected.begin(), expected.end(), L"-C"));
        std::vector<Invocation> runs = ClientRuns();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(WithoutPipeName(runs.back().args), expected);
    }
}

TEST_F(Launcher, TheClientsTrafficComesThroughItsOwnPipe)
{
    // Two records (magic, sequence, up, down), as plinkex writes them, and a
    // line of log text with a number in it, which counts for nothing.
    ClientScript("write Access granted 1234\n"
                 "traffic PTC1\\x01\\0\\0\\0\\x10\\0\\0\\0\\x20\\0\\0\\0\n"
                 "traffic PTC1\\x02\\0\\0\\0\\x30\\0\\0\\0\\0\\x01\\0\\0\n"
                 "live 2000\n");
    ASSERT_EQ(Start(), LaunchResult::Started);
    auto traffic = programs.LatestTraffic();
    ASSERT_TRUE(traffic);
    // Only the second record brings down to 0x100, so up is compared when both records have been
    // read.
    ASSERT_TRUE(WaitUntil([&] { return traffic->Snapshot().down == 0x100; }));
    EXPECT_EQ(traffic->Snapshot().up, 0x30u);
    EXPECT_FALSE(traffic->Snapshot().garbled);
    ASSERT_TRUE(programs.EndLatestTunnel());
    // The meter has a thread of its own that ends when the client's end of the pipe is gone. Ended
    // is asked only after that.
    ASSERT_TRUE(WaitHandle(traffic->Thread())) << "the meter ends with its client";
    EXPECT_TRUE(traffic->Ended());
    // The log text still reaches the monitor, so the traffic pipe takes nothing away from the
    // normal output.
    EXPECT_EQ(reports.LastSignal(programs.LatestLaunch()), TunnelSignal::Granted);
}

TEST_F(Launcher, ChildrenInheritOnlyWhatTheyNeed)
{
    // An inheritable pipe of the tray's: while the children run, its read end
    // sees the end of the pipe as soon as the tray closes its write end, so
    // no child holds a copy. Neither gets the tray's standard input.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    HANDLE oldInput = GetStdHandle(STD_INPUT_HANDLE);
    // Makes the write end the standard input as well, so a child could get it in either of two
    // ways: by general inheritance or as its own input.
    SetStdHandle(STD_INPUT_HANDLE, writeEnd);
    ClientScript("live 4000\n");
    ASSERT_TRUE(WriteScript(Proxy(), "record " + Utf8(dir / L"polipo.rec") + "\nlive 4000\n"));
    LaunchResult started = Start();
    // Put back before the assertion, so a failed launch does not leave the test process with this
    // pipe as its input.
    SetStdHandle(STD_INPUT_HANDLE, oldInput);
    ASSERT_EQ(started, LaunchResult::Started);
    // With the test's own write end closed, only a copy in a child could keep the pipe open.
    CloseHandle(writeEnd);
    DWORD available = 0;
    // PeekNamedPipe returns at once, where a read would hang if a child did hold the write end.
    BOOL open = PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
    DWORD error = GetLastError();
    EXPECT_FALSE(open) << "a child holds the tray's pipe";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    // The children live for four seconds. If the client had already ended, its copy would be gone
    // too and the broken pipe would prove nothing.
    EXPECT_TRUE(programs.LatestTunnelRunning()) << "checked while the children ran";
    CloseHandle(readEnd);
}

TEST_F(Launcher, HandleCountDoesNotGrowOverFiftyLaunches)
{
    ClientScript("write granted\n");
    auto cycle = [this] {
        ASSERT_EQ(LaunchAndFinish(), LaunchResult::Started);
        ASSERT_TRUE(WaitHandle(LauncherTestSeam::Handover(programs)));
        ASSERT_EQ(reports.LastSignal(programs.LatestLaunch()), TunnelSignal::Granted);
        reports.Forget();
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
