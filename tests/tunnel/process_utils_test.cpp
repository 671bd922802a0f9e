// process_utils_test.cpp: KillProcessByName, EndProcessesByName and
// IsProcessAlive against real processes in the test prefix's process list:
// copies of the stand-in, and a real polipo.exe (built beside the test) that
// listens on a port. The names used here are the tests' own, so no other
// program of the prefix is ever ended.
#include "process_utils.h"

#include "helpers.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

namespace {

ProgramOwner In(std::vector<std::wstring> folders, std::vector<int> ports = {})
{
    return ProgramOwner{std::move(folders), std::move(ports)};
}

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
    Sleeper one(dir / L"one", L"pelmar-twin.exe");
    Sleeper two(dir / L"two", L"pelmar-twin.exe");
    ASSERT_TRUE(one.ok && two.ok);

    const ProgramOwner owner = In({dir / L"one", dir / L"two"});
    EXPECT_TRUE(KillProcessByName(L"pelmar-twin.exe", owner));
    HANDLE both[] = {one.process.hProcess, two.process.hProcess};
    ASSERT_LT(WaitForMultipleObjects(2, both, FALSE, 60000), static_cast<DWORD>(WAIT_OBJECT_0 + 2));
    EXPECT_NE(one.Running(), two.Running()) << "exactly one of the two must have been ended";

    EXPECT_TRUE(KillProcessByName(L"pelmar-twin.exe", owner));
    ASSERT_TRUE(WaitHandle(one.process.hProcess));
    ASSERT_TRUE(WaitHandle(two.process.hProcess));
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

    const ProgramOwner owner = In({dir / L"one", dir / L"two", dir / L"three"});
    EndProcessesByName(L"pelmar-triplet.exe", 2, 5000, owner);
    EXPECT_EQ(running(), 1) << "two ended, and gone from the list, when it returned";
    // More asked for than run: it ends the last and stops when none is left.
    EndProcessesByName(L"pelmar-triplet.exe", 5, 5000, owner);
    EXPECT_EQ(running(), 0);
    EndProcessesByName(L"pelmar-triplet.exe", 3, 5000, owner); // none at all
}

TEST(KillProcessByName, NamesCompareCaseSensitively)
{
    TempDir dir;
    Sleeper upper(dir.path(), L"Pelmar-Case.exe");
    ASSERT_TRUE(upper.ok);
    const ProgramOwner owner = In({dir.path()});
    EXPECT_TRUE(KillProcessByName(L"pelmar-case.exe", owner));
    EXPECT_TRUE(KillProcessByName(L"Pelmar-Case", owner));
    EXPECT_TRUE(KillProcessByName(L"Pelmar-Case.exe ", owner));
    EXPECT_TRUE(upper.Running());
    EXPECT_TRUE(KillProcessByName(L"Pelmar-Case.exe", owner));
    EXPECT_TRUE(WaitHandle(upper.process.hProcess));
}

// Programs of one name in two folders, as the user may run another copy of
// a helper for something else: only the owner's folder is ended, however its
// name is spelled, and Pelmar's own owner (this program's folder, the start
// folder and its ports) ends neither.
TEST(EndProcessesByName, EndsOnlyThoseInTheOwnersFolder)
{
    TempDir dir;
    Sleeper ours(dir / L"ours", L"pelmar-left.exe");
    Sleeper other(dir / L"other", L"pelmar-left.exe");
    Sleeper another(dir / L"ours-too", L"pelmar-left.exe");
    ASSERT_TRUE(ours.ok && other.ok && another.ok);

    EndProcessesByName(L"pelmar-left.exe", 3, 5000, PelmarsPrograms());
    KillProcessByName(L"pelmar-left.exe");
    EXPECT_TRUE(ours.Running() && other.Running() && another.Running()) << "none is in Pelmar's folder";

    std::wstring spelled = dir / L"OURS\\";
    EndProcessesByName(L"pelmar-left.exe", 3, 5000, In({spelled}));
    EXPECT_TRUE(WaitHandle(ours.process.hProcess)) << "the owner's folder, spelled otherwise";
    EXPECT_TRUE(other.Running()) << "another folder's copy is not ours";
    EXPECT_TRUE(another.Running()) << "a folder whose name only begins with ours is another";
}

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    return a;
}

// A free port of the loopback address, as the system hands one out.
int FreePort()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(0);
    int size = sizeof a;
    int port = 0;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}

// Whether the system's table of TCP listeners names pid as the one on port.
bool TableNamesTheOwner(int port, DWORD pid)
{
    std::vector<BYTE> buffer(64 * 1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port && table->table[i].dwOwningPid == pid)
            return true;
    return false;
}

bool Listening(int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    bool ok = s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

// A real polipo.exe under a test's name, in a folder of its own, listening
// on a port: held by it, the port makes it the owner's wherever it lies.
TEST(KillProcessByName, EndsOneElsewhereThatHoldsAPortOfTheOwners)
{
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    wchar_t module[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    std::wstring bin(module, n);
    bin = bin.substr(0, bin.find_last_of(L'\\'));

    // Wine keeps every socket in its server, and its table names no owner
    // (process id 0) for any listener: there the port cannot be told.
    int probe = FreePort();
    SOCKET own = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(probe);
    bool listening = bind(own, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(own, 1) == 0;
    bool owners = listening && TableNamesTheOwner(probe, GetCurrentProcessId());
    closesocket(own);
    if (!owners) {
        WSACleanup();
        GTEST_SKIP() << "the system's table of listeners names no owners (Wine): the port case runs on Windows";
    }

    TempDir dir;
    std::wstring folder = dir / L"elsewhere";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring image = folder + L"\\pelmar-holder.exe";
    ASSERT_TRUE(CopyFileW((bin + L"\\polipo.exe").c_str(), image.c_str(), FALSE));
    int port = FreePort(), parent = FreePort();
    ASSERT_NE(port, 0);
    std::string config = "proxyAddress = 127.0.0.1\nproxyPort = " + std::to_string(port) +
                         "\nsocksParentProxy = 127.0.0.1:" + std::to_string(parent) + "\n";
    HANDLE file = CreateFileW((folder + L"\\pconfig").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, config.data(), static_cast<DWORD>(config.size()), &written, nullptr);
    CloseHandle(file);
    std::wstring line = L"\"" + image + L"\" -c pconfig";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION holder{};
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, folder.c_str(),
                               &startup, &holder));
    EXPECT_TRUE(WaitUntil([port] { return Listening(port); })) << "polipo.exe listens on " << port;

    EXPECT_TRUE(KillProcessByName(L"pelmar-holder.exe", In({dir / L"ours"})));
    EXPECT_EQ(WaitForSingleObject(holder.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "neither in the owner's folder nor on its ports";
    EXPECT_TRUE(KillProcessByName(L"pelmar-holder.exe", In({dir / L"ours"}, {port + 1, port})));
    EXPECT_TRUE(WaitHandle(holder.hProcess)) << "the holder of the owner's port " << port << " is ended";
    if (WaitForSingleObject(holder.hProcess, 0) == WAIT_TIMEOUT)
        TerminateProcess(holder.hProcess, 0);
    CloseHandle(holder.hProcess);
    CloseHandle(holder.hThread);
    WSACleanup();
}

TEST(KillProcessByName, ANameThatIsNotRunningIsNoFailure)
{
    EXPECT_TRUE(KillProcessByName(L"pelmar-not-running.exe"));
    EXPECT_TRUE(KillProcessByName(L""));
    EXPECT_TRUE(KillProcessByName(L"pelmar-not-running.exe", In({L"C:\\"}, {1})));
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
