// watchdog_test.cpp: the watchdog thread against real processes of the test
// prefix: it stays silent while the client it follows runs, reports once
// after its third miss and ends, and follows whichever client id it is
// handed at each check. The times printed are what was measured; the only
// bound checked is that one miss alone never makes a report.
#include "watchdog.h"

#include "helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

constexpr UINT ReportMessage = WM_APP + 7;

// A copy of the stand-in that runs until it is ended.
struct Client {
    explicit Client(const std::wstring& path)
    {
        ok = PlaceStandin(path) && WriteScript(path, "live 300000\n") && StartProgram(path, process);
    }
    ~Client()
    {
        End();
        if (process.hProcess) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
    void End()
    {
        if (process.hProcess && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.hProcess, 0);
            WaitHandle(process.hProcess);
        }
    }
    bool ok = false;
    PROCESS_INFORMATION process{};
};

class Watchdog : public ::testing::Test {
protected:
    // Starts a watchdog following latest.
    UniqueHandle Start()
    {
        UniqueHandle thread = StartTunnelWatchdog(latest, posted.Window(), ReportMessage, threadId);
        EXPECT_TRUE(thread);
        EXPECT_NE(threadId, 0u);
        return thread;
    }

    // The reports that came within limitMs (each one's wParam).
    std::vector<WPARAM> ReportsWithin(DWORD limitMs) { return posted.Take(ReportMessage, limitMs); }

    TempDir dir;
    PostedMessages posted;
    std::shared_ptr<std::atomic<DWORD>> latest = std::make_shared<std::atomic<DWORD>>(0);
    DWORD threadId = 0;
};

TEST_F(Watchdog, IsSilentWhileTheClientRunsAndReportsOnceAfterItsThirdMiss)
{
    Client client(dir / L"client.exe");
    ASSERT_TRUE(client.ok);
    latest->store(client.process.dwProcessId);
    UniqueHandle thread = Start();
    EXPECT_TRUE(ReportsWithin(7000).empty()) << "the client runs: three checks, no miss";
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still watching";

    client.End();
    ULONGLONG ended = GetTickCount64();
    std::vector<WPARAM> reports = ReportsWithin(60000);
    ULONGLONG took = GetTickCount64() - ended;
    printf("reported %llu ms after the client ended (three checks about 2.1 s apart)\n", took);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], static_cast<WPARAM>(threadId)) << "the report names its watchdog";
    EXPECT_GE(took, 3000u) << "one miss alone is no report";
    EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "it ends after reporting";
    EXPECT_TRUE(ReportsWithin(3000).empty()) << "one report only";
}

TEST_F(Watchdog, NoClientAtAllCountsAsAMissAtEachCheck)
{
    UniqueHandle thread = Start(); // the id is 0: the latest launch failed
    ULONGLONG began = GetTickCount64();
    std::vector<WPARAM> reports = ReportsWithin(60000);
    printf("reported %llu ms after the start with no client (three pauses of 1.5 s)\n", GetTickCount64() - began);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(Watchdog, FollowsTheLatestClientAndKeepsTheMissesOfTheOneBefore)
{
    // Misses while no client runs (a launch that failed), then a new client
    // that runs: no report while it lives.
    UniqueHandle thread = Start();
    Sleep(2000); // the first check, at 1.5 s, missed
    Client next(dir / L"next.exe");
    ASSERT_TRUE(next.ok);
    latest->store(next.process.dwProcessId);
    EXPECT_TRUE(ReportsWithin(7000).empty()) << "the new client runs";

    // The new client ends: the miss from before still counts, so the report
    // comes after two more checks.
    next.End();
    ULONGLONG ended = GetTickCount64();
    std::vector<WPARAM> reports = ReportsWithin(60000);
    printf("reported %llu ms after the second client ended (one miss counted before it)\n", GetTickCount64() - ended);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], static_cast<WPARAM>(threadId));
    EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

} // namespace
