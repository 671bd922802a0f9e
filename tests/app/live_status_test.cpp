// live_status_test.cpp: the byte counts of the tray's tooltip, as a table.
#include "live_status.h"

#include <gtest/gtest.h>

namespace {

TEST(LiveStatus, ByteCountsInTheTooltipsForm)
{
    const std::wstring units = L"B KB MB GB TB";
    const struct {
        uint64_t bytes;
        const wchar_t* shown;
    } cases[] = {
        {0, L"0 B"},
        {1023, L"1023 B"},
        {1024, L"1.0 KB"},
        {1536, L"1.5 KB"},
        {10 * 1024 - 1, L"9.9 KB"}, // rounded down, never more than it is
        {10 * 1024, L"10 KB"},
        {12 * 1024 + 900, L"12 KB"},
        {1024 * 1024 - 1, L"1023 KB"},
        {1258291, L"1.1 MB"}, // 1.19999 MB
        {1258292, L"1.2 MB"},
        {35ull * 1024 * 1024, L"35 MB"},
        {5ull * 1024 * 1024 * 1024, L"5.0 GB"},
        {3ull << 40, L"3.0 TB"},
        {5000ull << 40, L"5000 TB"}, // no unit above TB
        {UINT64_MAX, L"16777215 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatByteCount(c.bytes, units), c.shown) << c.bytes;
    EXPECT_EQ(FormatByteCount(2048, L"B"), L"2.0 ?") << "a unit list too short names no unit";
}

} // namespace
