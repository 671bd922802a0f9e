// proxy_channel_test.cpp: the HTTP proxy's channel with the real polipo.exe:
// the launcher starts it with the mode of the settings, hands it the rules
// file's path on the channel, and a changed mode reaches it there. What the
// running proxy decides is read off its PAC (GET /proxy.pac), which names
// the mode and holds the user's rules.
#include "launcher.h"

#include "helpers.h"
#include "settings.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <cwchar>
#include <string>

namespace {

// A loopback port that was free a moment ago.
int FreePort()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    closesocket(s);
    return ntohs(a.sin_port);
}

// The PAC's text, or "" while nothing answers.
std::string FetchPac(int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(s, request.data(), static_cast<int>(request.size()), 0);
        char buffer[65536];
        int n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    closesocket(s);
    size_t body = answer.find("\r\n\r\n");
    return answer.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? answer.substr(body + 4) : "";
}

class ProxyChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        wcsncpy(StartDirectory, dir.path().c_str(), PathCapacity - 1);
        // The settings in a folder whose name the system's code page may not
        // carry: the rules file's path goes on the channel as UTF-8.
        settings = dir / L"设置 Pelmar";
        ASSERT_TRUE(CreateDirectoryW(settings.c_str(), nullptr));
        wcsncpy(DataDirectory, settings.c_str(), PathCapacity - 1);
        ASSERT_TRUE(CopyFileW((ProgramDirectory() + L"\\polipo.exe").c_str(), (dir / L"polipo.exe").c_str(), FALSE));
        port = FreePort();
        ASSERT_TRUE(WriteBytes(dir / L"pconfig", "proxyAddress = \"127.0.0.1\"\nproxyPort = " + std::to_string(port) +
                                                     "\nsocksParentProxy = \"127.0.0.1:9\"\n"));
        ASSERT_TRUE(WriteBytes(settings + L"\\rules.txt", "direct example.org\nproxy 203.0.113.0/24\n"));
    }

    void TearDown() override
    {
        if (programs.Proxy().End())
            WaitHandle(programs.Proxy().Process());
        WSACleanup();
    }

    // The PAC once it holds what, within ten seconds; "" when it never did.
    std::string PacWith(const std::string& what)
    {
        std::string pac;
        WaitUntil([&] {
            pac = FetchPac(port);
            return pac.find(what) != std::string::npos;
        });
        return pac;
    }

    TempDir dir;
    std::wstring settings;
    int port = 0;
    ReportWindow reports;
    TunnelPrograms programs{reports.Reports()};
};

} // namespace

TEST_F(ProxyChannel, TheModeOfTheSettingsTheRulesAndAChangedModeReachTheRunningProxy)
{
    ASSERT_TRUE(WriteBytes(settings + L"\\config.ini", "[setting]\r\nproxy_mode=bypass_cn\r\n"));
    EXPECT_TRUE(programs.Proxy().SendMode(ProxyMode::Global)) << "no proxy runs: nothing to tell";
    std::wstring line = L"\"" + (dir / L"polipo.exe") + L"\" -c \"" + (dir / L"pconfig") + L"\"";
    ASSERT_TRUE(programs.Proxy().LaunchOnce(line.c_str()));

    std::string pac = PacWith("\"example.org\": 1");
    EXPECT_NE(pac.find("mode bypass_cn"), std::string::npos) << pac.substr(0, 200);
    EXPECT_NE(pac.find("[0xcb007100, 24, 0]"), std::string::npos) << "the rules file's network";

    EXPECT_TRUE(programs.Proxy().SendMode(ProxyMode::Global));
    ULONGLONG sent = GetTickCount64();
    pac = PacWith("mode global");
    ULONGLONG took = GetTickCount64() - sent;
    ASSERT_NE(pac.find("mode global"), std::string::npos);
    std::printf("the proxy served the changed mode %llu ms after it was sent\n", took);
    EXPECT_LT(took, 1000u);
    EXPECT_NE(pac.find("\"example.org\": 1"), std::string::npos) << "the rules stay";

    // A proxy started again (it ended) gets a new channel and the mode now in the settings.
    ASSERT_TRUE(WriteBytes(settings + L"\\config.ini", "[setting]\r\nproxy_mode=global\r\n"));
    ASSERT_TRUE(programs.Proxy().End());
    WaitHandle(programs.Proxy().Process());
    EXPECT_TRUE(programs.Proxy().SendMode(ProxyMode::BypassCn)) << "a gone proxy is no failure to report";
    DWORD left = 0;
    programs.Proxy().Supervise(0, left);
    pac = PacWith("mode global");
    ASSERT_NE(pac.find("mode global"), std::string::npos);
    EXPECT_TRUE(programs.Proxy().SendMode(ProxyMode::BypassCn));
    EXPECT_NE(PacWith("mode bypass_cn").find("mode bypass_cn"), std::string::npos);
}
