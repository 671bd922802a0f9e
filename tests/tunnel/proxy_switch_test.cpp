// proxy_switch_test.cpp: the proxy switch on the test prefix's real registry
// and the pages it opens, seen through the recorder program registered as the
// prefix's browser. This test program has a Wine prefix of its own, so
// rewriting the prefix's Internet settings and associations touches no other
// test. WINEDLLOVERRIDES holds iexplore.exe=n when Wine starts (CMakeLists), so
// the recorder copied over iexplore.exe runs instead of Wine's browser stub.
#include "proxy_switch.h"

#include "globals.h"
#include "helpers.h"
#include "recorder_setup.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <vector>

namespace {

const wchar_t Key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Value {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

Value ReadValue(const wchar_t* name)
{
    Value value;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Key, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    BYTE data[512];
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &value.type, data, &size) == ERROR_SUCCESS) {
        value.present = true;
        value.bytes.assign(data, data + size);
    }
    RegCloseKey(key);
    return value;
}

void DeleteValue(const wchar_t* name)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Key, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name);
        RegCloseKey(key);
    }
}

std::vector<BYTE> Bytes(const void* data, size_t size)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

class ProxySwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        DeleteValue(L"ProxyServer");
        DeleteValue(L"ProxyEnable");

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

    std::wstring Log() const { return dir / L"opened.rec"; }
    std::vector<Invocation> Opened() const { return ReadInvocations(Log()); }

    TempDir dir;
};

TEST_F(ProxySwitch, WritesTheTwoValuesWithTheirTypesAndBytes)
{
    static const wchar_t server[] = L"127.0.0.1:8123";
    ASSERT_TRUE(SetProxyServer());
    Value value = ReadValue(L"ProxyServer");
    EXPECT_TRUE(value.present);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value.bytes, Bytes(server, sizeof server)); // with its terminating null

    for (int32_t v : {1, 0, 7, -1}) {
        ASSERT_TRUE(SetProxyEnable(v));
        value = ReadValue(L"ProxyEnable");
        EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
        DWORD expected = static_cast<DWORD>(v);
        EXPECT_EQ(value.bytes, Bytes(&expected, sizeof expected));
    }
    // Switching off leaves the server alone.
    EXPECT_EQ(ReadValue(L"ProxyServer").bytes, Bytes(server, sizeof server));
}

TEST_F(ProxySwitch, HomePageOpensWithTheAddressHandlerAfterSwitchingOn)
{
    OpenHomePage();
    ASSERT_TRUE(WaitUntil([this] { return !Opened().empty(); }));
    std::vector<Invocation> opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_GE(opened[0].args.size(), 2u);
    EXPECT_EQ(opened[0].args[1], L"http://127.0.0.1:9/home/");
    DWORD on = 1;
    EXPECT_EQ(ReadValue(L"ProxyEnable").bytes, Bytes(&on, sizeof on));
    EXPECT_TRUE(ReadValue(L"ProxyServer").present);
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
    DWORD on = 1;
    EXPECT_EQ(ReadValue(L"ProxyEnable").bytes, Bytes(&on, sizeof on));
}

TEST_F(ProxySwitch, AKeyThatCannotBeOpenedWritesNothingAndOpensNoPage)
{
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Key), ERROR_SUCCESS);
    EXPECT_FALSE(SetProxyServer());
    EXPECT_FALSE(SetProxyEnable(1));
    OpenHomePage();
    OpenStartPage();
    HKEY key;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, Key, 0, KEY_READ, &key), ERROR_SUCCESS)
        << "the writers must not create the key";

    // A page that is opened afterwards is recorded, so nothing was missed
    // because the recorder was slow: the earlier calls opened nothing.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
    OpenHomePage();
    ASSERT_TRUE(WaitUntil([this] { return !Opened().empty(); }));
    std::vector<Invocation> opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].args.back(), L"http://127.0.0.1:9/home/");
}

} // namespace
