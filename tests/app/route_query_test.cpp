// The route query's two texts (app/route_query.h) as a table: what the user
// typed, as the host polipo is asked about (a web address cut to its host, a
// user name dropped, what no host holds refused), and polipo's answers of
// each kind as the dialog shows them, from the string table.
#include "globals.h"
#include "route_query.h"

#include <gtest/gtest.h>

// A port stays with the host (example.com:8080) and an IPv6 literal keeps its brackets. White
// space is dropped only at the ends: a space inside, as in "not a host", or a control character
// such as \r refuses the whole text instead of being cut out.
TEST(RouteQuery, WhatWasTypedBecomesTheHostAskedAbout)
{
    AppInstance = GetModuleHandleW(nullptr);
    struct {
        const wchar_t* typed;
        const wchar_t* host; // empty: refused
    } cases[] = {
        {L"www.baidu.com", L"www.baidu.com"},
        {L"  www.baidu.com\t", L"www.baidu.com"},
        {L"https://news.baidu.com/s?wd=x#top", L"news.baidu.com"},
        {L"http://user:pw@example.com:8080/path", L"example.com:8080"},
        {L"[2400:3200::1]:443", L"[2400:3200::1]:443"},
        {L"223.5.5.5", L"223.5.5.5"},
        {L"\x4F8B\x5B50.\x4E2D\x56FD", L"\x4F8B\x5B50.\x4E2D\x56FD"},
        {L"", L""},
        {L"   ", L""},
        {L"not a host", L""},
        {L"a\rroute 1 x", L""},
        {L"http:///path", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RouteQueryHost(c.typed), std::wstring(c.host)) << c.typed;
    // Plain letters only, so it is the length of 300 that gets this one refused.
    EXPECT_EQ(RouteQueryHost(std::wstring(300, L'a')), L"");
}

TEST(RouteQuery, EachKindOfAnswerReadsAsTheDialogShowsIt)
{
    AppInstance = GetModuleHandleW(nullptr);
    // Dates are shown from these strings, ending included, not from the bare date in the answer.
    // For abroad, a name shows the domestic table's and an address the CN table's.
    const std::wstring domestic = L"2026-08-02\xFF0C\x5185\x7F6E", cn = L"2026-06-17\xFF0C\x5185\x7F6E";
    struct {
        const char* answer;
        const wchar_t* shown;
    } cases[] = {
        {"route 3 direct bypass_cn www.ruled.test rule 2 ruled.test",
         L"www.ruled.test 在“绕过大陆”模式下直接连接。\r\n依据：规则文件 rules.txt 第 2 行：ruled.test"},
        {"route 3 direct bypass_cn news.baidu.com domestic baidu.com 2026-08-02",
         L"news.baidu.com 在“绕过大陆”模式下直接连接。\r\n依据：国内域名表的条目 baidu.com（表的日期 "
         L"2026-08-02，内置）"},
        {"route 3 direct bypass_cn 223.5.5.5 cn 223.0.0.0-223.15.255.255 2026-06-17",
         L"223.5.5.5 在“绕过大陆”模式下直接连接。\r\n依据：CN 地址段 223.0.0.0-223.15.255.255（表的日期 "
         L"2026-06-17，内置）"},
        {"route 3 tunnel bypass_cn www.google.com abroad 2026-08-02",
         L"www.google.com 在“绕过大陆”模式下经过 SSH 隧道。\r\n依据：不在规则、国内域名表和 CN 地址表中（表的日期 "
         L"2026-08-02，内置）"},
        {"route 3 tunnel bypass_cn 8.8.8.8 abroad 2026-06-17",
         L"8.8.8.8 在“绕过大陆”模式下经过 SSH 隧道。\r\n依据：不在规则、国内域名表和 CN 地址表中（表的日期 "
         L"2026-06-17，内置）"},
        {"route 3 tunnel global www.baidu.com global",
         L"www.baidu.com 在“全局代理”模式下经过 SSH 隧道。\r\n依据：全局代理模式：一律经过隧道"},
        {"route 3 direct bypass_cn intranet plain", L"intranet 在“绕过大陆”模式下直接连接。\r\n依据：不含点的本地名称"},
        {"route 3 direct bypass_cn 192.168.1.1 local",
         L"192.168.1.1 在“绕过大陆”模式下直接连接。\r\n依据：本机、局域网或链路本地地址"},
        {"route 3 invalid", L"“typed”不是有效的域名或地址"},
        {"route 3 direct bypass_cn x.test martian", L"“typed”不是有效的域名或地址"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RouteAnswerText(c.answer, L"typed", domestic, cn), std::wstring(c.shown)) << c.answer;
}
