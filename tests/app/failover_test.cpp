// failover_test.cpp: the names the user sees of a server, and the
// auto_failover setting. (The decisions: restore_plan_test; the probes
// themselves: tests/tunnel; the whole thing with three real servers:
// tests/integration/failover_e2e.py.)
#include "failover.h"

#include "settings.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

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

// auto_failover as the controller reads it for the restore plan, from a
// real config.ini in a temporary DataDirectory. (What the plan decides with
// it: restore_plan_test.)
class FailoverSetting : public ::testing::Test {
protected:
    void SetUp() override { wcscpy(DataDirectory, dir.path().c_str()); }

    void Config(const std::string& setting)
    {
        ASSERT_TRUE(WriteBytes(dir / L"config.ini", "[setting]\r\n" + setting + "[server_list]\r\n"));
    }

    TempDir dir;
};

TEST_F(FailoverSetting, MissingMeansOnOnlyZeroSwitchesItOff)
{
    Config("auto_failover=1\r\n");
    EXPECT_TRUE(AutoFailoverOn());
    Config("");
    EXPECT_TRUE(AutoFailoverOn());
    Config("auto_failover=0\r\n");
    EXPECT_FALSE(AutoFailoverOn());
}

} // namespace
