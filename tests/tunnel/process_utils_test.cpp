// process_utils_test.cpp: KillProcessByName, EndProcessesByName and
// IsProcessAlive against real processes in the test prefix's process list.
// The names used here are the tests' own, so no other program of the prefix
// is ever ended.
#include "process_utils.h"

#include "helpers.h"

#include <gtest/gtest.h>

namespace {

// A copy of the stand-in under a chosen name that runs until it is ended.
struct Sleeper {
    Sleeper(const std::wstring& folder, const std::wstring& name)
    {
        // The result is not checked, since the folder may already be there: some tests pass the
        // temporary folder itself.
        CreateDirectoryW(folder.c_str(), nullptr);
        std::wstring path = folder + L"\\" + name;
        // Each step runs only if the one before succeeded, so the script is in place before the
        // program starts. After a failure in the first two, process stays zeroed and the
        // destructor has nothing to end.
        ok = PlaceStandin(path) && WriteScript(path, "live 300000\n") && StartProgram(path, process);
    }
    ~Sleeper()
    {
        if (process.hProcess) {
            TerminateProcess(process.hProcess, 0);
            // Termination is only requested above, so the wait lets the process finish. Tests
            // declare their TempDir before the sleepers, which makes it outlive them.
            WaitHandle(process.hProcess);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
    // A zero timeout polls without blocking: a process handle is signaled once the process has
    // ended, so WAIT_TIMEOUT means it still runs.
    bool Running() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }

    bool ok = false;
    PROCESS_INFORMATION process{};
};

TEST(KillProcessByName, EndsOnlyTheFirstOfTwoSameNamedProcesses)
{
    TempDir dir;
    // Two folders, because one cannot hold two files of the same name.
    Sleeper one(dir / L"one", L"pelmar-twin.exe");
    Sleeper two(dir / L"two", L"pelmar-twin.exe");
    ASSERT_TRUE(one.ok && two.ok);

    EXPECT_TRUE(KillProcessByName(L"pelmar-twin.exe"));
    HANDLE both[] = {one.process.hProcess, two.process.hProcess};
    // Waits for whichever ends first: index 0 or 1 passes, while a timeout or a failed wait gives
    // a larger value.
    ASSERT_LT(WaitForMultipleObjects(2, both, FALSE, 60000), static_cast<DWORD>(WAIT_OBJECT_0 + 2));
    EXPECT_NE(one.Running(), two.Running()) << "exactly one of the two must have been ended";

    EXPECT_TRUE(KillProcessByName(L"pelmar-twin.exe"));
    ASSERT_TRUE(WaitHandle(one.process.hProcess));
    ASSERT_TRUE(WaitHandle(two.process.hProcess));
    // Starts at 1 so that a first read which stores nothing cannot pass for exit code 0.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(one.process.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(GetExitCodeProcess(two.process.hProcess, &code));
    EXPECT_EQ(code, 0u);
}

TEST(EndProcessesByName, EndsUpToTheGivenNumberEachGoneWhenItReturns)
{
    TempDir dir;
    Sleeper one(dir / L"one", L"pelmar-triplet.exe");
    Sleeper two(dir / L"two", L"pelmar-triplet.exe");
    Sleeper three(dir / L"three", L"pelmar-triplet.exe");
    ASSERT_TRUE(one.ok && two.ok && three.ok);
    auto running = [&] { return int(one.Running()) + int(two.Running()) + int(three.Running()); };

    EndProcessesByName(L"pelmar-triplet.exe", 2, 5000);
    // Counted without a wait in between: 3 - 2 = 1 holds only if both have ended by the time the
    // call returns.
    EXPECT_EQ(running(), 1) << "two ended, and gone from the list, when it returned";
    // More asked for than run: it ends the last and stops when none is left.
    EndProcessesByName(L"pelmar-triplet.exe", 5, 5000);
    EXPECT_EQ(running(), 0);
    EndProcessesByName(L"pelmar-triplet.exe", 3, 5000); // none at all
}

TEST(KillProcessByName, NamesCompareCaseSensitively)
{
    TempDir dir;
    Sleeper upper(dir.path(), L"Pelmar-Case.exe");
    ASSERT_TRUE(upper.ok);
    // True is also the answer when no name matches, so these three results prove little alone; the
    // Running check after them shows that nothing was ended.
    EXPECT_TRUE(KillProcessByName(L"pelmar-case.exe"));
    EXPECT_TRUE(KillProcessByName(L"Pelmar-Case"));
    EXPECT_TRUE(KillProcessByName(L"Pelmar-Case.exe "));
    EXPECT_TRUE(upper.Running());
    EXPECT_TRUE(KillProcessByName(L"Pelmar-Case.exe"));
    EXPECT_TRUE(WaitHandle(upper.process.hProcess));
}

TEST(KillProcessByName, ANameThatIsNotRunningIsNoFailure)
{
    EXPECT_TRUE(KillProcessByName(L"pelmar-not-running.exe"));
    EXPECT_TRUE(KillProcessByName(L""));
}

TEST(IsProcessAlive, TellsALiveProcessFromAnEndedOne)
{
    EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));

    TempDir dir;
    Sleeper sleeper(dir.path(), L"pelmar-alive.exe");
    ASSERT_TRUE(sleeper.ok);
    // Kept apart because process is cleared before the last check needs the id.
    DWORD id = sleeper.process.dwProcessId;
    EXPECT_TRUE(IsProcessAlive(id));

    TerminateProcess(sleeper.process.hProcess, 0);
    ASSERT_TRUE(WaitHandle(sleeper.process.hProcess));
    // An open handle keeps an ended process's object, and with it its id, in the system; both are
    // closed before asking about the id.
    CloseHandle(sleeper.process.hProcess);
    CloseHandle(sleeper.process.hThread);
    // Zeroed so the destructor does not close the same handles again.
    sleeper.process = PROCESS_INFORMATION{};
    EXPECT_FALSE(IsProcessAlive(id));
}

} // namespace
