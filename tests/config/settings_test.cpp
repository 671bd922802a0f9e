// Settings file tests: real profile functions on real files under Wine.
#include "settings.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The settings functions take no directory; they find their file through the global DataDirectory.
// A new fixture object is made for each test, so each starts with its own temporary directory and
// no config.ini until it writes one.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override { wcscpy(DataDirectory, dir.path().c_str()); }
    // Replaces the whole file, so keys of an earlier call are gone. A failed ASSERT here returns
    // from Write only; the calling test records the failure and runs on.
    void Write(const std::string& text) { ASSERT_TRUE(WriteBytes(dir / L"config.ini", text)); }

    TempDir dir;
};

TEST_F(SettingsFile, PathIsDataDirectoryPlusConfigIni)
{
    wchar_t path[PathCapacity];
    ASSERT_TRUE(SettingsFilePath(path));
    EXPECT_EQ(dir.path() + L"\\config.ini", path);
}

// Both sides of the length limit. When no path can be built, the readers must behave as for a
// missing file, giving the caller's default, and not open a file under a cut name.
TEST_F(SettingsFile, PathThatDoesNotFitIsRefusedAndReadsAsMissing)
{
    // The capacity is 256, so this is 246 + 11 = 257 characters, two more than the 255 that leave
    // room for the terminator.
    std::wstring longDir(PathCapacity - 10, L'a'); // + "\config.ini" is 11 more
    wcscpy(DataDirectory, longDir.c_str());
    wchar_t path[PathCapacity];
    EXPECT_FALSE(SettingsFilePath(path));
    EXPECT_STREQ(L"", path);
    // Filled beforehand, so that the empty result shows the reader clears the buffer even when it
    // has no file to read.
    wchar_t user[UserCapacity] = L"x";
    ReadSetting(L"user", user, UserCapacity);
    EXPECT_STREQ(L"", user);
    EXPECT_EQ(443, ReadSettingInt(L"server_port", 443));

    // 244 + 11 = 255 characters, and the terminator takes the last place.
    std::wstring fits(PathCapacity - 12, L'b'); // exactly 255 characters in all
    wcscpy(DataDirectory, fits.c_str());
    EXPECT_TRUE(SettingsFilePath(path));
    EXPECT_EQ(255u, wcslen(path));
}

TEST_F(SettingsFile, MissingFileGivesEveryDefault)
{
    ConnectSettings c;
    ReadConnectSettings(c);
    EXPECT_STREQ(L"", c.user);
    EXPECT_STREQ(L"", c.storedPassword);
    EXPECT_STREQ(L"", c.server);
    EXPECT_EQ(443, c.port);

    // The same missing server_port reads as 0 here and as 443 for a connection: each reader passes
    // its own default.
    DialogSettings d;
    ReadDialogSettings(d);
    EXPECT_EQ(0, d.port);
    EXPECT_EQ(0, d.autoConnect);
    EXPECT_EQ(0, d.autoOpenIe);
    EXPECT_EQ(1, d.autoReconnect) << "restoring a lost tunnel is on unless switched off";
    EXPECT_EQ(0, d.serverCount);
    EXPECT_TRUE(AutoReconnectOn());
}

// The value counts as a number: 00 is zero and switches it off, while 2 leaves it on. The dialog's
// reader must agree with AutoReconnectOn and gives 1 for every value that means on, so 2 arrives
// there as 1.
TEST_F(SettingsFile, AutoReconnectIsOffOnlyForZero)
{
    struct Case {
        const char* line;
        bool on;
    };
    const Case cases[] = {
        {"", true}, // missing
        {"auto_reconnect=0\r\n", false},
        {"auto_reconnect=1\r\n", true},
        {"auto_reconnect=\r\n", true}, // empty reads as the default
        {"auto_reconnect=2\r\n", true},
        {"auto_reconnect=00\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Write(std::string("[setting]\r\nuser=u\r\n") + c.line);
        EXPECT_EQ(c.on, AutoReconnectOn());
        DialogSettings d;
        ReadDialogSettings(d);
        EXPECT_EQ(c.on ? 1 : 0, d.autoReconnect);
    }
}

TEST_F(SettingsFile, AutoFailoverIsOffOnlyForZero)
{
    Write("[setting]\r\nauto_failover=1\r\n[server_list]\r\n");
    EXPECT_TRUE(AutoFailoverOn());
    Write("[setting]\r\n[server_list]\r\n");
    EXPECT_TRUE(AutoFailoverOn()) << "missing means on";
    Write("[setting]\r\nauto_failover=0\r\n[server_list]\r\n");
    EXPECT_FALSE(AutoFailoverOn());
}

// Numbers are clamped to 1..8 and the flag tells that this happened. Text that is not wholly a
// number gives 1 with the flag set, so "2x" is not read as 2 the way server_port would be. The
// twenty-digit value must end at 8 and not wrap round to some small or negative count. A missing
// or empty value is no error: it gives the default with the flag clear.
TEST_F(SettingsFile, SshConnectionsAreBroughtIntoTheirRange)
{
    struct Case {
        const char* line;
        int count;
        bool outOfRange;
    };
    const Case cases[] = {
        {"", SshConnectionsWhenMissing, false}, // missing
        {"ssh_connections=\r\n", SshConnectionsWhenMissing, false},
        {"ssh_connections=1\r\n", 1, false},
        {"ssh_connections=3\r\n", 3, false},
        {"ssh_connections=8\r\n", 8, false},
        {"ssh_connections=9\r\n", 8, true},
        {"ssh_connections=99999999999999999999\r\n", 8, true},
        {"ssh_connections=0\r\n", 1, true},
        {"ssh_connections=-2\r\n", 1, true},
        {"ssh_connections=four\r\n", 1, true},
        {"ssh_connections=2x\r\n", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Write(std::string("[setting]\r\nuser=u\r\n") + c.line);
        // Starts as the opposite of what is expected, so a call that leaves the flag untouched
        // fails in every row.
        bool outOfRange = !c.outOfRange;
        EXPECT_EQ(c.count, ReadSshConnections(&outOfRange));
        EXPECT_EQ(c.outOfRange, outOfRange);
    }
}

TEST_F(SettingsFile, CompressionIsOffOnlyForZero)
{
    const struct {
        const char* file;
        bool on;
    } cases[] = {
        {"[setting]\r\n[server_list]\r\n", true}, // missing: on, as the client always had it
        {"[setting]\r\ncompression=1\r\n", true},  {"[setting]\r\ncompression=2\r\n", true},
        {"[setting]\r\ncompression=0\r\n", false}, {"[setting]\r\ncompression=00\r\n", false},
    };
    for (const auto& c : cases) {
        Write(c.file);
        EXPECT_EQ(CompressionOn(), c.on) << c.file;
    }
}

// Section and key are found whatever their case. The quotes go but the space between them stays,
// and the semicolons belong to the value: they do not start a comment.
TEST_F(SettingsFile, NamesAreCaseInsensitiveAndOneQuotePairIsDropped)
{
    Write("[SETTING]\r\nUSER=\"alice smith\"\r\nDefault_Server=A;198.51.100.7;fast\r\n");
    ConnectSettings c;
    ReadConnectSettings(c);
    EXPECT_STREQ(L"alice smith", c.user);
    EXPECT_STREQ(L"A;198.51.100.7;fast", c.server);
}

// One key, two buffers: default_server keeps 255 characters for a connection but 63 for the
// dialog, and the user name keeps 31. Each is one less than its buffer, for the terminator, and
// the cut is not reported.
TEST_F(SettingsFile, OverlongValuesAreCutToCapacity)
{
    std::string user(40, 'u');
    std::string server(300, 's');
    Write("[setting]\r\nuser=" + user + "\r\ndefault_server=" + server + "\r\n");
    ConnectSettings c;
    ReadConnectSettings(c);
    EXPECT_EQ(std::wstring(31, L'u'), c.user);
    EXPECT_EQ(std::wstring(255, L's'), c.server);
    DialogSettings d;
    ReadDialogSettings(d);
    EXPECT_EQ(std::wstring(63, L's'), d.server);
}

// Leading digits count and the rest is ignored, so 12abc is 12. Text without leading digits gives
// 0, not the default: "abc" makes the connection's port 0, and 443 appears only when the key is
// absent (the nullptr row).
TEST_F(SettingsFile, IntegersFollowGetPrivateProfileInt)
{
    struct Case {
        const char* value;
        int connectPort;
        int dialogPort;
    };
    const Case cases[] = {
        {nullptr, 443, 0}, {"22", 22, 22}, {"12abc", 12, 12}, {"abc", 0, 0}, {"x12", 0, 0},
    };
    for (const Case& k : cases) {
        Write(k.value ? std::string("[setting]\r\nserver_port=") + k.value + "\r\n" : "[setting]\r\n");
        ConnectSettings c;
        ReadConnectSettings(c);
        DialogSettings d;
        ReadDialogSettings(d);
        EXPECT_EQ(k.connectPort, c.port) << (k.value ? k.value : "(missing)");
        EXPECT_EQ(k.dialogPort, d.port) << (k.value ? k.value : "(missing)");
    }
}

// Entries are read by number from server0 up, and the first missing number ends the list: without
// server2, server3 is not reached although the file holds it.
TEST_F(SettingsFile, ServerListStopsAtTheFirstGap)
{
    Write("[server_list]\r\nserver0=A;1.1.1.1;x\r\nserver1=B;2.2.2.2;y\r\nserver3=D;4.4.4.4;z\r\n");
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    ASSERT_EQ(2, ReadServerList(servers));
    EXPECT_STREQ(L"A;1.1.1.1;x", servers[0]);
    EXPECT_STREQ(L"B;2.2.2.2;y", servers[1]);
}

// Of 35 entries the first 30 are kept, server0 to server29, and the others are dropped without an
// error.
TEST_F(SettingsFile, ServerListStopsAtAnEmptyValueAndHoldsAtMostThirty)
{
    std::string text = "[server_list]\r\n";
    for (int i = 0; i < 35; ++i)
        text += "server" + std::to_string(i) + "=S" + std::to_string(i) + ";10.0.0." + std::to_string(i) + ";r\r\n";
    Write(text);
    DialogSettings d;
    ReadDialogSettings(d);
    ASSERT_EQ(30, d.serverCount);
    EXPECT_STREQ(L"S29;10.0.0.29;r", d.servers[29]);

    // An empty value ends the list like a missing one, so server2 is not read. The struct still
    // holds the 30 entries of the read before; the count must fall to 1, and only entries below it
    // are meaningful.
    Write("[server_list]\r\nserver0=A;1;x\r\nserver1=\r\nserver2=C;3;z\r\n");
    ReadDialogSettings(d);
    EXPECT_EQ(1, d.serverCount);
}

TEST_F(SettingsFile, SaveWritesTheSevenKeysInOrderAndCreatesTheFile)
{
    // The last three arguments are the flags auto_connect, auto_openie and auto_reconnect, in the
    // order of their keys. Port and password are passed as text and appear in the file as given.
    SaveSettings(L"bob", L"ABCDEF", L"A;1.2.3.4;x", L"0", 1, 0, 0);
    std::string text = ReadBytes(dir / L"config.ini");
    const char* keys[] = {"user=bob",        "pwd=ABCDEF",     "default_server=A;1.2.3.4;x",
                          "server_port=0",   "auto_connect=1", "auto_openie=0",
                          "auto_reconnect=0"};
    size_t at = text.find("[setting]");
    ASSERT_NE(std::string::npos, at) << text;
    for (const char* key : keys) {
        // Each search begins where the key before was found, which is what checks the order: were
        // pwd written ahead of user, the search from user onwards would not find it.
        size_t next = text.find(key, at);
        ASSERT_NE(std::string::npos, next) << key << " in " << text;
        at = next;
    }
    EXPECT_EQ(std::string::npos, text.find("server_list"));

    ConnectSettings c;
    ReadConnectSettings(c);
    EXPECT_STREQ(L"bob", c.user);
    // The key exists with the value 0, so the 443 for a missing key does not apply.
    EXPECT_EQ(0, c.port);
    EXPECT_EQ(1, ReadSettingInt(L"auto_connect", 0));
    EXPECT_FALSE(AutoReconnectOn());
    SaveSettings(L"bob", L"ABCDEF", L"A;1.2.3.4;x", L"0", 1, 0, 1);
    EXPECT_TRUE(AutoReconnectOn());
}

// Saving over an existing file changes only its own keys. A key it does not know and the server
// list, which SaveSettings is not given, must survive, or each save would lose them.
TEST_F(SettingsFile, SaveKeepsOtherKeysAndTheServerList)
{
    Write("[setting]\r\nuser=old\r\nextra=keep\r\n[server_list]\r\nserver0=A;1;x\r\n");
    SaveSettings(L"new", L"00", L"B;2;y", L"22", 0, 1, 1);
    wchar_t extra[16];
    ReadSetting(L"extra", extra, 16);
    EXPECT_STREQ(L"keep", extra);
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    EXPECT_EQ(1, ReadServerList(servers));
    wchar_t user[UserCapacity];
    ReadSetting(L"user", user, UserCapacity);
    EXPECT_STREQ(L"new", user);
}

// The comparison sees the value after the profile functions have dropped outer spaces and one pair
// of quotes, so those rows still match. A shorter or longer word, such as bypass or bypass_cn_x,
// falls back to Global.
TEST_F(SettingsFile, ProxyModeIsBypassCnOnlyForItsExactText)
{
    EXPECT_EQ(ProxyMode::Global, ReadProxyMode()) << "no file";
    struct {
        const char* line;
        ProxyMode mode;
    } cases[] = {
        {"", ProxyMode::Global},
        {"proxy_mode=\r\n", ProxyMode::Global},
        {"proxy_mode=global\r\n", ProxyMode::Global},
        {"proxy_mode=bypass_cn\r\n", ProxyMode::BypassCn},
        {"proxy_mode = bypass_cn \r\n", ProxyMode::BypassCn},
        {"proxy_mode=\"bypass_cn\"\r\n", ProxyMode::BypassCn},
        {"proxy_mode=bypass\r\n", ProxyMode::Global},
        {"proxy_mode=bypass_cn_x\r\n", ProxyMode::Global},
        {"proxy_mode=pac\r\n", ProxyMode::Global},
    };
    for (const auto& c : cases) {
        Write(std::string("[setting]\r\nuser=u\r\n") + c.line);
        EXPECT_EQ(c.mode, ReadProxyMode()) << c.line;
    }
    // From here the writer is tested: switching there and back must replace the value and leave
    // the user and the server list alone.
    Write("[setting]\r\nuser=u\r\n[server_list]\r\nserver0=a;b;c\r\n");
    WriteProxyMode(ProxyMode::BypassCn);
    EXPECT_EQ(ProxyMode::BypassCn, ReadProxyMode());
    WriteProxyMode(ProxyMode::Global);
    EXPECT_EQ(ProxyMode::Global, ReadProxyMode());
    wchar_t user[UserCapacity];
    ReadSetting(L"user", user, UserCapacity);
    EXPECT_STREQ(L"u", user);
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    EXPECT_EQ(1, ReadServerList(servers));
}

// ReadKeyFile fails only for a path too long to keep. Having no key file is a success with an
// empty path, so callers must look at the path as well as the result.
TEST_F(SettingsFile, KeyFileAndAgent)
{
    std::wstring path = L"x";
    EXPECT_TRUE(ReadKeyFile(path)) << "no file";
    EXPECT_EQ(L"", path);
    EXPECT_TRUE(UseAgentOn()) << "Pageant is asked unless switched off";
    // A UTF-8 file as Windows writes one (the profile functions read it).
    Write("\xef\xbb\xbf[setting]\r\nkey_file=C:\\Users\\\xe5\xbc\xa0\\.ssh\\id_ed25519\r\nuse_agent=0\r\n");
    // The byte order mark ahead of [setting] must not hide the section, and the three bytes E5 BC
    // A0 must arrive as the one character U+5F20, not as three.
    ASSERT_TRUE(ReadKeyFile(path));
    EXPECT_EQ(L"C:\\Users\\\x5f20\\.ssh\\id_ed25519", path);
    EXPECT_FALSE(UseAgentOn());
    SaveKeyFile(L"D:\\keys\\me.ppk");
    ASSERT_TRUE(ReadKeyFile(path));
    EXPECT_EQ(L"D:\\keys\\me.ppk", path);
    // The longest path kept, and one that may have been cut.
    std::string longest(KeyFileCapacity - 1, 'k');
    Write("[setting]\r\nkey_file=" + longest + "\r\n");
    ASSERT_TRUE(ReadKeyFile(path));
    EXPECT_EQ(KeyFileCapacity - 1, path.size());
    // Two characters over the limit. The path comes back empty and not cut, since a cut path would
    // name a different file.
    Write("[setting]\r\nkey_file=" + longest + "kk\r\n");
    EXPECT_FALSE(ReadKeyFile(path));
    EXPECT_EQ(L"", path);
    for (const char* line : {"use_agent=1\r\n", "use_agent=\r\n", "use_agent=2\r\n", ""}) {
        Write(std::string("[setting]\r\n") + line);
        EXPECT_TRUE(UseAgentOn()) << line;
    }
}

// A value may list several keys, parted by commas, spaces or tabs in any mix. Runs of separators
// and the trailing comma add no empty entries, so the second line gives exactly three. The host is
// matched without regard to case.
TEST_F(SettingsFile, PinnedHostKeysByHost)
{
    Write("[host_keys]\r\n"
          "ssh-a.example.net=SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E\r\n"
          "127.0.0.2= SHA256:one, SHA256:two\tSHA256:three ,\r\n"
          "empty=\r\n");
    EXPECT_EQ(PinnedHostKeys(L"SSH-A.example.net"),
              std::vector<std::wstring>{L"SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E"});
    EXPECT_EQ(PinnedHostKeys(L"127.0.0.2"), (std::vector<std::wstring>{L"SHA256:one", L"SHA256:two", L"SHA256:three"}));
    // A host with an empty value and a host not listed give the same empty result; a caller cannot
    // tell them apart.
    EXPECT_TRUE(PinnedHostKeys(L"empty").empty());
    EXPECT_TRUE(PinnedHostKeys(L"other.example").empty());
    EXPECT_TRUE(PinnedHostKeys(L"").empty());
}

TEST_F(SettingsFile, RulesFileIsBesideTheSettings)
{
    wchar_t path[PathCapacity];
    ASSERT_TRUE(RulesFilePath(path));
    EXPECT_EQ(dir.path() + L"\\rules.txt", path);
}

// Two semicolons are required, and what follows the second is ignored, further semicolons
// included. Nothing between them is still a success, with an empty host, so a caller that needs a
// host must check for that itself.
TEST(ServerEntry, HostIsStrictlyBetweenTheFirstTwoSemicolons)
{
    struct Case {
        const wchar_t* entry;
        bool ok;
        const wchar_t* host;
    };
    const Case cases[] = {
        {L"Server A;198.51.100.7;fast", true, L"198.51.100.7"},
        {L"A;h;b;c", true, L"h"},
        {L"A;;rest", true, L""},
        {L";h;", true, L"h"},
        {L"Server A;198.51.100.7", false, L""},
        {L"no semicolon", false, L""},
        {L"", false, L""},
    };
    for (const Case& k : cases) {
        // Filled with junk so that the refused rows show the buffer is cleared on failure, not
        // left as it was.
        wchar_t host[ServerCapacity] = L"junk";
        EXPECT_EQ(k.ok, ServerEntryHost(k.entry, host, ServerCapacity)) << k.entry;
        EXPECT_STREQ(k.host, host) << k.entry;
    }
}

// Eight places hold seven characters and the terminator. A host of eight is refused because cut to
// 1234567 it would be another host.
TEST(ServerEntry, HostThatDoesNotFitIsRefusedNotCut)
{
    wchar_t host[8];
    EXPECT_TRUE(ServerEntryHost(L"a;1234567;b", host, 8));
    EXPECT_STREQ(L"1234567", host);
    EXPECT_FALSE(ServerEntryHost(L"a;12345678;b", host, 8));
    EXPECT_STREQ(L"", host);
}

// The short form is the label, or the host when the label is empty. The long form adds the host in
// brackets; with no label it is the host alone, and with no usable host it is the whole entry
// unchanged, as "Only one;semicolon" shows.
TEST(ServerEntry, ItsLabelInEitherForm)
{
    struct Case {
        const wchar_t* entry;
        const wchar_t* shortForm; // the tooltip's
        const wchar_t* withHost;  // the balloons', About's and the log's
    };
    const Case cases[] = {
        {L"Tokyo;198.51.100.7;fast", L"Tokyo", L"Tokyo（198.51.100.7）"},
        {L";198.51.100.7;", L"198.51.100.7", L"198.51.100.7"},
        {L"NoHost", L"NoHost", L"NoHost"},
        {L"Only one;semicolon", L"Only one", L"Only one;semicolon"},
        {L"Label;;", L"Label", L"Label;;"},
        {L";;", L"", L";;"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServerLabel(c.entry, ServerLabelForm::Short), c.shortForm) << c.entry;
        wchar_t shown[64];
        ServerLabel(c.entry, ServerLabelForm::WithHost, shown, 64);
        EXPECT_STREQ(shown, c.withHost) << c.entry;
    }
    // A label is only shown, so unlike a host it is cut to fit: five characters and the
    // terminator.
    wchar_t tiny[6];
    ServerLabel(L"Tokyo;198.51.100.7;", ServerLabelForm::WithHost, tiny, 6);
    EXPECT_STREQ(tiny, L"Tokyo"); // cut, never past the buffer
}

// Only an unset APPDATA leads to the start directory; one that is too long is a failure with an
// empty result. The variable belongs to the whole process, and the test leaves it unset at its
// end.
TEST(DataDirectory, AppDataPlusPelmarOrTheStartDirectoryWhenUnset)
{
    TempDir start;
    wchar_t data[PathCapacity];
    SetEnvironmentVariableW(L"APPDATA", L"C:\\users\\someone\\AppData\\Roaming");
    ASSERT_TRUE(FindDataDirectory(start.path().c_str(), data));
    EXPECT_STREQ(L"C:\\users\\someone\\AppData\\Roaming\\Pelmar", data);

    // 3 + 250 characters and the 7 of "\Pelmar" make 260, over the 255 that fit.
    std::wstring tooLong = L"C:\\" + std::wstring(250, L'x'); // + "\Pelmar" does not fit
    SetEnvironmentVariableW(L"APPDATA", tooLong.c_str());
    EXPECT_FALSE(FindDataDirectory(start.path().c_str(), data));
    EXPECT_STREQ(L"", data);

    SetEnvironmentVariableW(L"APPDATA", nullptr);
    ASSERT_TRUE(FindDataDirectory(start.path().c_str(), data));
    EXPECT_EQ(start.path(), data);

    // The settings file then is the config.ini beside the program.
    wcscpy(DataDirectory, data);
    // No fixture here: the file goes into the start directory, and the global was set by hand to
    // the directory just found, so this checks the search and the reader together.
    ASSERT_TRUE(WriteBytes(start / L"config.ini", "[setting]\r\nuser=beside\r\n"));
    wchar_t user[UserCapacity];
    ReadSetting(L"user", user, UserCapacity);
    EXPECT_STREQ(L"beside", user);
}

} // namespace
