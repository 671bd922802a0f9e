// connection_test.cpp: the connection controller as the user sees it, with the
// real tray component whose Shell_NotifyIconW pointer is replaced by a recorder,
// so every icon, tooltip and balloon handed to the shell can be checked.
// Settings come from a real config.ini in a temporary DataDirectory; the
// registry writes of Disconnect go to the test prefix's real registry; the
// client is the stand-in program, launched for real. The test's window hands
// the timers and the reports of monitors, watchdogs and the network watch to
// the controller through Connection::HandleMessage, as the main window does. A lost tunnel is a stand-in client
// that ends; the stand-in HTTP proxy can end at once with the "port taken"
// code or be ended by the test. The end-to-end runs of Pelmar.exe (e2e_test.py) cover
// what the screen shows.
#include "cipher.h"
#include "connection.h"
#include "handover.h"
#include "proxy_switch.h"
#include "record.h"
#include "resource.h"
#include "settings.h"
#include "testdir.h"
#include "ui_globals.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct ShellCall {
    DWORD message;
    NOTIFYICONDATAW data;
};
std::vector<ShellCall> ShellCalls;

BOOL WINAPI RecordShellCall(DWORD message, PNOTIFYICONDATAW data)
{
    ShellCalls.push_back({message, *data});
    return TRUE;
}

BOOL WINAPI IgnoreShellCall(DWORD, PNOTIFYICONDATAW)
{
    return TRUE;
}

std::string Narrow(const std::wstring& text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring ResourceString(UINT id)
{
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, id, text, 256);
    return text;
}

HICON ResourceIcon(WORD id)
{
    return LoadTrayIcon(AppInstance, id);
}

// What the shell was told, in the order it was told.
struct Seen {
    std::vector<std::wstring> balloons;
    std::vector<HICON> icons;
    std::vector<std::wstring> tooltips;
};
Seen SeenSoFar()
{
    Seen seen;
    for (const ShellCall& call : ShellCalls) {
        if (call.message != NIM_MODIFY)
            continue;
        if (call.data.uFlags & NIF_INFO)
            seen.balloons.push_back(call.data.szInfo);
        if (call.data.uFlags & NIF_ICON)
            seen.icons.push_back(call.data.hIcon);
        if (call.data.uFlags & NIF_TIP)
            seen.tooltips.push_back(call.data.szTip);
    }
    return seen;
}

// The controller under test, and the commands its window was sent.
Connection* Current = nullptr;
std::vector<WPARAM> Commands;
// The grayed items of the last popup menu the tray showed.
std::set<UINT> GrayedItems;

// The test's main window: hands the controller its messages through the
// routing the client's main window uses, and notes commands instead of
// opening dialogs.
LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (Current && Current->HandleMessage(message, wParam, lParam, result))
        return result;
    switch (message) {
    case WM_COMMAND:
        Commands.push_back(LOWORD(wParam));
        return 0;
    case WM_INITMENUPOPUP: {
        // The tray's popup menu as the user would see it: note its grayed
        // items and close it again.
        HMENU popup = reinterpret_cast<HMENU>(wParam);
        GrayedItems.clear();
        for (int i = 0; i < GetMenuItemCount(popup); ++i)
            if (GetMenuState(popup, static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED)
                GrayedItems.insert(GetMenuItemID(popup, i));
        EndMenu();
        return 0;
    }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Whether the tray's popup menu, opened by a right click, shows the item grayed.
bool MenuItemGrayed(UINT command)
{
    GrayedItems.clear();
    Tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP);
    return GrayedItems.count(command) != 0;
}

// Dispatches this thread's messages until condition holds or limitMs passed.
template <typename Condition>
bool PumpUntil(Condition condition, DWORD limitMs)
{
    ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        if (condition())
            return true;
        if (GetTickCount64() >= end)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

DWORD ReadProxyEnable()
{
    DWORD value = 99, size = sizeof value;
    RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", L"ProxyEnable",
                 RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

void WriteProxyEnable(DWORD value)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// The ids of this process's threads.
std::set<DWORD> OwnThreads()
{
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ids.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

class ConnectionTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        // The tray object outlives the recorder's vector at exit: the icon
        // goes now, and nothing is recorded any more.
        Tray.RemoveIcon();
        TrayShellNotifyIcon = IgnoreShellCall;
        DestroyWindow(MainWindow);
    }

    static void SetUpTestSuite()
    {
        TrayShellNotifyIcon = RecordShellCall;
        AppInstance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = TestWindowProc;
        windowClass.hInstance = AppInstance;
        windowClass.lpszClassName = L"PelmarConnectionTest";
        RegisterClassExW(&windowClass);
        MainWindow = CreateWindowExW(0, L"PelmarConnectionTest", L"main", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                     AppInstance, nullptr);
        ASSERT_NE(MainWindow, nullptr);
        ASSERT_TRUE(Tray.Create(AppInstance, MainWindow, WM_TRAY_NOTIFY, L"Pelmar", ResourceIcon(IDI_APP),
                                IDR_TRAY_MENU, FALSE, nullptr, nullptr, 0, 10));
    }

    void SetUp() override
    {
        wcscpy(DataDirectory, dir.path().c_str());
        wcscpy(StartDirectory, dir.path().c_str());
        OpenBrowserOnConnect = 0;
        Tray.StopAnimation();
        Tray.ClearDisabledMenuItem();
        Fresh();
    }

    void TearDown() override
    {
        if (connection) {
            connection->OnDisconnectCommand();
            connection->EndChildPrograms();
        }
        Current = nullptr;
        connection.reset();
        Tray.StopAnimation();
        PumpUntil([] { return false; }, 0);
    }

    // A new controller, as at the start of a run; the shell calls so far are
    // forgotten.
    void Fresh(ConnectionTimings timings = ConnectionTimings())
    {
        if (connection) {
            // The programs of the replaced controller end first, so their
            // files can be replaced.
            connection->EndChildPrograms();
            for (HANDLE process :
                 {connection->Programs().LatestTunnelProcess(), connection->Programs().Proxy().Process()})
                if (process != nullptr)
                    WaitForSingleObject(process, 10000);
        }
        Current = nullptr;
        connection = std::make_unique<Connection>(Tray, MainWindow, timings);
        Current = connection.get();
        PumpUntil([] { return false; }, 0);
        Commands.clear();
        ShellCalls.clear();
    }

    // The state a key word of the latest launch leads to.
    void Signal(TunnelSignal signal)
    {
        connection->OnTunnelSignal(connection->Programs().LatestLaunch(), static_cast<LPARAM>(signal));
    }

    void WriteConfig(const std::string& text) { ASSERT_TRUE(WriteBytes(dir / L"config.ini", text)); }

    // Settings with this server entry and this password, stored.
    void WriteSettings(const std::string& serverEntry, const wchar_t* password = L"pw")
    {
        wchar_t stored[StoredPasswordCapacity];
        ASSERT_EQ(EncryptPassword(password, stored, StoredPasswordCapacity), PasswordResult::Ok);
        std::string storedBytes(stored, stored + wcslen(stored));
        WriteConfig("[setting]\r\nuser=alice\r\npwd=" + storedBytes + "\r\ndefault_server=" + serverEntry + "\r\n");
    }

    // The same, in a settings file of UTF-16 text with its byte order mark,
    // which can hold any host name.
    void WriteSettings(const std::wstring& serverEntry, const wchar_t* password)
    {
        wchar_t stored[StoredPasswordCapacity];
        ASSERT_EQ(EncryptPassword(password, stored, StoredPasswordCapacity), PasswordResult::Ok);
        std::wstring text = std::wstring(L"\uFEFF[setting]\r\nuser=alice\r\npwd=") + stored + L"\r\ndefault_server=" +
                            serverEntry + L"\r\n";
        std::string bytes;
        for (wchar_t c : text)
            bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        WriteConfig(bytes);
    }

    // Settings that launch the stand-in client with this script.
    void PlaceClient(const std::string& script)
    {
        std::wstring standin = ProgramDirectory() + L"\\pelmar-standin.exe";
        ASSERT_TRUE(CopyFileW(standin.c_str(), (dir / L"plinkex.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(standin.c_str(), (dir / L"polipo.exe").c_str(), FALSE));
        ASSERT_TRUE(WriteBytes(dir / L"plinkex.script", script));
        ASSERT_TRUE(WriteBytes(dir / L"polipo.script", "live 60000\n"));
        WriteSettings("a;127.0.0.1;b");
    }

    // The stand-in client's script for the launches from now on; each launch
    // is recorded, so launches can be counted.
    void SetClientScript(const std::string& script)
    {
        ASSERT_TRUE(WriteBytes(dir / L"plinkex.script", "record " + Narrow(dir / L"plinkex.record") + "\n" + script));
    }
    void SetProxyScript(const std::string& script)
    {
        ASSERT_TRUE(WriteBytes(dir / L"polipo.script", "record " + Narrow(dir / L"polipo.record") + "\n" + script));
    }
    size_t ClientLaunches() { return ReadInvocations(dir / L"plinkex.record").size(); }

    // The times (GetTickCount64) at which further recorded client launches
    // came, until there were count in all, pumping messages meanwhile.
    std::vector<ULONGLONG> LaunchTimes(size_t count, DWORD limitMs)
    {
        std::vector<ULONGLONG> times;
        size_t seen = ClientLaunches();
        PumpUntil(
            [&] {
                size_t now = ClientLaunches();
                for (; seen < now; ++seen)
                    times.push_back(GetTickCount64());
                return seen >= count;
            },
            limitMs);
        return times;
    }
    size_t ProxyLaunches() { return ReadInvocations(dir / L"polipo.record").size(); }

    // Connected with a recorded client that says "granted" and lives
    // clientMs; the shell calls so far are forgotten.
    void ConnectWithClientLiving(DWORD clientMs, const std::string& settings = "")
    {
        PlaceClient("");
        if (!settings.empty())
            WriteConfig(ReadBytes(dir / L"config.ini") + settings);
        SetClientScript("write Access granted\\r\\n\nlive " + std::to_string(clientMs) + "\n");
        SetProxyScript("live 60000\n");
        connection->Connect();
        ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
        ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 5000)) << "the proxy balloon";
        ShellCalls.clear();
    }

    // Settings whose server entry has no host: nothing is launched and the
    // attempt never hears a key word.
    void PlaceSilentAttempt() { WriteSettings("no host"); }

    // The number of lines of the log so far made from this string (up to its
    // first argument).
    size_t LogLines(UINT stringId)
    {
        std::wstring format = ResourceString(stringId);
        std::string prefix = Narrow(format.substr(0, format.find(L'%')));
        std::string log = ReadBytes(dir / L"pelmar.log");
        size_t count = 0;
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
            ++count;
        return count;
    }
    size_t OutcomeLines() { return LogLines(IDS_LOG_OUTCOME); }

    // The failure look of a failed or lost connection.
    void ExpectFailure(UINT balloonId)
    {
        Seen seen = SeenSoFar();
        ASSERT_EQ(seen.balloons.size(), 1u);
        EXPECT_EQ(seen.balloons[0], ResourceString(balloonId));
        ASSERT_FALSE(seen.icons.empty());
        EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_FAILED));
        EXPECT_TRUE(MenuItemGrayed(ID_CMD_DISCONNECT));
    }

    TempDir dir;
    std::unique_ptr<Connection> connection;
};

TEST_F(ConnectionTest, TickAfterGrantedShowsGreenIconProxyInfoAndStartsWatchdog)
{
    WriteConfig("[setting]\r\nauto_reconnect=0\r\n"); // a lost tunnel is shown, not restored
    Signal(TunnelSignal::Granted);
    connection->OnPollTimer();

    Seen seen = SeenSoFar();
    ASSERT_FALSE(seen.icons.empty());
    EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_CONNECTED));
    ASSERT_EQ(seen.tooltips.size(), 1u);
    // The tooltip also names the proxy mode (none written: the global one).
    EXPECT_EQ(seen.tooltips[0], ResourceString(IDS_PROXY_INFO) + L"\n代理模式：全局代理");
    ASSERT_EQ(seen.balloons.size(), 1u);
    EXPECT_EQ(seen.balloons[0], L"Socks:127.0.0.1:10060;Http:127.0.0.1:8123");
    for (const ShellCall& call : ShellCalls) {
        if (call.data.uFlags & NIF_INFO) {
            EXPECT_EQ(call.data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
            EXPECT_EQ(call.data.uTimeout, 3000u);
        }
    }

    // No client runs here, so the watchdog misses three times (about 6.3 s)
    // and reports; the tunnel is gone although the state still says
    // Connected: reported as lost, not as up.
    ShellCalls.clear();
    ASSERT_TRUE(PumpUntil([this] { return connection->State() != ConnectionState::Connected; }, 60000));
    EXPECT_EQ(connection->State(), ConnectionState::Stopped);
    ExpectFailure(IDS_NETWORK_ERROR);
}

TEST_F(ConnectionTest, AnAttemptWithoutAKeyWordTimesOutAtItsDeadline)
{
    // The controller's own deadline, not the tray's animation, ends the attempt.
    ConnectionTimings shortLimit;
    shortLimit.connectLimitMs = 1500;
    Fresh(shortLimit);
    PlaceSilentAttempt();
    connection->Connect();
    EXPECT_TRUE(MenuItemGrayed(ID_CMD_CONNECT));
    ShellCalls.clear();
    connection->OnPollTimer(); // before the deadline: nothing happens
    EXPECT_TRUE(SeenSoFar().balloons.empty());
    EXPECT_EQ(connection->State(), ConnectionState::Connecting);

    ULONGLONG began = GetTickCount64();
    ASSERT_TRUE(PumpUntil([this] { return connection->State() != ConnectionState::Connecting; }, 30000));
    ULONGLONG waited = GetTickCount64() - began;
    printf("timed out %llu ms after the first tick (limit 1500 ms, poll every 1000 ms)\n", waited);
    EXPECT_GE(waited + 50, 1000u) << "not before the deadline";
    EXPECT_EQ(connection->State(), ConnectionState::Stopped);
    ExpectFailure(IDS_NETWORK_ERROR);
}

TEST_F(ConnectionTest, EveryFailedAttemptEndsRedWithTheBalloonOfItsWordAndConnectAvailable)
{
    struct Case {
        TunnelSignal signal;
        ConnectionState state;
        UINT balloon;
    };
    const Case cases[] = {
        {TunnelSignal::Denied, ConnectionState::AccessDenied, IDS_AUTH_FAILED},
        {TunnelSignal::TimedOut, ConnectionState::TimedOut, IDS_TIMEOUT},
        {TunnelSignal::Refused, ConnectionState::Refused, IDS_REFUSED},
        {TunnelSignal::HostKeyChanged, ConnectionState::HostKeyChanged, IDS_HOST_KEY_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.signal));
        Fresh();
        PlaceSilentAttempt();
        connection->Connect(); // the first attempt of a run
        ShellCalls.clear();
        Signal(c.signal);
        connection->OnPollTimer();
        EXPECT_EQ(connection->State(), c.state);
        ExpectFailure(c.balloon); // red, the balloon, Connect available
        EXPECT_FALSE(MenuItemGrayed(ID_CMD_CONNECT));
    }
    // A Disconnect is the user's own doing: nothing to explain.
    Fresh();
    connection->OnDisconnectCommand();
    ShellCalls.clear();
    connection->OnPollTimer();
    EXPECT_TRUE(SeenSoFar().balloons.empty());
    EXPECT_EQ(connection->State(), ConnectionState::Stopped);
}

TEST_F(ConnectionTest, WatchdogReportShowsTheLastWordOfTheClient)
{
    enum class Before { Idle, Stopped, Denied, TimedOut, Refused, ConnectingWithoutClient };
    struct Case {
        Before before;
        UINT balloon; // 0: nothing shown
        ConnectionState after;
        bool outcomeLogged; // the report ends an attempt, so the log has its outcome
    };
    const Case cases[] = {
        {Before::Denied, IDS_AUTH_FAILED, ConnectionState::AccessDenied, false},
        {Before::TimedOut, IDS_TIMEOUT, ConnectionState::TimedOut, false},
        {Before::Refused, IDS_REFUSED, ConnectionState::Refused, false},
        {Before::Idle, IDS_NETWORK_ERROR, ConnectionState::Stopped, false},
        {Before::Stopped, 0, ConnectionState::Stopped, false},
        {Before::ConnectingWithoutClient, IDS_NETWORK_ERROR, ConnectionState::Stopped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        Fresh();
        Tray.ClearDisabledMenuItem();
        if (c.before == Before::Denied)
            Signal(TunnelSignal::Denied);
        else if (c.before == Before::TimedOut)
            Signal(TunnelSignal::TimedOut);
        else if (c.before == Before::Refused)
            Signal(TunnelSignal::Refused);
        else if (c.before == Before::Stopped)
            connection->OnDisconnectCommand();
        else if (c.before == Before::ConnectingWithoutClient) {
            PlaceSilentAttempt();
            connection->Connect();
            ASSERT_EQ(connection->State(), ConnectionState::Connecting);
        }
        size_t outcomes = OutcomeLines();
        ShellCalls.clear();
        connection->OnWatchdogReport(0);
        EXPECT_EQ(connection->State(), c.after);
        if (c.balloon != 0)
            ExpectFailure(c.balloon);
        else
            EXPECT_TRUE(ShellCalls.empty());
        EXPECT_EQ(OutcomeLines(), outcomes + (c.outcomeLogged ? 1 : 0));
    }
}

TEST_F(ConnectionTest, AClientThatCannotBeStartedIsNamedInTheLogWithTheSystemsReason)
{
    WriteSettings("a;127.0.0.1;b"); // no plinkex.exe in the program folder
    connection->Connect();
    EXPECT_EQ(connection->State(), ConnectionState::Connecting); // the time-out reports it
    wchar_t expected[256];
    swprintf(expected, 256, ResourceString(IDS_LOG_CLIENT_NOT_STARTED).c_str(), L"plinkex.exe",
             static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(ReadBytes(dir / L"pelmar.log").find(Narrow(expected)), std::string::npos) << Narrow(expected);
}

TEST_F(ConnectionTest, AChangedProxyModeIsWrittenLoggedAndNamedInTheTooltip)
{
    WriteConfig("[setting]\r\nuser=alice\r\n");
    connection->ChangeProxyMode(ProxyMode::BypassCn);
    EXPECT_EQ(ReadProxyMode(), ProxyMode::BypassCn);
    EXPECT_NE(ReadBytes(dir / L"config.ini").find("proxy_mode=bypass_cn"), std::string::npos);
    EXPECT_NE(ReadBytes(dir / L"config.ini").find("user=alice"), std::string::npos);
    EXPECT_EQ(LogLines(IDS_LOG_MODE_CHANGED), 1u);
    EXPECT_EQ(LogLines(IDS_LOG_MODE_NOT_SENT), 0u) << "no proxy runs: nothing to tell it";
    Seen seen = SeenSoFar();
    ASSERT_FALSE(seen.tooltips.empty());
    EXPECT_EQ(seen.tooltips.back(), ResourceString(IDS_APP_TITLE) + L"\n代理模式：绕过大陆");

    connection->ChangeProxyMode(ProxyMode::BypassCn); // the mode it has: nothing happens
    EXPECT_EQ(LogLines(IDS_LOG_MODE_CHANGED), 1u);
    connection->ChangeProxyMode(ProxyMode::Global);
    EXPECT_EQ(ReadProxyMode(), ProxyMode::Global);
    EXPECT_EQ(LogLines(IDS_LOG_MODE_CHANGED), 2u);
    EXPECT_EQ(SeenSoFar().tooltips.back(), ResourceString(IDS_APP_TITLE) + L"\n代理模式：全局代理");
}

TEST_F(ConnectionTest, SettingsTheClientCannotTakeAreNamedInTheLogWhileTheAttemptWaitsForItsTimeOut)
{
    struct Case {
        const char* what;
        std::wstring serverEntry;
        const wchar_t* password;
        UINT line;
    };
    const Case cases[] = {
        {"entry without a host", L"no host", L"pw", IDS_LOG_NO_HOST},
        {"host read as an option", L"a;-oProxyCommand=x;b", L"pw", IDS_LOG_NO_HOST},
        {"command line over its limit", L"a;" + std::wstring(200, L'h') + L";b", L"pw", IDS_LOG_TOO_LONG},
        {"host above U+00FF", L"a;\u4e3b\u673a;b", L"pw", IDS_LOG_NOT_LATIN1},
        {"password of two lines", L"a;127.0.0.1;b", L"two\nlines", IDS_LOG_NOT_ONE_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        WriteSettings(c.serverEntry, c.password);
        size_t before = LogLines(c.line);
        connection->Connect();
        EXPECT_EQ(connection->State(), ConnectionState::Connecting);
        EXPECT_EQ(LogLines(c.line), before + 1);
        EXPECT_EQ(connection->Programs().LatestTunnelProcess(), nullptr);
    }
}

TEST_F(ConnectionTest, AClientThatEndsWithoutAWordLeavesItsExitCodeInTheLog)
{
    PlaceClient("exit 0xC0000005\n");
    connection->Connect();
    wchar_t expected[256];
    swprintf(expected, 256, ResourceString(IDS_LOG_CLIENT_EXITED).c_str(), L"plinkex.exe", 0xC0000005ul, 0xC0000005ul);
    EXPECT_TRUE(
        PumpUntil([&] { return ReadBytes(dir / L"pelmar.log").find(Narrow(expected)) != std::string::npos; }, 10000))
        << Narrow(expected);
    EXPECT_EQ(connection->State(), ConnectionState::Connecting); // the time-out reports the attempt
}

TEST_F(ConnectionTest, AClientStartedOnlyAtItsSecondTryIsNamedInTheLog)
{
    PlaceClient("write Access granted\\r\\n\nlive 60000\n");
    // Held past the first try, which comes at once, and not up to the second,
    // a quarter of a second later.
    HeldFile held(dir / L"plinkex.exe", 200);
    ASSERT_TRUE(held);
    connection->Connect();
    wchar_t expected[256];
    swprintf(expected, 256, ResourceString(IDS_LOG_CLIENT_STARTED_AGAIN).c_str(), L"plinkex.exe",
             static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    wchar_t failed[256];
    swprintf(failed, 256, ResourceString(IDS_LOG_CLIENT_NOT_STARTED).c_str(), L"plinkex.exe",
             static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    std::string log = ReadBytes(dir / L"pelmar.log");
    EXPECT_NE(log.find(Narrow(expected)), std::string::npos) << Narrow(expected);
    EXPECT_EQ(log.find(Narrow(failed)), std::string::npos) << log;
    EXPECT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
}

TEST_F(ConnectionTest, WatchdogReportAfterAFreshConnectShowsNothingWhileLatestClientRuns)
{
    PlaceClient("write Access granted\\r\\n\nlive 60000\n");
    connection->Connect();
    ASSERT_TRUE(connection->Programs().LatestTunnelRunning());
    ShellCalls.clear();
    connection->OnWatchdogReport(0); // pending attempt: left to the poll timer
    EXPECT_EQ(connection->State(), ConnectionState::Connecting);
    ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
    ShellCalls.clear();
    connection->OnWatchdogReport(0); // an earlier watchdog's misses: the latest client is up
    EXPECT_EQ(connection->State(), ConnectionState::Connected);
    EXPECT_TRUE(ShellCalls.empty());
}

TEST_F(ConnectionTest, AReportOfAWatchdogStillRunningIsNotWaitedFor)
{
    std::set<DWORD> before = OwnThreads();
    Signal(TunnelSignal::Granted);
    connection->OnPollTimer(); // starts a watchdog
    DWORD watchdog = 0;
    for (DWORD id : OwnThreads())
        if (!before.count(id))
            watchdog = id;
    ASSERT_NE(watchdog, 0u);
    // A report naming a watchdog that is still counting its misses: the UI
    // thread gives it a moment and goes on.
    ULONGLONG began = GetTickCount64();
    connection->OnWatchdogReport(watchdog);
    ULONGLONG took = GetTickCount64() - began;
    printf("a report of a running watchdog returned after %llu ms\n", took);
    EXPECT_LT(took, 5000u);
}

TEST_F(ConnectionTest, ANewHttpProxysSettlingTimeIsNotWaitedFor)
{
    // The tick that finds "granted" shows green at once; the proxy's balloon
    // follows when the new proxy has run for its settling time, by a timer.
    ConnectionTimings longSettle;
    longSettle.proxySettleMs = 5000;
    Fresh(longSettle);
    PlaceClient("live 60000\n"); // says nothing: the word comes from the test
    connection->Connect();
    ASSERT_NE(connection->Programs().Proxy().Process(), nullptr);
    Signal(TunnelSignal::Granted);
    ShellCalls.clear();
    ULONGLONG began = GetTickCount64();
    connection->OnPollTimer();
    ULONGLONG took = GetTickCount64() - began;
    printf("the tick returned after %llu ms (settling time 5000 ms)\n", took);
    EXPECT_LT(took, 2500u) << "the UI thread did not wait for the proxy";
    Seen seen = SeenSoFar();
    ASSERT_FALSE(seen.icons.empty());
    EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_CONNECTED));
    EXPECT_TRUE(seen.balloons.empty()) << "the proxy is not judged yet";

    ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 30000));
    printf("the proxy balloon came %llu ms after the tick\n", GetTickCount64() - began);
    EXPECT_EQ(SeenSoFar().balloons, std::vector<std::wstring>{ResourceString(IDS_PROXY_INFO)});
    EXPECT_EQ(SeenSoFar().tooltips.back(), ResourceString(IDS_PROXY_INFO) + L"\n代理模式：全局代理");
}

TEST_F(ConnectionTest, MissingOrUnreadableCredentialsOpenTheSettingsDialog)
{
    const char* configs[] = {
        "[setting]\r\nuser=\r\npwd=00\r\ndefault_server=a;127.0.0.1;b\r\n",
        "[setting]\r\nuser=alice\r\npwd=\r\ndefault_server=a;127.0.0.1;b\r\n",
        "[setting]\r\nuser=alice\r\npwd=00\r\ndefault_server=\r\n",
        // A stored text that does not decrypt.
        "[setting]\r\nuser=alice\r\npwd=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
        "00112233445566778899AABBCCDDEEFF\r\ndefault_server=a;127.0.0.1;b\r\n",
    };
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        Fresh();
        WriteConfig(config);
        connection->Connect();
        EXPECT_EQ(connection->State(), ConnectionState::Stopped);
        EXPECT_TRUE(MenuItemGrayed(ID_CMD_CONNECT));
        ASSERT_TRUE(PumpUntil([] { return !Commands.empty(); }, 5000));
        EXPECT_EQ(Commands[0], static_cast<WPARAM>(ID_CMD_SETTINGS));
        EXPECT_EQ(connection->Programs().TunnelProcessId()->load(), 0u);
        EXPECT_TRUE(SeenSoFar().balloons.empty());
        Tray.StopAnimation();
    }
}

TEST_F(ConnectionTest, CommandsAreIgnoredWhileConnecting)
{
    PlaceSilentAttempt();
    connection->Connect();
    ShellCalls.clear();
    connection->OnConnectCommand();
    connection->OnDisconnectCommand();
    EXPECT_EQ(connection->State(), ConnectionState::Connecting);
    EXPECT_TRUE(ShellCalls.empty());
}

TEST_F(ConnectionTest, DisconnectGivesTheUsersProxyBackWhateverAutoOpenIeHolds)
{
    for (int32_t openBrowser : {1, 0, 2}) {
        SCOPED_TRACE(openBrowser);
        WriteProxyEnable(0);
        OpenBrowserOnConnect = openBrowser;
        Fresh();
        Signal(TunnelSignal::Granted);
        // Ours switched on by any path: a connection, the website command, the dialog's box.
        ASSERT_TRUE(SetProxyServer() && SetProxyEnable(1));
        ASSERT_EQ(ReadProxyEnable(), 1u);
        connection->OnDisconnectCommand();
        EXPECT_EQ(connection->State(), ConnectionState::Stopped);
        EXPECT_EQ(ReadProxyEnable(), 0u);
        EXPECT_FALSE(SystemProxyIsOurs());
        EXPECT_TRUE(MenuItemGrayed(ID_CMD_DISCONNECT));
        Seen seen = SeenSoFar();
        ASSERT_FALSE(seen.icons.empty());
        EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_APP));
        EXPECT_TRUE(seen.balloons.empty());
    }
    // A proxy the user switched on himself is not ours to switch off.
    WriteProxyEnable(1);
    Fresh();
    Signal(TunnelSignal::Granted);
    connection->OnDisconnectCommand();
    EXPECT_EQ(ReadProxyEnable(), 1u);
    WriteProxyEnable(0);
}

TEST_F(ConnectionTest, TheSystemProxyPointsAtOursOnlyWhileATunnelIsUpOrBeingRestored)
{
    // Not connected: the open-browser box switches nothing (its setting
    // takes effect at the next connection).
    WriteProxyEnable(0);
    connection->SwitchSystemProxy(true);
    EXPECT_EQ(ReadProxyEnable(), 0u);
    EXPECT_FALSE(SystemProxyIsOurs());

    // Connected: on and off at once.
    ConnectWithClientLiving(60000);
    connection->SwitchSystemProxy(true);
    EXPECT_EQ(ReadProxyEnable(), 1u);
    EXPECT_TRUE(SystemProxyIsOurs());
    connection->SwitchSystemProxy(false);
    EXPECT_EQ(ReadProxyEnable(), 0u);
    EXPECT_FALSE(SystemProxyIsOurs());

    // A lost tunnel that will not be restored gives the user's settings back.
    Fresh();
    ConnectWithClientLiving(3000, "auto_reconnect=0\r\n");
    connection->SwitchSystemProxy(true);
    ASSERT_TRUE(SystemProxyIsOurs());
    ASSERT_TRUE(PumpUntil([this] { return connection->State() != ConnectionState::Connected; }, 30000));
    EXPECT_EQ(ReadProxyEnable(), 0u);
    EXPECT_FALSE(SystemProxyIsOurs());

    // While a restore runs the proxy stays ours; a restore that stops (the
    // server says "denied") gives the user's settings back.
    Fresh();
    ConnectWithClientLiving(3000);
    connection->SwitchSystemProxy(true);
    ASSERT_TRUE(SystemProxyIsOurs());
    SetClientScript("write Access denied\r\n\n");
    ASSERT_TRUE(PumpUntil([this] { return connection->Restoring(); }, 30000));
    EXPECT_TRUE(SystemProxyIsOurs()) << "being restored";
    connection->SwitchSystemProxy(true); // the box while restoring: still on
    EXPECT_EQ(ReadProxyEnable(), 1u);
    ASSERT_TRUE(PumpUntil([this] { return !connection->Restoring(); }, 30000));
    EXPECT_EQ(connection->State(), ConnectionState::AccessDenied);
    EXPECT_EQ(ReadProxyEnable(), 0u);
    EXPECT_FALSE(SystemProxyIsOurs());
}

TEST_F(ConnectionTest, ConnectStartsTheClientWhoseGrantedMakesTheNextTickGreen)
{
    PlaceClient("write Access granted\\r\\n\nlive 20000\n");
    connection->Connect();
    ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
    ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 5000)) << "the next poll tick";
    Seen seen = SeenSoFar();
    ASSERT_FALSE(seen.icons.empty());
    EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_CONNECTED));
    EXPECT_EQ(seen.balloons.back(), ResourceString(IDS_PROXY_INFO));
    EXPECT_TRUE(MenuItemGrayed(ID_CMD_CONNECT)) << "Connect stays grayed while connected";
}

TEST_F(ConnectionTest, ALostTunnelIsRestoredWithoutTheUser)
{
    ConnectWithClientLiving(3000);
    ASSERT_EQ(ClientLaunches(), 1u);
    SetClientScript("write Access granted\\r\\n\nlive 60000\n");

    // The client ends: the restore starts with its balloon and animation,
    // Connect grayed, and the next attempt connects again.
    ASSERT_TRUE(PumpUntil([this] { return connection->Restoring(); }, 30000));
    ULONGLONG lost = GetTickCount64();
    EXPECT_EQ(SeenSoFar().balloons, std::vector<std::wstring>{ResourceString(IDS_RECONNECTING)});
    EXPECT_TRUE(MenuItemGrayed(ID_CMD_CONNECT));
    EXPECT_EQ(connection->State(), ConnectionState::Connecting);
    ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
    ASSERT_TRUE(PumpUntil([] { return SeenSoFar().balloons.size() == 2; }, 5000));
    printf("restored %llu ms after the loss was noticed (first pause 1000 ms)\n", GetTickCount64() - lost);
    Seen seen = SeenSoFar();
    EXPECT_EQ(seen.balloons.back(), ResourceString(IDS_PROXY_INFO));
    EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_CONNECTED));
    EXPECT_FALSE(connection->Restoring());
    EXPECT_EQ(ClientLaunches(), 2u);
    EXPECT_TRUE(MenuItemGrayed(ID_CMD_CONNECT)) << "Connect stays grayed while connected";
}

TEST_F(ConnectionTest, ARestoreStopsOrGoesOnByTheWordOfItsAttempts)
{
    struct Case {
        const char* attempt; // the script of every attempt of the restore
        UINT stopsWith;      // 0: the restore goes on
    };
    const Case cases[] = {
        {"write Access denied\\r\\n\n", IDS_AUTH_FAILED},
        {"write The server's host key has changed since it was stored.\\r\\n\n", IDS_HOST_KEY_CHANGED},
        {"write Network error: Connection refused\\r\\n\n", 0},
        {"write Network error: Connection timed out\\r\\n\n", 0},
        {"exit 1\n", 0}, // ends without a word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempt);
        Fresh();
        DeleteFileW((dir / L"plinkex.record").c_str());
        ConnectWithClientLiving(3000);
        SetClientScript(c.attempt);
        ASSERT_TRUE(PumpUntil([this] { return connection->Restoring(); }, 30000));
        if (c.stopsWith != 0) {
            ASSERT_TRUE(PumpUntil([this] { return !connection->Restoring(); }, 30000));
            Seen seen = SeenSoFar();
            ASSERT_EQ(seen.balloons.size(), 2u);
            EXPECT_EQ(seen.balloons[0], ResourceString(IDS_RECONNECTING));
            EXPECT_EQ(seen.balloons[1], ResourceString(c.stopsWith));
            EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_FAILED));
            EXPECT_TRUE(MenuItemGrayed(ID_CMD_DISCONNECT)) << "Connect is available";
            PumpUntil([] { return false; }, 4000);
            EXPECT_EQ(ClientLaunches(), 2u) << "no attempt after the stop";
            continue;
        }
        // Attempts follow with growing pauses (1 s, 2 s, 4 s, ...): the
        // second and third restoring attempts come at least their pause
        // after the one before.
        std::vector<ULONGLONG> times = LaunchTimes(4, 60000);
        ASSERT_EQ(times.size(), 3u) << "three attempts of the restore";
        printf("attempts of the restore %llu ms and %llu ms apart (pauses 2000 ms and 4000 ms)\n", times[1] - times[0],
               times[2] - times[1]);
        EXPECT_GE(times[1] - times[0] + 100, 2000u);
        EXPECT_GE(times[2] - times[1] + 100, 4000u);
        EXPECT_TRUE(connection->Restoring());
        EXPECT_FALSE(MenuItemGrayed(ID_CMD_DISCONNECT)) << "Disconnect is available while restoring";
        // Disconnect ends the restore: no further attempt.
        connection->OnDisconnectCommand();
        EXPECT_FALSE(connection->Restoring());
        EXPECT_EQ(connection->State(), ConnectionState::Stopped);
        size_t launches = ClientLaunches();
        PumpUntil([] { return false; }, 6000);
        EXPECT_EQ(ClientLaunches(), launches);
        EXPECT_EQ(SeenSoFar().icons.back(), ResourceIcon(IDI_APP));
    }
}

// The hand-overs the stand-in clients read from their pipes, oldest first, as
// plinkex reads them.
struct HandedOver {
    bool framed = false;
    std::string password, keyFile, passphrase, accepted;
    bool hasPassphrase = false;
};
std::vector<HandedOver> ReadHandovers(const std::wstring& path)
{
    struct Source {
        std::string bytes;
        size_t at = 0;
        static int Next(void* ctx)
        {
            auto* s = static_cast<Source*>(ctx);
            return s->at < s->bytes.size() ? static_cast<unsigned char>(s->bytes[s->at++]) : -1;
        }
    } source{ReadBytes(path)};
    std::vector<HandedOver> all;
    for (;;) {
        plx_handover h;
        if (!plx_handover_read(Source::Next, &source, &h))
            break;
        HandedOver one;
        one.framed = h.framed != 0;
        one.password = h.password ? h.password : "";
        one.keyFile = h.key_file ? h.key_file : "";
        one.hasPassphrase = h.passphrase != nullptr;
        one.passphrase = h.passphrase ? h.passphrase : "";
        one.accepted = h.accepted ? h.accepted : "";
        plx_handover_free(&h);
        all.push_back(one);
    }
    return all;
}

// Key login: a key that needs its passphrase makes the controller ask (the
// main window's command), the answer brings the same attempt back with the
// passphrase in the frame, and the restores of that connection use it
// without asking again; a new connection forgets it.
TEST_F(ConnectionTest, APassphraseIsAskedOnceAndKeptForTheRestoresOnly)
{
    PlaceClient("");
    ASSERT_TRUE(WriteBytes(dir / L"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    // The key alone: no password stored.
    WriteConfig("[setting]\r\nuser=alice\r\ndefault_server=a;127.0.0.1;b\r\nkey_file=" + Narrow(dir / L"id_ed25519") +
                "\r\n");
    const std::string pwfile = "pwfile " + Narrow(dir / L"handovers.bin") + "\n";
    SetClientScript(pwfile + "write The private key needs its passphrase and none was given\\r\\n\n");
    SetProxyScript("live 60000\n");
    connection->Connect();
    ASSERT_TRUE(
        PumpUntil([] { return std::count(Commands.begin(), Commands.end(), ID_CMD_ASK_PASSPHRASE) == 1; }, 30000))
        << "the main window is asked to ask";
    EXPECT_TRUE(connection->AskingPassphrase());
    EXPECT_EQ(connection->PassphraseKeyFile(), dir / L"id_ed25519");
    EXPECT_TRUE(MenuItemGrayed(ID_CMD_CONNECT));
    EXPECT_FALSE(MenuItemGrayed(ID_CMD_DISCONNECT)) << "the wait can be left";

    SetClientScript(pwfile + "write Access granted\\r\\n\nlive 3000\n");
    connection->PassphraseGiven(SecretString("the passphrase"));
    ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
    // The client ends: restored, with no new question.
    SetClientScript(pwfile + "write Access granted\\r\\n\nlive 60000\n");
    ASSERT_TRUE(PumpUntil([this] { return connection->Restoring(); }, 30000));
    ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
    EXPECT_EQ(std::count(Commands.begin(), Commands.end(), ID_CMD_ASK_PASSPHRASE), 1);

    std::vector<HandedOver> handed = ReadHandovers(dir / L"handovers.bin");
    ASSERT_EQ(handed.size(), 3u);
    for (const HandedOver& h : handed) {
        EXPECT_TRUE(h.framed);
        EXPECT_EQ(h.keyFile, Narrow(dir / L"id_ed25519"));
        EXPECT_EQ(h.password, "") << "no password stored, none handed over";
    }
    EXPECT_FALSE(handed[0].hasPassphrase);
    EXPECT_EQ(handed[1].passphrase, "the passphrase");
    EXPECT_EQ(handed[2].passphrase, "the passphrase") << "the restore's attempt";
    EXPECT_EQ(ClientLaunches(), 3u);
    std::string log = ReadBytes(dir / L"pelmar.log");
    EXPECT_EQ(log.find("the passphrase"), std::string::npos);

    // Disconnect ends the connection; the next one asks again.
    connection->OnDisconnectCommand();
    SetClientScript(pwfile + "write The private key needs its passphrase and none was given\\r\\n\n");
    connection->Connect();
    ASSERT_TRUE(
        PumpUntil([] { return std::count(Commands.begin(), Commands.end(), ID_CMD_ASK_PASSPHRASE) == 2; }, 30000));
    handed = ReadHandovers(dir / L"handovers.bin");
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_FALSE(handed[3].hasPassphrase) << "forgotten with the connection";
    // Cancelled: nothing is launched and nothing is pending.
    connection->PassphraseRefused();
    EXPECT_EQ(connection->State(), ConnectionState::Stopped);
    EXPECT_FALSE(connection->AskingPassphrase());
    PumpUntil([] { return false; }, 2000);
    EXPECT_EQ(ClientLaunches(), 4u);
}

TEST_F(ConnectionTest, AKeyThatCannotBeUsedStopsAtOnceWithItsOwnBalloon)
{
    struct Case {
        const char* script; // the client's; nullptr: the key file is missing
        UINT balloon;
        size_t launches;
    } cases[] = {
        {nullptr, IDS_KEY_FILE_MISSING, 0},
        {"write The passphrase does not open the private key\\r\\n\n", IDS_KEY_PASSPHRASE_WRONG, 1},
        {"write The private key: unexpected end of file\\r\\nThe private key file cannot be used\\r\\n\n",
         IDS_KEY_UNUSABLE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.balloon);
        Fresh();
        DeleteFileW((dir / L"plinkex.record").c_str());
        PlaceClient("");
        SetClientScript(c.script ? c.script : "write Access granted\\r\\n\n");
        SetProxyScript("live 60000\n");
        std::wstring key = dir / (c.script ? L"key.ppk" : L"no-such-key.ppk");
        if (c.script)
            ASSERT_TRUE(WriteBytes(key, "PuTTY-User-Key-File-3: ssh-ed25519\n"));
        WriteConfig(ReadBytes(dir / L"config.ini") + "key_file=" + Narrow(key) + "\r\n");
        ShellCalls.clear();
        connection->Connect();
        // The word comes first, the attempt ends at the next tick.
        ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 30000));
        ExpectFailure(c.balloon);
        PumpUntil([] { return false; }, 3000);
        EXPECT_EQ(ClientLaunches(), c.launches) << "no restore, no second try";
        EXPECT_FALSE(connection->Restoring());
    }
}

// A changed host key waits for the user's review; accepting it starts a new
// connection to that server whose client is handed the offered key's
// fingerprint, and declining it changes nothing.
TEST_F(ConnectionTest, AChangedHostKeyIsReviewedAndAnAcceptedOneGoesToItsClient)
{
    PlaceClient("");
    const std::string pwfile = "pwfile " + Narrow(dir / L"handovers.bin") + "\n";
    const std::string changed = pwfile + "write The server's host key is ssh-ed25519, SHA-256 digest "
                                         "30cb760ab2c6544a51987cd80758d08d841becccf2eabca20dd7144e4a2ec079\\r\\n"
                                         "The server's host key has changed since it was stored.\\r\\n\n";
    SetClientScript(changed);
    SetProxyScript("live 60000\n");
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "declined");
        ShellCalls.clear();
        connection->Connect();
        ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 30000));
        EXPECT_EQ(connection->State(), ConnectionState::HostKeyChanged);
        ExpectFailure(IDS_HOST_KEY_CHANGED);
        ASSERT_TRUE(connection->ChangedHostKeyPending());
        const ChangedHostKey& key = connection->ChangedKey();
        EXPECT_EQ(key.entry, L"a;127.0.0.1;b");
        EXPECT_EQ(key.host, L"127.0.0.1");
        ASSERT_TRUE(key.offeredKnown);
        EXPECT_EQ(key.offered.type, L"ssh-ed25519");
        EXPECT_EQ(FingerprintText(key.offered.digest), L"SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk");
        size_t launches = ClientLaunches();
        if (!accept) {
            connection->DeclineChangedHostKey();
            EXPECT_FALSE(connection->ChangedHostKeyPending());
            PumpUntil([] { return false; }, 1500);
            EXPECT_EQ(ClientLaunches(), launches) << "declined: nothing connects";
            continue;
        }
        SetClientScript(pwfile + "write Access granted\\r\\n\nlive 60000\n");
        connection->AcceptChangedHostKey();
        ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
        EXPECT_EQ(ClientLaunches(), launches + 1);
    }
    std::vector<HandedOver> handed = ReadHandovers(dir / L"handovers.bin");
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_FALSE(handed[0].framed) << "a password alone: the line";
    EXPECT_EQ(handed[0].password, "pw");
    EXPECT_FALSE(handed[1].framed);
    EXPECT_TRUE(handed[2].framed);
    EXPECT_EQ(handed[2].password, "pw");
    EXPECT_EQ(handed[2].accepted, "SHA256:MMt2CrLGVEpRmHzYB1jQjYQb7Mzy6ryiDdcUTkouwHk");
}

TEST_F(ConnectionTest, WithAutoReconnectOffALostTunnelEndsRed)
{
    ConnectWithClientLiving(3000, "auto_reconnect=0\r\n");
    ASSERT_TRUE(PumpUntil([this] { return connection->State() != ConnectionState::Connected; }, 30000));
    EXPECT_EQ(connection->State(), ConnectionState::Stopped);
    EXPECT_FALSE(connection->Restoring());
    ExpectFailure(IDS_NETWORK_ERROR);
    PumpUntil([] { return false; }, 3000);
    EXPECT_EQ(ClientLaunches(), 1u);
}

TEST_F(ConnectionTest, ReportsOfAReplacedClientChangeNothing)
{
    ConnectWithClientLiving(60000);
    WPARAM latest = connection->Programs().LatestLaunch();
    connection->OnTunnelSignal(latest - 1, static_cast<LPARAM>(TunnelSignal::Denied));
    connection->OnTunnelEnded(latest - 1, 0);
    EXPECT_EQ(connection->State(), ConnectionState::Connected);
    EXPECT_FALSE(connection->Restoring());
    EXPECT_TRUE(ShellCalls.empty());
    // The latest client's end is the loss.
    connection->OnTunnelEnded(latest, 0);
    EXPECT_TRUE(connection->Restoring());
}

TEST_F(ConnectionTest, ResumeAndAddressChangesRestoreATunnelThatIsUp)
{
    struct Case {
        const char* what;
        std::vector<std::pair<UINT, WPARAM>> posted;
        bool restores;
    };
    const Case cases[] = {
        {"resume (automatic)", {{WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC}}, true},
        {"resume (by the user)", {{WM_POWERBROADCAST, PBT_APMRESUMESUSPEND}}, true},
        {"suspend", {{WM_POWERBROADCAST, PBT_APMSUSPEND}}, false},
        {"three address changes", {{WM_NETWORK_CHANGED, 0}, {WM_NETWORK_CHANGED, 0}, {WM_NETWORK_CHANGED, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        DeleteFileW((dir / L"plinkex.record").c_str());
        ConnectWithClientLiving(60000);
        HANDLE first = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), connection->Programs().LatestTunnelProcess(),
                                    GetCurrentProcess(), &first, SYNCHRONIZE, FALSE, 0));
        ULONGLONG began = GetTickCount64();
        for (const auto& message : c.posted)
            PostMessageW(MainWindow, message.first, message.second, 0);
        std::vector<ULONGLONG> times = LaunchTimes(3, 6000);
        EXPECT_EQ(times.size(), c.restores ? 1u : 0u) << "one new attempt, or none";
        if (c.restores) {
            printf("%s: new client after %llu ms\n", c.what, times[0] - began);
            EXPECT_EQ(WaitForSingleObject(first, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the stale one ended";
            ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
            ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 5000));
            EXPECT_EQ(SeenSoFar().balloons, std::vector<std::wstring>{ResourceString(IDS_PROXY_INFO)});
        }
        CloseHandle(first);
    }
    // Nothing to dial again when the user disconnected.
    connection->OnDisconnectCommand();
    size_t launches = ClientLaunches();
    PostMessageW(MainWindow, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    PostMessageW(MainWindow, WM_NETWORK_CHANGED, 0, 0);
    PumpUntil([] { return false; }, 4000);
    EXPECT_EQ(ClientLaunches(), launches);
    EXPECT_EQ(connection->State(), ConnectionState::Stopped);
}

TEST_F(ConnectionTest, TheHttpProxyIsSupervisedAtEachConnection)
{
    // Another program holds the proxy's port: the port balloon instead of the
    // proxy balloon, and the system proxy is not pointed at it.
    OpenBrowserOnConnect = 1;
    WriteProxyEnable(0);
    PlaceClient("");
    SetClientScript("write Access granted\\r\\n\nlive 60000\n");
    SetProxyScript("exit 2\n");
    connection->Connect();
    ASSERT_TRUE(PumpUntil([] { return !SeenSoFar().balloons.empty(); }, 30000));
    EXPECT_EQ(connection->State(), ConnectionState::Connected);
    EXPECT_EQ(SeenSoFar().balloons, std::vector<std::wstring>{ResourceString(IDS_PROXY_PORT_BUSY)});
    EXPECT_EQ(SeenSoFar().icons.back(), ResourceIcon(IDI_CONNECTED));
    EXPECT_EQ(ReadProxyEnable(), 0u) << "the system proxy is untouched";
    EXPECT_FALSE(SystemProxyIsOurs());
    OpenBrowserOnConnect = 0;

    // A proxy that is gone is started again at the next connection.
    Fresh();
    DeleteFileW((dir / L"polipo.record").c_str());
    ConnectWithClientLiving(60000);
    ASSERT_EQ(ProxyLaunches(), 1u);
    ASSERT_TRUE(TerminateProcess(connection->Programs().Proxy().Process(), 0));
    ASSERT_TRUE(TerminateProcess(connection->Programs().LatestTunnelProcess(), 0));
    ASSERT_TRUE(PumpUntil([this] { return connection->Restoring(); }, 30000));
    ASSERT_TRUE(PumpUntil([this] { return connection->State() == ConnectionState::Connected; }, 30000));
    ASSERT_TRUE(PumpUntil([] { return SeenSoFar().balloons.size() == 2; }, 5000));
    EXPECT_EQ(SeenSoFar().balloons.back(), ResourceString(IDS_PROXY_INFO));
    EXPECT_EQ(ProxyLaunches(), 2u);
    EXPECT_EQ(WaitForSingleObject(connection->Programs().Proxy().Process(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the new proxy runs";
}

} // namespace
