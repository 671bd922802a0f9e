// proxy_switch_test.cpp: the proxy switch on the test prefix's real registry
// and the pages it opens, seen through the recorder program registered as the
// prefix's browser. This test program has a Wine prefix of its own, so
// rewriting the prefix's Internet settings and associations touches no other
// test. WINEDLLOVERRIDES holds iexplore.exe=n when Wine starts (CMakeLists), so
// the recorder copied over iexplore.exe runs instead of Wine's browser stub.
//
// The switch keeps no state in memory, so a crash is the same as forgetting:
// a test "crashes" by simply not switching off.
#include "proxy_switch.h"

#include "globals.h"
#include "helpers.h"
#include "recorder_setup.h"

#include <gtest/gtest.h>
#include <wininet.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t Key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t JournalKey[] = L"Software\\Pelmar\\SavedProxySettings";
const wchar_t* const Names[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
enum { Enable, Server, Override, AutoConfig };

struct Value {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> bytes;
    bool operator==(const Value& o) const { return present == o.present && type == o.type && bytes == o.bytes; }
};

std::vector<BYTE> Bytes(const void* data, size_t size)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

Value Raw(DWORD type, std::vector<BYTE> bytes)
{
    return Value{true, type, std::move(bytes)};
}

// A string value as Windows stores it: UTF-16 with its terminating null.
Value Text(const std::wstring& text, DWORD type = REG_SZ)
{
    return Raw(type, Bytes(text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
}

Value Number(DWORD number)
{
    return Raw(REG_DWORD, Bytes(&number, sizeof number));
}

const Value Absent;

std::string Show(const Value& v)
{
    if (!v.present)
        return "absent";
    std::string out = "type " + std::to_string(v.type) + ":";
    char hex[4];
    for (size_t i = 0; i < v.bytes.size() && i < 80; ++i) {
        snprintf(hex, sizeof hex, " %02x", v.bytes[i]);
        out += hex;
    }
    return out + (v.bytes.size() > 80 ? " ..." : "");
}

Value ReadValue(const wchar_t* name, const wchar_t* keyName = Key)
{
    Value value;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.bytes.resize(size);
        value.present = RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return value;
}

// RegSetValueExW adds the terminating null to a string whose count leaves
// it out when the character after the counted bytes is a null, as Windows
// does; the data is written from a copy followed by a character that is none,
// so a string without its null is stored as it is.
void WriteValue(const wchar_t* name, const Value& value)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    std::vector<BYTE> data = value.bytes;
    data.insert(data.end(), {0xFF, 0xFF});
    if (value.present)
        EXPECT_EQ(RegSetValueExW(key, name, 0, value.type, data.data(), static_cast<DWORD>(value.bytes.size())),
                  ERROR_SUCCESS);
    else
        RegDeleteValueW(key, name);
    RegCloseKey(key);
}

bool KeyExists(const wchar_t* name)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, name, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

struct Settings {
    Value values[4];
};

Settings ReadAll()
{
    Settings s;
    for (int i = 0; i < 4; ++i)
        s.values[i] = ReadValue(Names[i]);
    return s;
}

void WriteAll(const Settings& s)
{
    for (int i = 0; i < 4; ++i)
        WriteValue(Names[i], s.values[i]);
}

void ExpectSame(const Settings& now, const Settings& expected, const char* when)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(now.values[i], expected.values[i]) << when << ": " << Utf8(Names[i]) << " is " << Show(now.values[i])
                                                     << ", expected " << Show(expected.values[i]);
}

const Settings Corporate{
    {Number(1), Text(L"corp.example:3128"), Text(L"*.corp.example"), Text(L"http://corp.example/proxy.pac")}};

std::vector<SystemProxyChange> Changes;
void RecordChange(SystemProxyChange change)
{
    Changes.push_back(change);
}

class ProxySwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        WriteAll(Settings());
        RegDeleteKeyW(HKEY_CURRENT_USER, JournalKey);
        Changes.clear();
        SetSystemProxyChangeListener(RecordChange);

        wcsncpy(StartDirectory, dir.path().c_str(), PathCapacity - 1);
        ASSERT_TRUE(WriteBytes(dir / L"site.ini", "[site]\r\n"
                                                  "start_page_url=http://127.0.0.1:9/start?from=pelmar\r\n"
                                                  "home_page_url=http://127.0.0.1:9/home/\r\n"));
        ASSERT_TRUE(SetEnvironmentVariableW(L"PELMAR_RECORDER_LOG", Log().c_str()));
        static bool registered = false;
        if (!registered)
            registered = RegisterRecorder(ProgramDirectory() + L"\\pelmar-recorder.exe");
        ASSERT_TRUE(registered);
    }
    void TearDown() override { SetSystemProxyChangeListener(nullptr); }

    std::wstring Log() const { return dir / L"opened.rec"; }
    std::vector<Invocation> Opened() const { return ReadInvocations(Log()); }

    TempDir dir;
};

// What the user had, what ProxyOverride must hold while ours is on; every
// row must come back byte for byte.
struct Row {
    const char* what;
    Settings user;
    Value ourOverride;
};

TEST_F(ProxySwitch, SavesTheUsersValuesAndGivesThemBackExactly)
{
    const std::wstring longList(100000, L'x');
    const std::wstring locals = L"<local>;localhost;127.*;[::1]";
    const BYTE unterminated[] = {'1', 0};
    const BYTE binary[] = {1, 2, 3};
    const Row rows[] = {
        {"a company's proxy and script", Corporate, Text(L"*.corp.example;" + locals)},
        {"no values at all", Settings(), Text(locals)},
        {"the local entries already there, in other case and spacing",
         {{Number(0), Absent, Text(L" LOCALHOST ; <Local>;127.*;[::1];"), Absent}},
         Text(L" LOCALHOST ; <Local>;127.*;[::1];")},
        {"some local entries there, a trailing separator",
         {{Number(0), Text(L"corp:1"), Text(L"*.lan;localhost;"), Absent}},
         Text(L"*.lan;localhost;<local>;127.*;[::1]")},
        {"values of unexpected types, a string without its null",
         {{Raw(REG_SZ, Bytes(unterminated, sizeof unterminated)), Text(L"%PROXY%", REG_EXPAND_SZ),
           Raw(REG_BINARY, Bytes(binary, sizeof binary)), Number(5)}},
         Text(locals)},
        {"empty strings", {{Raw(REG_DWORD, {}), Text(L""), Text(L""), Text(L"")}}, Text(locals)},
        {"a very long override list",
         {{Number(1), Text(L"corp:1"), Text(longList), Absent}},
         Text(longList + L";" + locals)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteAll(row.user);
        ExpectSame(ReadAll(), row.user, "as the user left them");
        Changes.clear();
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        Settings ours{{Number(1), Text(L"127.0.0.1:8123"), row.ourOverride, Absent}};
        ExpectSame(ReadAll(), ours, "while on");
        EXPECT_TRUE(SystemProxyIsOurs());
        // Switching on again (a reconnection) keeps what was saved first.
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        ExpectSame(ReadAll(), ours, "on again");

        ASSERT_TRUE(SetProxyEnable(0));
        ExpectSame(ReadAll(), row.user, "after switching off");
        EXPECT_FALSE(SystemProxyIsOurs());
        EXPECT_FALSE(KeyExists(JournalKey)) << "the journal is removed";
        EXPECT_EQ(Changes,
                  (std::vector<SystemProxyChange>{SystemProxyChange::SwitchedOn, SystemProxyChange::SwitchedOn, SystemProxyChange::GivenBack}));
        // Nothing to give back a second time.
        ASSERT_TRUE(SetProxyEnable(0));
        ExpectSame(ReadAll(), row.user, "switched off twice");
    }
}

TEST_F(ProxySwitch, AValueChangedMeanwhileIsLeftAsItIs)
{
    WriteAll(Corporate);
    ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
    // The user picks another proxy and drops the override list while ours is on.
    WriteValue(L"ProxyServer", Text(L"user.example:8080"));
    WriteValue(L"ProxyOverride", Absent);
    ASSERT_TRUE(SetProxyEnable(0));
    Settings expected = Corporate;
    expected.values[Server] = Text(L"user.example:8080");
    expected.values[Override] = Absent;
    ExpectSame(ReadAll(), expected, "after switching off");
    EXPECT_FALSE(KeyExists(JournalKey));
}

// The user changes values while ours is on, then ours is switched on again
// (a restored tunnel, the website command, the dialog's box): the user's
// newest values come back at the end, whether it is a clean switch-off or the
// next start after a crash.
TEST_F(ProxySwitch, ASecondSwitchOnKeepsWhatTheUserChangedMeanwhile)
{
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "restored at the next start" : "switched off");
        WriteAll(Corporate);
        RegDeleteKeyW(HKEY_CURRENT_USER, JournalKey);
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        WriteValue(L"ProxyServer", Text(L"user.example:8080"));
        WriteValue(L"ProxyOverride", Text(L"*.new.example"));
        WriteValue(L"ProxyEnable", Number(0));
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        Settings ours{
            {Number(1), Text(L"127.0.0.1:8123"), Text(L"*.new.example;<local>;localhost;127.*;[::1]"), Absent}};
        ExpectSame(ReadAll(), ours, "on again");
        // A third time, with nothing changed, keeps the journal as it is.
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        if (crash)
            ASSERT_TRUE(GiveBackLeftoverSystemProxy());
        else
            ASSERT_TRUE(SetProxyEnable(0));
        Settings expected{
            {Number(0), Text(L"user.example:8080"), Text(L"*.new.example"), Corporate.values[AutoConfig]}};
        ExpectSame(ReadAll(), expected, "at the end");
        EXPECT_FALSE(KeyExists(JournalKey));
    }
}

// A journal that exists but cannot be read may hold the only copy of the
// user's values: it is left as it is and ours is not switched on.
TEST_F(ProxySwitch, AJournalThatCannotBeReadIsKeptAndNothingIsSwitched)
{
    WriteAll(Corporate);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, JournalKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Larger than the switch reads: the same as a value it cannot read.
    std::vector<BYTE> big(2u << 20, 0x5a);
    ASSERT_EQ(RegSetValueExW(key, L"Before ProxyServer", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
              ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"Complete", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one), ERROR_SUCCESS);
    RegCloseKey(key);

    EXPECT_FALSE(SetProxyServer());
    EXPECT_FALSE(SetProxyEnable(1));
    OpenHomePage();
    OpenStartPage();
    EXPECT_FALSE(SystemProxyIsOurs());
    EXPECT_FALSE(GiveBackLeftoverSystemProxy());
    EXPECT_FALSE(SetProxyEnable(0));
    ExpectSame(ReadAll(), Corporate, "after every writer was refused");
    EXPECT_EQ(ReadValue(L"Before ProxyServer", JournalKey), Raw(REG_BINARY, big)) << "the journal is untouched";
    EXPECT_EQ(ReadValue(L"Complete", JournalKey), Number(1));
    EXPECT_EQ(Changes, std::vector<SystemProxyChange>(6, SystemProxyChange::JournalUnreadable));
    Sleep(500);
    EXPECT_TRUE(Opened().empty()) << "no page is opened";
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, JournalKey), ERROR_SUCCESS);
}

// The per-connection options of the LAN connection, as InternetQueryOptionW
// tells them, and the DefaultConnectionSettings value, printed.
struct ConnectionOptions {
    DWORD flags = 0;
    std::wstring server, bypass, script;
};

std::wstring Owned(wchar_t* text)
{
    std::wstring copy = text ? text : L"(none)";
    if (text)
        GlobalFree(text);
    return copy;
}

ConnectionOptions QueryOptions(const char* when)
{
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof list;
    ConnectionOptions seen;
    EXPECT_TRUE(InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) << when;
    seen.flags = options[0].Value.dwValue;
    seen.server = Owned(options[1].Value.pszValue);
    seen.bypass = Owned(options[2].Value.pszValue);
    seen.script = Owned(options[3].Value.pszValue);
    Value blob = ReadValue(L"DefaultConnectionSettings",
                           L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections");
    printf("%s: flags 0x%lx, server %s, bypass %s, script %s; DefaultConnectionSettings %s\n", when, seen.flags,
           Utf8(seen.server).c_str(), Utf8(seen.bypass).c_str(), Utf8(seen.script).c_str(), Show(blob).c_str());
    return seen;
}

TEST_F(ProxySwitch, ThePerConnectionOptionsFollowOursAndComeBack)
{
    WriteAll(Corporate);
    ConnectionOptions user = QueryOptions("the user's");
    ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
    ConnectionOptions ours = QueryOptions("ours");
    EXPECT_TRUE(ours.flags & PROXY_TYPE_PROXY);
    EXPECT_FALSE(ours.flags & PROXY_TYPE_AUTO_PROXY_URL);
    EXPECT_EQ(ours.server, L"127.0.0.1:8123");
    ExpectSame(
        ReadAll(),
        Settings{{Number(1), Text(L"127.0.0.1:8123"), Text(L"*.corp.example;<local>;localhost;127.*;[::1]"), Absent}},
        "the values beside the options");
    ASSERT_TRUE(SetProxyEnable(0));
    ConnectionOptions back = QueryOptions("given back");
    EXPECT_EQ(back.flags, user.flags);
    EXPECT_EQ(back.server, user.server);
    EXPECT_EQ(back.bypass, user.bypass);
    EXPECT_EQ(back.script, user.script);
    ExpectSame(ReadAll(), Corporate, "the values after the options");
}

// The per-connection options that cannot be set (a setter that refuses, in
// place of InternetSetOptionW) while the values come back: the journal goes
// all the same, and the outcome says what happened rather than a failure.
bool RefuseOptions(void*, unsigned long)
{
    return false;
}

TEST_F(ProxySwitch, OptionsThatCannotBeSetLeaveTheValuesGivenBackAndSaySo)
{
    for (bool leftover : {false, true}) {
        WriteAll(Corporate);
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        Changes.clear();
        SetConnectionOptionsSetter(RefuseOptions);
        bool given = leftover ? GiveBackLeftoverSystemProxy() : SetProxyEnable(0);
        SetConnectionOptionsSetter(nullptr);
        EXPECT_TRUE(given) << (leftover ? "at the next start" : "switching off");
        ExpectSame(ReadAll(), Corporate, "the values, though the options could not follow");
        EXPECT_FALSE(KeyExists(JournalKey)) << "the journal goes once the values are back";
        EXPECT_EQ(Changes, std::vector<SystemProxyChange>{SystemProxyChange::GivenBackWithoutOptions});
    }
}

TEST_F(ProxySwitch, AJournalLeftByACrashIsRestoredAtTheNextStart)
{
    WriteAll(Corporate);
    ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
    // The run ends here without switching off; the next one starts.
    ASSERT_TRUE(KeyExists(JournalKey));
    Changes.clear();
    EXPECT_TRUE(GiveBackLeftoverSystemProxy());
    ExpectSame(ReadAll(), Corporate, "after the restore at start");
    EXPECT_FALSE(KeyExists(JournalKey));
    EXPECT_EQ(Changes, std::vector<SystemProxyChange>{SystemProxyChange::LeftoverGivenBack});
    EXPECT_FALSE(GiveBackLeftoverSystemProxy()) << "a clean start finds nothing";
    ExpectSame(ReadAll(), Corporate, "after a clean start");
}

TEST_F(ProxySwitch, AJournalCutShortIsDroppedAndChangesNothing)
{
    // A crash while the journal was being written: no "Complete" mark, and
    // none of our values were written yet.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, JournalKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    Value stale = Text(L"stale:1");
    RegSetValueExW(key, L"Before ProxyServer", 0, stale.type, stale.bytes.data(),
                   static_cast<DWORD>(stale.bytes.size()));
    RegCloseKey(key);
    WriteAll(Corporate);
    EXPECT_FALSE(SystemProxyIsOurs());
    EXPECT_FALSE(GiveBackLeftoverSystemProxy());
    ExpectSame(ReadAll(), Corporate, "after the start");
    EXPECT_FALSE(KeyExists(JournalKey));
}

TEST_F(ProxySwitch, HomePageOpensWithTheAddressHandlerAfterSwitchingOn)
{
    OpenHomePage();
    ASSERT_TRUE(WaitUntil([this] { return !Opened().empty(); }));
    std::vector<Invocation> opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_GE(opened[0].args.size(), 2u);
    EXPECT_EQ(opened[0].args[1], L"http://127.0.0.1:9/home/");
    EXPECT_EQ(ReadValue(L"ProxyEnable"), Number(1));
    EXPECT_EQ(ReadValue(L"ProxyServer"), Text(L"127.0.0.1:8123"));
    EXPECT_TRUE(SystemProxyIsOurs());
    EXPECT_TRUE(SetProxyEnable(0));
}

TEST_F(ProxySwitch, StartPageOpensInIexplore)
{
    OpenStartPage();
    ASSERT_TRUE(WaitUntil([this] { return !Opened().empty(); }));
    std::vector<Invocation> opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].args.size(), 2u);
    EXPECT_NE(opened[0].args[0].find(L"iexplore.exe"), std::wstring::npos) << Utf8(opened[0].args[0]);
    EXPECT_EQ(opened[0].args[1], L"http://127.0.0.1:9/start?from=pelmar");
    EXPECT_EQ(ReadValue(L"ProxyEnable"), Number(1));
    EXPECT_TRUE(SetProxyEnable(0));
}

TEST_F(ProxySwitch, AKeyThatCannotBeOpenedWritesNothingAndOpensNoPage)
{
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Key), ERROR_SUCCESS);
    EXPECT_FALSE(SetProxyServer() && SetProxyEnable(1));
    EXPECT_FALSE(KeyExists(JournalKey)) << "no journal without a change";
    OpenHomePage();
    OpenStartPage();
    EXPECT_FALSE(KeyExists(Key)) << "the switch must not create the key";
    EXPECT_EQ(Changes, std::vector<SystemProxyChange>(3, SystemProxyChange::Failed));

    // A page that is opened afterwards is recorded, so nothing was missed
    // because the recorder was slow: the earlier calls opened nothing.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
    OpenHomePage();
    ASSERT_TRUE(WaitUntil([this] { return !Opened().empty(); }));
    std::vector<Invocation> opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].args.back(), L"http://127.0.0.1:9/home/");
    EXPECT_TRUE(SetProxyEnable(0));
}

} // namespace
