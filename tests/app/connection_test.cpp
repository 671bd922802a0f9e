// connection_test.cpp: the connection state machine as the user sees it, with
// the real tray component whose Shell_NotifyIconW pointer is replaced by a
// recorder, so every icon, tooltip and balloon handed to the shell can be
// checked. Settings come from a real config.ini in a temporary DataDirectory;
// the registry writes of Disconnect go to the test prefix's real registry.
// The end-to-end runs of Pelmar.exe (tests/app/e2e_test.py) cover the launch
// itself and what the screen shows.
#include "cipher.h"
#include "connection.h"
#include "launcher.h"
#include "resource.h"
#include "settings.h"
#include "testdir.h"
#include "tray_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ShellCall {
    DWORD message;
    NOTIFYICONDATAW data;
};
std::vector<ShellCall> ShellCalls;

BOOL WINAPI RecordShellCall(DWORD message, PNOTIFYICONDATAW data) {
    ShellCalls.push_back({message, *data});
    return TRUE;
}

// The item the tray's popup menu grays (a protected field of the component).
struct TrayMenuPeek : CSystemTray {
    static UINT CSystemTray::*DisabledItem() { return &TrayMenuPeek::m_disabledItem; }
};
UINT DisabledItem() { return Tray.*TrayMenuPeek::DisabledItem(); }

std::wstring ResourceString(UINT id) {
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, id, text, 256);
    return text;
}

HICON ResourceIcon(WORD id) { return LoadIconW(AppInstance, MAKEINTRESOURCEW(id)); }

// What the shell was told, in the order it was told.
struct Seen {
    std::vector<std::wstring> balloons;
    std::vector<HICON> icons;
    std::vector<std::wstring> tooltips;
};
Seen SeenSoFar() {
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

// Pumps the thread's messages until one for MainWindow with this message
// number arrives; returns it (message 0 when none came within the limit).
MSG WaitForMessage(UINT wanted, DWORD limitMs) {
    DWORD start = GetTickCount();
    MSG message{};
    while (GetTickCount() - start < limitMs) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.hwnd == MainWindow && message.message == wanted)
                return message;
            if (message.hwnd != MainWindow)
                DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
    return MSG{};
}

void DropPendingMessages() {
    MSG message;
    while (PeekMessageW(&message, MainWindow, 0, 0, PM_REMOVE)) {
    }
}

DWORD ReadProxyEnable() {
    DWORD value = 99, size = sizeof value;
    RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                 L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

void WriteProxyEnable(DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

class ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TrayShellNotifyIcon = RecordShellCall;
        AppInstance = GetModuleHandleW(nullptr);
        MainWindow = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                     AppInstance, nullptr);
        ASSERT_NE(MainWindow, nullptr);
        ASSERT_TRUE(Tray.Create(AppInstance, MainWindow, WM_TRAY_NOTIFY, L"Pelmar", ResourceIcon(IDI_APP),
                                IDR_TRAY_MENU, FALSE, nullptr, nullptr, 0, 10));
    }

    void SetUp() override {
        wcscpy(DataDirectory, dir.path().c_str());
        wcscpy(StartDirectory, dir.path().c_str());
        OpenBrowserOnConnect = 0;
        Tray.StopAnimation();
        Tray.m_animationFinished = FALSE;
        DropPendingMessages();
        ShellCalls.clear();
    }

    void TearDown() override {
        Tray.StopAnimation();
        KillTimer(MainWindow, ID_TIMER_POLL);
        DropPendingMessages();
    }

    void WriteConfig(const std::string& text) { ASSERT_TRUE(WriteBytes(dir / L"config.ini", text)); }

    // Shows the failure look of a failed or lost connection.
    void ExpectFailure(UINT balloonId) {
        Seen seen = SeenSoFar();
        ASSERT_EQ(seen.balloons.size(), 1u);
        EXPECT_EQ(seen.balloons[0], ResourceString(balloonId));
        ASSERT_FALSE(seen.icons.empty());
        EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_FAILED));
        EXPECT_EQ(DisabledItem(), static_cast<UINT>(ID_CMD_DISCONNECT));
    }

    TempDir dir;
};

TEST_F(ConnectionTest, TickAfterGrantedShowsGreenIconProxyInfoAndStartsWatchdog) {
    ConnectionState = Connected;
    OnPollTimer();

    Seen seen = SeenSoFar();
    ASSERT_FALSE(seen.icons.empty());
    EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_CONNECTED));
    ASSERT_EQ(seen.tooltips.size(), 1u);
    EXPECT_EQ(seen.tooltips[0], ResourceString(IDS_PROXY_INFO));
    ASSERT_EQ(seen.balloons.size(), 1u);
    EXPECT_EQ(seen.balloons[0], L"Socks:127.0.0.1:10060;Http:127.0.0.1:8123");
    for (const ShellCall& call : ShellCalls) {
        if (call.data.uFlags & NIF_INFO) {
            EXPECT_EQ(call.data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
            EXPECT_EQ(call.data.uTimeout, 3000u);
        }
    }

    // No client runs here, so the watchdog misses three times (about 6.3 s)
    // and reports to the main window.
    MSG report = WaitForMessage(WM_WATCHDOG_REPORT, 60000);
    ASSERT_EQ(report.message, static_cast<UINT>(WM_WATCHDOG_REPORT));
    ShellCalls.clear();
    OnWatchdogReport(report.wParam);
    // The tunnel is gone although the state still says Connected: reported
    // as lost, not as up.
    EXPECT_EQ(ConnectionState, Stopped);
    ExpectFailure(IDS_NETWORK_ERROR);
}

TEST_F(ConnectionTest, TimeOutShowsNetworkErrorAndStops) {
    ConnectionState = Connecting;
    OnPollTimer();   // animation still running: nothing happens
    EXPECT_TRUE(ShellCalls.empty());
    EXPECT_EQ(ConnectionState, Connecting);

    Tray.m_animationFinished = TRUE;
    OnPollTimer();
    EXPECT_EQ(ConnectionState, Stopped);
    ExpectFailure(IDS_NETWORK_ERROR);
}

TEST_F(ConnectionTest, TickAfterFailureWordStopsQuietly) {
    for (int32_t state : {AccessDenied, TimedOut, Refused, Stopped}) {
        ShellCalls.clear();
        ConnectionState = state;
        OnPollTimer();
        EXPECT_TRUE(SeenSoFar().balloons.empty()) << state;
        EXPECT_EQ(ConnectionState, state);
    }
}

TEST_F(ConnectionTest, WatchdogReportShowsTheLastWordOfTheClient) {
    struct Case {
        int32_t state;
        UINT balloon;   // 0: nothing shown
        int32_t after;
    };
    const Case cases[] = {
        {AccessDenied, IDS_AUTH_FAILED, AccessDenied},
        {TimedOut, IDS_TIMEOUT, TimedOut},
        {Refused, IDS_REFUSED, Refused},
        {Idle, IDS_NETWORK_ERROR, Stopped},
        {Stopped, 0, Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Tray.ClearDisabledMenuItem();
        ShellCalls.clear();
        ConnectionState = c.state;
        OnWatchdogReport(0);
        EXPECT_EQ(ConnectionState, c.after);
        if (c.balloon != 0)
            ExpectFailure(c.balloon);
        else
            EXPECT_TRUE(ShellCalls.empty());
    }
}

TEST_F(ConnectionTest, WatchdogReportAfterReconnectionShowsNothingWhileLatestClientRuns) {
    // A suspended copy of this program stands for the latest, running client.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION running{};
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startup, &running));
    PROCESS_INFORMATION saved = TunnelProcess;
    TunnelProcess = running;

    for (int32_t state : {Connected, Connecting}) {
        ShellCalls.clear();
        ConnectionState = state;
        OnWatchdogReport(0);
        EXPECT_EQ(ConnectionState, state);
        EXPECT_TRUE(ShellCalls.empty());
    }

    TunnelProcess = saved;
    TerminateProcess(running.hProcess, 0);
    CloseHandle(running.hThread);
    CloseHandle(running.hProcess);
}

TEST_F(ConnectionTest, MissingOrUnreadableCredentialsOpenTheSettingsDialog) {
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
        DropPendingMessages();
        WriteConfig(config);
        ConnectionState = Idle;
        Connect();
        EXPECT_EQ(ConnectionState, Stopped);
        EXPECT_EQ(DisabledItem(), static_cast<UINT>(ID_CMD_CONNECT));
        MSG posted = WaitForMessage(WM_COMMAND, 5000);
        EXPECT_EQ(posted.message, static_cast<UINT>(WM_COMMAND));
        EXPECT_EQ(LOWORD(posted.wParam), ID_CMD_SETTINGS);
        EXPECT_EQ(TunnelProcessId.load(), 0u);
        Tray.StopAnimation();
    }
}

TEST_F(ConnectionTest, CommandsAreIgnoredWhileConnecting) {
    ConnectionState = Connecting;
    OnConnectCommand();
    OnDisconnectCommand();
    EXPECT_EQ(ConnectionState, Connecting);
    EXPECT_TRUE(ShellCalls.empty());
}

TEST_F(ConnectionTest, DisconnectSwitchesTheProxyOffOnlyWhenAskedTo) {
    for (int32_t openBrowser : {1, 0, 2}) {
        SCOPED_TRACE(openBrowser);
        WriteProxyEnable(1);
        OpenBrowserOnConnect = openBrowser;
        ConnectionState = Connected;
        ShellCalls.clear();
        OnDisconnectCommand();
        EXPECT_EQ(ConnectionState, Stopped);
        EXPECT_EQ(ReadProxyEnable(), openBrowser == 1 ? 0u : 1u);
        EXPECT_EQ(DisabledItem(), static_cast<UINT>(ID_CMD_DISCONNECT));
        Seen seen = SeenSoFar();
        ASSERT_FALSE(seen.icons.empty());
        EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_APP));
        EXPECT_TRUE(seen.balloons.empty());
    }
    WriteProxyEnable(0);
}

TEST_F(ConnectionTest, ConnectStartsTheClientWhoseGrantedMakesTheNextTickGreen) {
    // The stand-in client, placed as plinkex.exe and polipo.exe in StartDirectory.
    std::wstring standin = ProgramDirectory() + L"\\pelmar-standin.exe";
    ASSERT_TRUE(CopyFileW(standin.c_str(), (dir / L"plinkex.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(standin.c_str(), (dir / L"polipo.exe").c_str(), FALSE));
    ASSERT_TRUE(WriteBytes(dir / L"plinkex.script", "write Access granted\\r\\n\nlive 20000\n"));
    wchar_t stored[StoredPasswordCapacity];
    ASSERT_EQ(EncryptPassword(L"pw", stored, StoredPasswordCapacity), PasswordResult::Ok);
    std::string storedBytes(stored, stored + wcslen(stored));
    WriteConfig("[setting]\r\nuser=alice\r\npwd=" + storedBytes + "\r\ndefault_server=a;127.0.0.1;b\r\n");

    Connect();
    DWORD start = GetTickCount();
    while (ConnectionState == Connecting && GetTickCount() - start < 30000)
        Sleep(100);
    EXPECT_EQ(ConnectionState, Connected);
    ShellCalls.clear();
    OnPollTimer();
    Seen seen = SeenSoFar();
    ASSERT_FALSE(seen.icons.empty());
    EXPECT_EQ(seen.icons.back(), ResourceIcon(IDI_CONNECTED));
    OnDisconnectCommand();
    EndProxy();
}

} // namespace
