// tray_test.cpp: CSystemTray seen from outside, as the program and the shell
// see it: the exact requests and records it hands to a recording stand-in for
// the shell (or, through the same recorder, to Wine's own shell), the real
// popup menu it shows, its hidden window (found by its class) and the timer
// that drives the animation (seen through the frames sent to the shell). The
// stand-in keeps the set of icons it holds like the shell does, refusing an
// add of a known icon and a modify or delete of an unknown one.
#include "SystemTray.h"
#include "handles.h"
#include "resource.h"
#include "window_messages.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

#ifdef _WIN64
static_assert(sizeof(NOTIFYICONDATAW) == 976, "64-bit record size");
#endif

struct ShellCall {
    DWORD message;
    NOTIFYICONDATAW data;
    int64_t second; // calendar second of the call
    BOOL result;    // the shell's answer
};

struct FakeShell {
    std::vector<ShellCall> calls;
    std::set<std::pair<HWND, UINT>> icons;
    bool refuseAll = false;
    bool realShell = false; // hand every request on to Wine's shell and record its answer
};
FakeShell* g_shell = nullptr;

BOOL StandInAnswer(DWORD message, PNOTIFYICONDATAW data)
{
    if (g_shell->refuseAll || data->cbSize != sizeof(NOTIFYICONDATAW))
        return FALSE;
    auto key = std::make_pair(data->hWnd, data->uID);
    bool known = g_shell->icons.count(key) != 0;
    switch (message) {
    case NIM_ADD:
        if (known)
            return FALSE;
        g_shell->icons.insert(key);
        return TRUE;
    case NIM_MODIFY:
    case NIM_SETFOCUS:
        return known;
    case NIM_DELETE:
        return g_shell->icons.erase(key) != 0;
    default:
        return FALSE;
    }
}

int64_t CalendarSecond()
{
    return static_cast<int64_t>(std::time(nullptr));
}

BOOL WINAPI RecordingNotifyIcon(DWORD message, PNOTIFYICONDATAW data)
{
    int64_t second = CalendarSecond();
    NOTIFYICONDATAW sent = *data;
    BOOL result = g_shell->realShell ? Shell_NotifyIconW(message, data) : StandInAnswer(message, data);
    g_shell->calls.push_back({message, sent, second, result});
    return result;
}

// The two states a test cannot bring about from outside, and nothing else:
// a frame list emptied while an animation runs (only a failed allocation
// leaves it so) and a calendar clock that jumps during an animation (the
// component reads the system's clock, which a test must not set).
class TrayWithInsides : public CSystemTray {
public:
    void EmptyFrameList() { m_frames.clear(); }
    void ShiftAnimationStart(int64_t seconds) { m_animStart += seconds; }
};

HINSTANCE Self()
{
    return GetModuleHandleW(nullptr);
}
HICON AppIcon()
{
    return LoadIconW(Self(), MAKEINTRESOURCEW(IDI_APP));
}
HICON Frame(int n)
{
    return LoadTrayIcon(Self(), IDI_CONNECTING_1 + n);
}
UINT TaskbarCreated()
{
    return RegisterWindowMessageW(L"TaskbarCreated");
}

// ---- the popup menus the tray shows ----------------------------------------
//
// The test windows read every popup menu that opens for them
// (WM_INITMENUPOPUP reaches the menu's owner before it shows) and close it
// again: by choosing its first item with the keyboard, or with EndMenu.

struct PopupSeen {
    HWND owner;
    UINT connectState;
    UINT disconnectState;
    UINT aboutState;
};
struct MenuRecorder {
    std::vector<PopupSeen> popups;
    bool chooseFirstItem = false;
};
MenuRecorder g_menus;
const UINT WM_TEST_END_MENU = WM_APP + 100;

const UINT GrayedAndDisabled = MF_GRAYED | MF_DISABLED;
UINT Grayed(UINT state)
{
    return state & GrayedAndDisabled;
}

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITMENUPOPUP) {
        HMENU popup = reinterpret_cast<HMENU>(wParam);
        g_menus.popups.push_back({window, GetMenuState(popup, ID_CMD_CONNECT, MF_BYCOMMAND),
                                  GetMenuState(popup, ID_CMD_DISCONNECT, MF_BYCOMMAND),
                                  GetMenuState(popup, ID_CMD_ABOUT, MF_BYCOMMAND)});
        // Posted now, handled by the menu's own loop once it tracks.
        if (g_menus.chooseFirstItem) {
            PostMessageW(window, WM_KEYDOWN, VK_DOWN, 0);
            PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
        } else {
            PostMessageW(window, WM_TEST_END_MENU, 0, 0);
        }
        return 0;
    }
    if (message == WM_TEST_END_MENU) {
        EndMenu();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A plain top-level window that the tests use as the program's main window.
HWND MakeWindow()
{
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = TestWindowProc;
        wc.hInstance = Self();
        wc.lpszClassName = L"PelmarTrayTestWindow";
        RegisterClassExW(&wc);
        registered = true;
    }
    return CreateWindowExW(0, L"PelmarTrayTestWindow", L"tray test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                           nullptr, Self(), nullptr);
}

// The tray's own hidden window: the one window of class "TrayIconClass" this
// thread owns (the tests keep one tray object at a time); null if there is
// none or more than one.
struct FoundWindows {
    HWND window = nullptr;
    int count = 0;
};

BOOL CALLBACK CountTrayWindow(HWND window, LPARAM param)
{
    wchar_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    if (std::wstring(cls) == L"TrayIconClass") {
        auto found = reinterpret_cast<FoundWindows*>(param);
        found->window = window;
        ++found->count;
    }
    return TRUE;
}

HWND TrayWindow()
{
    FoundWindows found;
    EnumThreadWindows(GetCurrentThreadId(), CountTrayWindow, reinterpret_cast<LPARAM>(&found));
    return found.count == 1 ? found.window : nullptr;
}

// One step of the animation timer, delivered by hand.
void Tick()
{
    SendMessageW(TrayWindow(), WM_TIMER, ID_TIMER_ANIMATION, 0);
}

// Takes every posted message of one kind for a window out of the queue.
std::vector<MSG> TakePosted(HWND window, UINT message)
{
    std::vector<MSG> out;
    MSG msg;
    while (PeekMessageW(&msg, window, message, message, PM_REMOVE))
        out.push_back(msg);
    return out;
}

// Runs the message loop until done() holds or boundMs pass.
void PumpUntil(const std::function<bool()>& done, DWORD boundMs)
{
    ULONGLONG end = GetTickCount64() + boundMs;
    MSG msg;
    while (!done() && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void PumpFor(DWORD ms)
{
    PumpUntil([] { return false; }, ms);
}

std::wstring Repeat(wchar_t c, size_t n)
{
    return std::wstring(n, c);
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_shell = &shell;
        g_menus = MenuRecorder();
        TrayShellNotifyIcon = RecordingNotifyIcon;
        window = MakeWindow();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        DestroyWindow(window);
        TrayShellNotifyIcon = &Shell_NotifyIconW;
        TrayAppBarMessage = &SHAppBarMessage;
        TrayFindWindow = &FindWindowW;
        g_shell = nullptr;
    }
    BOOL CreateDefault(CSystemTray& tray)
    {
        return tray.Create(Self(), window, WM_TRAY_NOTIFY, L"Pelmar安全的上网", AppIcon(), IDR_TRAY_MENU, FALSE,
                           nullptr, nullptr, 0, 10);
    }
    const ShellCall& Last() { return shell.calls.back(); }
    // The calls made since the first before ones.
    std::vector<DWORD> MessagesSince(size_t before)
    {
        std::vector<DWORD> out;
        for (size_t i = before; i < shell.calls.size(); ++i)
            out.push_back(shell.calls[i].message);
        return out;
    }

    FakeShell shell;
    HWND window = nullptr;
};

using Messages = std::vector<DWORD>;

// ---- Create and the record --------------------------------------------------

TEST_F(TrayTest, CreateAddsTheIconWithMessageIconAndTip)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_EQ(shell.calls.size(), 1u);
    const ShellCall& c = Last();
    EXPECT_EQ(c.message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(c.data.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(c.data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(c.data.hWnd, window);
    EXPECT_EQ(c.data.uID, static_cast<UINT>(IDR_TRAY_MENU));
    EXPECT_EQ(c.data.uCallbackMessage, static_cast<UINT>(WM_TRAY_NOTIFY));
    EXPECT_EQ(c.data.hIcon, AppIcon());
    EXPECT_EQ(std::wstring(c.data.szTip), L"Pelmar安全的上网");
    EXPECT_EQ(c.data.szInfo[0], L'\0');
    EXPECT_EQ(tray.GetCommandWindow(), window);
    // Enabled: icon and tooltip read back.
    EXPECT_EQ(tray.GetIcon(), AppIcon());
    ASSERT_NE(tray.GetTooltipText(), nullptr);
    EXPECT_EQ(std::wstring(tray.GetTooltipText()), L"Pelmar安全的上网");
    // Its own window: a hidden top-level popup of class "TrayIconClass".
    HWND hidden = TrayWindow();
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_EQ(GetWindowLongW(hidden, GWL_STYLE) & WS_POPUP, static_cast<LONG>(WS_POPUP));
    EXPECT_EQ(GetAncestor(hidden, GA_PARENT), GetDesktopWindow());
    // In the tray and visible: a change goes out at once.
    EXPECT_TRUE(tray.SetTooltipText(L"Pelmar安全的上网"));
    ASSERT_EQ(shell.calls.size(), 2u);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    // The extended shell: balloons are sent.
    EXPECT_TRUE(tray.ShowBalloon(L"b", nullptr, NIIF_INFO, 3));
    ASSERT_EQ(shell.calls.size(), 3u);
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_INFO));
    // Due for re-adding, with the flags of Create's add: a new taskbar gets the
    // icon back.
    shell.icons.clear();
    SendMessageW(hidden, TaskbarCreated(), 0, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_TRUE(Last().result);
    // In the tray: removing it sends the delete.
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_DELETE});
}

TEST_F(TrayTest, CreateWithABalloonShowsItOnceAndCutsTheTexts)
{
    CSystemTray tray;
    std::wstring tip = Repeat(L'T', 200), text = Repeat(L'B', 300), title = Repeat(L'H', 100);
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, tip.c_str(), AppIcon(), 130, FALSE, text.c_str(),
                            title.c_str(), NIIF_INFO, 7));
    const ShellCall& c = Last();
    EXPECT_EQ(c.data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO));
    EXPECT_EQ(std::wstring(c.data.szTip), Repeat(L'T', 127));
    EXPECT_EQ(std::wstring(c.data.szInfo), Repeat(L'B', 255));
    EXPECT_EQ(std::wstring(c.data.szInfoTitle), Repeat(L'H', 63));
    EXPECT_EQ(c.data.uTimeout, 7000u);
    EXPECT_EQ(c.data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
    // Not shown again by a later modify or add.
    EXPECT_TRUE(tray.SetTooltipText(L"next"));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.szInfo[0], L'\0');
    tray.RemoveAndAddIcon();
    EXPECT_EQ(Last().data.szInfo[0], L'\0');
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
}

TEST_F(TrayTest, RefusedAddLeavesTheIconRemovedAndChangesAreKept)
{
    shell.refuseAll = true;
    CSystemTray tray;
    EXPECT_FALSE(CreateDefault(tray));
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"later"));
    EXPECT_EQ(shell.calls.size(), before) << "a hidden icon sends nothing";
    // Not due for re-adding: a new taskbar does not bring it.
    shell.refuseAll = false;
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(shell.calls.size(), before);
    // Removed: the next add is a plain add, with no delete before it.
    EXPECT_TRUE(tray.AddIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_ADD});
    EXPECT_EQ(std::wstring(Last().data.szTip), L"later");
}

TEST_F(TrayTest, HiddenStartCarriesTheHiddenStateAndShowIconRevealsIt)
{
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), 130, TRUE, L"b", nullptr, 0, 1));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE));
    EXPECT_EQ(Last().data.dwState, static_cast<DWORD>(NIS_HIDDEN));
    EXPECT_EQ(Last().data.dwStateMask, static_cast<DWORD>(NIS_HIDDEN));
    // Hidden: changes are kept, not sent.
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"shown later"));
    EXPECT_EQ(shell.calls.size(), before);
    // In the tray: ShowIcon changes the state, it does not add.
    EXPECT_TRUE(tray.ShowIcon());
    ASSERT_EQ(MessagesSince(before), Messages{NIM_MODIFY});
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_STATE));
    EXPECT_EQ(Last().data.dwState, 0u);
    EXPECT_EQ(Last().data.dwStateMask, static_cast<DWORD>(NIS_HIDDEN));
    // Visible now: changes go out.
    EXPECT_TRUE(tray.SetTooltipText(L"visible"));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(std::wstring(Last().data.szTip), L"visible");
}

// ---- the modify rule ----------------------------------------------------------

TEST_F(TrayTest, EachChangeSendsOnlyItsOwnFlag)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    HWND other = MakeWindow();
    struct Case {
        const char* what;
        std::function<BOOL()> change;
        UINT flag;
    };
    const Case cases[] = {
        {"icon", [&] { return tray.ReplaceIcon(Frame(1)); }, NIF_ICON},
        {"tip", [&] { return tray.SetTooltipText(L"new tip"); }, NIF_TIP},
        {"message", [&] { return tray.SetCallbackMessage(WM_APP + 3); }, NIF_MESSAGE},
        {"window", [&] { return tray.SetNotifyWindow(window); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = shell.calls.size();
        EXPECT_TRUE(c.change());
        ASSERT_EQ(shell.calls.size(), before + 1);
        EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
        EXPECT_EQ(Last().data.uFlags, c.flag);
    }
    EXPECT_EQ(Last().data.hIcon, Frame(1));
    EXPECT_EQ(std::wstring(Last().data.szTip), L"new tip");
    EXPECT_EQ(tray.GetCallbackMessage(), static_cast<UINT>(WM_APP + 3));
    // A refused modify keeps the value in the record.
    EXPECT_FALSE(tray.SetNotifyWindow(nullptr));
    EXPECT_FALSE(tray.SetNotifyWindow(reinterpret_cast<HWND>(0x7654)));
    EXPECT_FALSE(tray.SetNotifyWindow(other)) << "the shell knows no icon of that window";
    EXPECT_EQ(tray.GetNotifyWindow(), other);
    DestroyWindow(other);
}

TEST_F(TrayTest, ChangesWhileHiddenAreStoredAndGoOutWithTheNextAdd)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.HideIcon());
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_STATE));
    EXPECT_EQ(Last().data.dwState, static_cast<DWORD>(NIS_HIDDEN));
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.ReplaceIcon(Frame(2)));
    EXPECT_TRUE(tray.SetTooltipText(L"stored"));
    EXPECT_EQ(shell.calls.size(), before);
    ASSERT_TRUE(tray.RemoveIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_EQ(Last().data.uFlags, 0u);
    ASSERT_TRUE(tray.AddIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(Last().data.hIcon, Frame(2));
    EXPECT_EQ(std::wstring(Last().data.szTip), L"stored");
}

TEST_F(TrayTest, BeforeCreateNothingIsStoredOrSent)
{
    CSystemTray tray;
    HICON green = LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED));
    EXPECT_FALSE(tray.SetIcon(green));
    EXPECT_FALSE(tray.ReplaceIcon(AppIcon()));
    EXPECT_FALSE(tray.SetTooltipText(L"x"));
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_TRUE(tray.HideIcon());
    EXPECT_EQ(tray.GetIcon(), nullptr);
    EXPECT_EQ(tray.GetTooltipText(), nullptr);
    EXPECT_TRUE(shell.calls.empty());
    // The one request that goes out unconditionally shows the record untouched
    // (and the shell refuses a record that was never filled in).
    EXPECT_FALSE(tray.SetIconFocus());
    ASSERT_EQ(shell.calls.size(), 1u);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_SETFOCUS));
    EXPECT_EQ(Last().data.hIcon, nullptr);
    EXPECT_EQ(Last().data.szTip[0], L'\0');
    // SetIcon still remembered its icon: the stop of an animation shows it.
    ASSERT_TRUE(CreateDefault(tray));
    EXPECT_EQ(Last().data.hIcon, AppIcon());
    tray.StopAnimation();
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.hIcon, green);
}

TEST_F(TrayTest, TooltipsAreCutAndLoadedFromStrings)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    EXPECT_TRUE(tray.SetTooltipText(Repeat(L'x', 200).c_str()));
    EXPECT_EQ(std::wstring(Last().data.szTip), Repeat(L'x', 127));
    EXPECT_EQ(std::wstring(tray.GetTooltipText()), Repeat(L'x', 127));
    EXPECT_TRUE(tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_INFO)));
    EXPECT_EQ(std::wstring(Last().data.szTip), L"Socks:127.0.0.1:10060;Http:127.0.0.1:8123");
    size_t before = shell.calls.size();
    EXPECT_FALSE(tray.SetTooltipText(static_cast<UINT>(4321)));
    EXPECT_EQ(shell.calls.size(), before);
    EXPECT_EQ(std::wstring(tray.GetTooltipText()), L"Socks:127.0.0.1:10060;Http:127.0.0.1:8123");
}

// ---- balloons -------------------------------------------------------------------

TEST_F(TrayTest, BalloonsAreSentOnceWithTheirCuts)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    EXPECT_TRUE(tray.ShowBalloon(Repeat(L'b', 300).c_str(), Repeat(L't', 100).c_str(), NIIF_WARNING, 3));
    const ShellCall& c = Last();
    EXPECT_EQ(c.message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(c.data.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(std::wstring(c.data.szInfo), Repeat(L'b', 255));
    EXPECT_EQ(std::wstring(c.data.szInfoTitle), Repeat(L't', 63));
    EXPECT_EQ(c.data.dwInfoFlags, static_cast<DWORD>(NIIF_WARNING));
    EXPECT_EQ(c.data.uTimeout, 3000u);
    // The text is cleared once sent: the next request carries none.
    tray.SetTooltipText(L"next");
    EXPECT_EQ(Last().data.szInfo[0], L'\0');

    // The program's form: a string id, no title, the info icon, 3 seconds.
    EXPECT_TRUE(tray.ShowBalloon(static_cast<UINT>(IDS_NETWORK_ERROR), 0u, NIIF_INFO, 3u));
    EXPECT_EQ(std::wstring(Last().data.szInfo), L"网络错误，请检查因特网连接情况！");
    EXPECT_EQ(Last().data.szInfoTitle[0], L'\0');
    size_t before = shell.calls.size();
    EXPECT_FALSE(tray.ShowBalloon(4321u, 0u, NIIF_INFO, 3u));
    EXPECT_FALSE(tray.ShowBalloon(static_cast<UINT>(IDS_TIMEOUT), 4321u, NIIF_INFO, 3u));
    EXPECT_EQ(shell.calls.size(), before);
}

TEST_F(TrayTest, BalloonOnARemovedIconIsStillSentAndRefused)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.RemoveIcon());
    EXPECT_FALSE(tray.ShowBalloon(L"text", nullptr, NIIF_INFO, 3));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_INFO));
}

// ---- clicks and the popup menu -------------------------------------------------------

TEST_F(TrayTest, LeftReleasePostsTheDefaultCommandOncePerRelease)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    TakePosted(window, WM_COMMAND);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONUP), 1);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONUP), 1); // a double click
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_MOUSEMOVE), 1);
    auto posted = TakePosted(window, WM_COMMAND);
    ASSERT_EQ(posted.size(), 2u);
    for (const MSG& m : posted) {
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(ID_CMD_SETTINGS));
        EXPECT_EQ(m.lParam, 0);
    }
    EXPECT_TRUE(g_menus.popups.empty());
}

TEST_F(TrayTest, CallbackForAnotherIconDoesNothing)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    TakePosted(window, WM_COMMAND);
    for (LPARAM event : {WM_LBUTTONUP, WM_RBUTTONUP}) {
        EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU + 1, event), 0);
    }
    EXPECT_TRUE(g_menus.popups.empty()) << "no popup opened";
    EXPECT_TRUE(TakePosted(window, WM_COMMAND).empty());
}

TEST_F(TrayTest, DefaultCommandByIdOrPosition)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    struct Case {
        UINT item;
        BOOL byPosition;
        WPARAM command;
    };
    const Case cases[] = {
        {ID_CMD_EXIT, FALSE, ID_CMD_EXIT},
        {2, TRUE, ID_CMD_ABOUT},
        {18, TRUE, ID_CMD_EXIT},                      // the last item
        {40, TRUE, static_cast<WPARAM>(0xFFFFFFFFu)}, // no item there
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(tray.SetDefaultCommandItem(c.item, c.byPosition));
        UINT item;
        BOOL byPosition;
        tray.GetDefaultCommandItem(&item, &byPosition);
        EXPECT_EQ(item, c.item);
        EXPECT_EQ(byPosition, c.byPosition);
        TakePosted(window, WM_COMMAND);
        tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONUP);
        auto posted = TakePosted(window, WM_COMMAND);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].wParam, c.command) << c.item;
    }
}

TEST_F(TrayTest, PopupGraysTheDisabledItemAndSendsTheChoiceToTheCommandWindow)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    HWND commands = MakeWindow();
    tray.SetCommandWindow(commands);
    EXPECT_EQ(tray.GetCommandWindow(), commands);

    tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    g_menus.chooseFirstItem = true;
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    ASSERT_EQ(g_menus.popups.size(), 1u);
    EXPECT_EQ(g_menus.popups[0].owner, commands) << "the popup belongs to the command window";
    EXPECT_EQ(Grayed(g_menus.popups[0].connectState), GrayedAndDisabled);
    EXPECT_EQ(Grayed(g_menus.popups[0].disconnectState), 0u);
    auto chosen = TakePosted(commands, WM_COMMAND);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(LOWORD(chosen[0].wParam), ID_CMD_SETTINGS);
    EXPECT_TRUE(TakePosted(window, WM_COMMAND).empty());
    EXPECT_EQ(TakePosted(window, WM_NULL).size(), 1u) << "WM_NULL after the menu";

    // The popup is loaded afresh: now Disconnect is grayed and Connect is not.
    tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
    g_menus.chooseFirstItem = false;
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    ASSERT_EQ(g_menus.popups.size(), 2u);
    EXPECT_EQ(Grayed(g_menus.popups[1].connectState), 0u);
    EXPECT_EQ(Grayed(g_menus.popups[1].disconnectState), GrayedAndDisabled);
    EXPECT_TRUE(TakePosted(commands, WM_COMMAND).empty()) << "cancelled menu sends nothing";

    // Cleared: nothing is grayed.
    tray.ClearDisabledMenuItem();
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    ASSERT_EQ(g_menus.popups.size(), 3u);
    EXPECT_EQ(Grayed(g_menus.popups[2].connectState), 0u);
    EXPECT_EQ(Grayed(g_menus.popups[2].disconnectState), 0u);
    EXPECT_TRUE(TakePosted(commands, WM_COMMAND).empty());
    DestroyWindow(commands);
}

// A tray whose hook grays About: the hook runs once per popup, on the popup
// that is then shown.
class AboutGrayingTray : public CSystemTray {
public:
    void PrepareMenu(HMENU popup) override
    {
        ++prepared;
        EnableMenuItem(popup, ID_CMD_ABOUT, MF_BYCOMMAND | MF_GRAYED);
    }
    int prepared = 0;
};

TEST_F(TrayTest, PrepareMenuHookSeesThePopupBeforeItShows)
{
    AboutGrayingTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    EXPECT_EQ(tray.prepared, 1);
    ASSERT_EQ(g_menus.popups.size(), 1u);
    EXPECT_EQ(Grayed(g_menus.popups[0].aboutState), static_cast<UINT>(MF_GRAYED));
    EXPECT_EQ(Grayed(g_menus.popups[0].connectState), GrayedAndDisabled) << "grayed before the hook ran";
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU + 1, WM_RBUTTONUP), 0);
    EXPECT_EQ(tray.prepared, 1);
}

TEST_F(TrayTest, MissingMenuShowsAndPostsNothing)
{
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), 4321, FALSE, nullptr, nullptr, 0, 1));
    TakePosted(window, WM_COMMAND);
    EXPECT_EQ(tray.HandleTrayNotification(4321, WM_RBUTTONUP), 0);
    EXPECT_EQ(tray.HandleTrayNotification(4321, WM_LBUTTONUP), 0);
    EXPECT_TRUE(g_menus.popups.empty());
    EXPECT_TRUE(TakePosted(window, WM_COMMAND).empty());
    EXPECT_FALSE(tray.SetDefaultCommandItem(1, TRUE));
}

TEST_F(TrayTest, WithoutANotifyWindowTheHiddenWindowTakesTheCallback)
{
    CSystemTray tray;
    ASSERT_TRUE(
        tray.Create(Self(), nullptr, WM_APP + 7, L"tip", AppIcon(), IDR_TRAY_MENU, FALSE, nullptr, nullptr, 0, 1));
    HWND hidden = TrayWindow();
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(tray.GetNotifyWindow(), hidden);
    EXPECT_EQ(Last().data.hWnd, hidden);
    tray.SetCommandWindow(window);
    TakePosted(window, WM_COMMAND);
    EXPECT_EQ(SendMessageW(hidden, WM_APP + 7, IDR_TRAY_MENU, WM_LBUTTONUP), 1);
    auto posted = TakePosted(window, WM_COMMAND);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, static_cast<WPARAM>(ID_CMD_SETTINGS));
}

// ---- icons from resources, files and the system ---------------------------------------

TEST_F(TrayTest, IconsFromResourcesFilesAndTheSystem)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    EXPECT_TRUE(tray.SetIconFromResource(IDI_CONNECTED));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_ICON));
    HICON loaded = Last().data.hIcon;
    ASSERT_NE(loaded, nullptr);
    // The loaded icon stays valid while the record names it: a re-add sends a live icon.
    ASSERT_TRUE(tray.RemoveAndAddIcon());
    EXPECT_EQ(Last().data.hIcon, loaded);
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(loaded, &info));
    DeleteObject(info.hbmMask);
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    // The next loaded icon takes its place, and the earlier one is released.
    EXPECT_TRUE(tray.SetIconFromResource(IDI_FAILED));
    EXPECT_NE(Last().data.hIcon, loaded);
    EXPECT_FALSE(GetIconInfo(loaded, &info));

    EXPECT_FALSE(tray.SetIconFromFile(L"C:\\no\\such\\icon.ico"));
    EXPECT_FALSE(tray.SetIconFromFile(nullptr));

    HICON warning = LoadIconW(nullptr, IDI_WARNING);
    EXPECT_TRUE(tray.SetSystemIcon(reinterpret_cast<ULONG_PTR>(IDI_WARNING)));
    EXPECT_EQ(Last().data.hIcon, warning);
    EXPECT_TRUE(tray.ShowSystemIcon(IDI_ERROR));
    EXPECT_EQ(Last().data.hIcon, LoadIconW(nullptr, IDI_ERROR));
    // SetSystemIcon made its icon the resting icon, ShowSystemIcon did not: a
    // stop brings the warning back.
    tray.StopAnimation();
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.hIcon, warning) << "ShowSystemIcon is not remembered";
    EXPECT_TRUE(tray.SetIconFocus());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_SETFOCUS));
}

TEST_F(TrayTest, IconFromAFileLoads)
{
    // Write an icon resource of this program out as an .ico file and load it back.
    HRSRC group = FindResourceW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(Self(), group)));
    WORD imageId;
    memcpy(&imageId, dir + 6 + 12, 2);
    HRSRC image = FindResourceW(Self(), MAKEINTRESOURCEW(imageId), RT_ICON);
    ASSERT_NE(image, nullptr);
    DWORD size = SizeofResource(Self(), image);
    std::string ico;
    ico.append("\0\0\1\0\1\0", 6);
    ico.append(reinterpret_cast<const char*>(dir + 6), 12);
    DWORD offset = 22;
    ico.append(reinterpret_cast<const char*>(&offset), 4);
    ico.append(static_cast<const char*>(LockResource(LoadResource(Self(), image))), size);
    TempDir folder;
    std::wstring path = folder / L"tray.ico";
    ASSERT_TRUE(WriteBytes(path, ico));

    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetIconFromFile(path.c_str()));
    ASSERT_EQ(shell.calls.size(), before + 1);
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_ICON));
    EXPECT_NE(Last().data.hIcon, nullptr);
}

// ---- animation -------------------------------------------------------------------
//
// Most tests drive the animation by hand: StartAnimation with a step of a
// minute, then one WM_TIMER of the animation's id to the tray's window per
// step. A tick is taken only while an animation runs on that timer.

// The icons sent to the shell since the first before calls, each checked to
// change the icon alone.
std::vector<HICON> IconsSentSince(const FakeShell& shell, size_t before)
{
    std::vector<HICON> shown;
    for (size_t i = before; i < shell.calls.size(); ++i) {
        EXPECT_EQ(shell.calls[i].message, static_cast<DWORD>(NIM_MODIFY));
        EXPECT_EQ(shell.calls[i].data.uFlags, static_cast<UINT>(NIF_ICON));
        shown.push_back(shell.calls[i].data.hIcon);
    }
    return shown;
}

using Icons = std::vector<HICON>;

TEST_F(TrayTest, FramesFollowInOrderAndStopShowsTheRestingIcon)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    // The icon shown when the animation starts is its resting icon.
    size_t before = shell.calls.size();
    ASSERT_TRUE(tray.StartAnimation(60000, 15));
    EXPECT_TRUE(tray.StopAnimation()) << "the timer ran";
    EXPECT_EQ(IconsSentSince(shell, before), Icons{AppIcon()});

    before = shell.calls.size();
    ASSERT_TRUE(tray.StartAnimation(60000, 15)); // ticks are driven by hand below
    EXPECT_FALSE(tray.m_animationFinished);
    EXPECT_EQ(shell.calls.size(), before) << "no frame is shown at once";
    for (int i = 0; i < 6; ++i)
        Tick();
    // Four frames, taken on the animation timer's id.
    EXPECT_EQ(IconsSentSince(shell, before), (Icons{Frame(1), Frame(2), Frame(3), Frame(0), Frame(1), Frame(2)}));

    // SetIcon during the animation: shown at once, replaced by the next frame,
    // and back for good when the animation stops.
    HICON green = LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED));
    EXPECT_TRUE(tray.SetIcon(green));
    EXPECT_EQ(Last().data.hIcon, green);
    Tick();
    EXPECT_EQ(Last().data.hIcon, Frame(3));
    EXPECT_TRUE(tray.StopAnimation());
    EXPECT_EQ(Last().data.hIcon, green);
    EXPECT_FALSE(tray.m_animationFinished);

    before = shell.calls.size();
    EXPECT_FALSE(tray.StopAnimation());
    EXPECT_EQ(shell.calls.size(), before) << "a second stop shows nothing";
    Tick();
    EXPECT_EQ(shell.calls.size(), before) << "no ticks once stopped";
}

TEST_F(TrayTest, RestartBeginsAgainAtFrameOneWithTheSameRestingIcon)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    Tick();
    Tick();
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    EXPECT_EQ(Last().data.hIcon, AppIcon()) << "the restart showed the resting icon first";
    Tick();
    EXPECT_EQ(Last().data.hIcon, Frame(1)) << "the frames begin again";
    EXPECT_TRUE(tray.StopAnimation());
    EXPECT_EQ(Last().data.hIcon, AppIcon()) << "the same resting icon";
}

TEST_F(TrayTest, FrameListEdgeCases)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    // Reversed range: refused, the list stays.
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_2));
    EXPECT_FALSE(tray.SetAnimationFrames(IDI_CONNECTING_4, IDI_CONNECTING_1));
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    size_t before = shell.calls.size();
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_EQ(IconsSentSince(shell, before), (Icons{Frame(1), Frame(0), Frame(1)}));
    tray.StopAnimation();
    // A missing resource becomes a null frame.
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_FAILED, IDI_FAILED + 1));
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    before = shell.calls.size();
    for (int i = 0; i < 3; ++i)
        Tick();
    HICON failed = LoadTrayIcon(Self(), IDI_FAILED);
    EXPECT_EQ(IconsSentSince(shell, before), (Icons{nullptr, failed, nullptr}));
    tray.StopAnimation();
    // A one-frame list shows frame 0 on every tick.
    HICON one = Frame(2);
    ASSERT_TRUE(tray.SetAnimationFrames(&one, 0));
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    before = shell.calls.size();
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_EQ(IconsSentSince(shell, before), (Icons{one, one, one}));
    tray.StopAnimation();
}

TEST_F(TrayTest, StartWithAnEmptyListChangesNothing)
{
    TrayWithInsides idle;
    ASSERT_TRUE(CreateDefault(idle));
    size_t before = shell.calls.size();
    EXPECT_FALSE(idle.StartAnimation(30, 15));
    Tick();
    EXPECT_FALSE(idle.StopAnimation()) << "no timer was started";
    EXPECT_EQ(shell.calls.size(), before);

    // A running animation goes on when the new list is refused... and when
    // the list is emptied, StartAnimation leaves the running one alone.
    ASSERT_TRUE(idle.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_TRUE(idle.StartAnimation(60000, 0));
    Tick();
    EXPECT_FALSE(idle.SetAnimationFrames(IDI_CONNECTING_4, IDI_CONNECTING_1));
    Tick();
    EXPECT_EQ(Last().data.hIcon, Frame(2));
    idle.EmptyFrameList();
    before = shell.calls.size();
    EXPECT_FALSE(idle.StartAnimation(30, 15));
    EXPECT_EQ(shell.calls.size(), before) << "the running animation was not stopped";
    // Still on the same timer, counting on from the same frame.
    ASSERT_TRUE(idle.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    Tick();
    EXPECT_EQ(Last().data.hIcon, Frame(3));
    EXPECT_TRUE(idle.StopAnimation());
    EXPECT_EQ(Last().data.hIcon, AppIcon()) << "with the same resting icon";
}

TEST_F(TrayTest, TwoSecondAnimationEndsAfterTheThirdWholeSecond)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    // The calendar second of the start: the same before and after the call
    // (tried again in the rare case that a second turned in between).
    size_t before;
    int64_t startSecond;
    ULONGLONG startMs;
    for (int attempt = 0;; ++attempt) {
        before = shell.calls.size();
        startSecond = CalendarSecond();
        startMs = GetTickCount64();
        ASSERT_TRUE(tray.StartAnimation(50, 2));
        if (CalendarSecond() == startSecond)
            break;
        ASSERT_LT(attempt, 3) << "the calendar second keeps turning during StartAnimation";
        tray.StopAnimation();
    }
    PumpUntil([&] { return tray.m_animationFinished != FALSE; }, 20000);
    ULONGLONG elapsed = GetTickCount64() - startMs;
    ASSERT_TRUE(tray.m_animationFinished);
    ASSERT_GT(shell.calls.size(), before + 2);
    // Every frame went out while at most 2 whole seconds had passed; the
    // resting icon came back once more than 2 had.
    const ShellCall& last = shell.calls.back();
    EXPECT_EQ(last.data.hIcon, AppIcon());
    EXPECT_GT(last.second - startSecond, 2);
    static const int order[] = {1, 2, 3, 0};
    for (size_t i = before; i + 1 < shell.calls.size(); ++i) {
        EXPECT_EQ(shell.calls[i].data.hIcon, Frame(order[(i - before) % 4])) << i - before;
        EXPECT_LE(shell.calls[i].second - startSecond, 2);
    }
    std::printf("[ figures  ] 2-second animation: %zu frames, ended after %llu ms\n", shell.calls.size() - before - 1,
                static_cast<unsigned long long>(elapsed));
    // The timer is gone: no more frames, and a stop has nothing to end or show.
    size_t ended = shell.calls.size();
    PumpFor(300);
    EXPECT_EQ(shell.calls.size(), ended) << "frames after the end";
    EXPECT_FALSE(tray.StopAnimation());
    EXPECT_EQ(shell.calls.size(), ended);
    // The flag outlives a stop; only the next start clears it.
    EXPECT_TRUE(tray.m_animationFinished);
    ASSERT_TRUE(tray.StartAnimation(60000, 2));
    EXPECT_FALSE(tray.m_animationFinished);
    tray.StopAnimation();
}

TEST_F(TrayTest, ClockSetBackKeepsTheAnimationGoing)
{
    TrayWithInsides tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_TRUE(tray.StartAnimation(60000, 2));
    tray.ShiftAnimationStart(3600); // the calendar clock went back an hour
    Tick();
    EXPECT_FALSE(tray.m_animationFinished);
    EXPECT_EQ(Last().data.hIcon, Frame(1));
    tray.ShiftAnimationStart(-(3600 + 3)); // and now more than 2 seconds have passed
    Tick();
    EXPECT_TRUE(tray.m_animationFinished);
    EXPECT_EQ(Last().data.hIcon, AppIcon());
}

TEST_F(TrayTest, FailedTimerStartsNothingButKeepsTheRestingIcon)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    HWND hidden = TrayWindow();
    ASSERT_NE(hidden, nullptr);
    ASSERT_TRUE(DestroyWindow(hidden)); // no window for the timer
    EXPECT_FALSE(tray.StartAnimation(30, 2));
    EXPECT_FALSE(tray.m_animationFinished);
    tray.ReplaceIcon(Frame(2));
    EXPECT_FALSE(tray.StopAnimation());
    EXPECT_EQ(Last().data.hIcon, AppIcon()) << "the resting icon was remembered";
}

// Set in the environment of the copy that runs on Windows NT 4.0.
const wchar_t Nt4ChildVariable[] = L"PELMAR_TRAY_NT4_CHILD";

bool OnWindowsNt4()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&version);
#pragma GCC diagnostic pop
    return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4;
}

// Runs one test of this program again in a copy of it that Wine shows
// Windows NT 4.0 (the Version value under HKCU\Software\Wine\AppDefaults for
// the copy's name): a shell without balloons and without the hidden state.
// Returns the copy's exit code.
DWORD RunOnWindowsNt4(const std::string& test)
{
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1001;
    TempDir dir;
    std::wstring name = L"tray_test_nt4_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    std::wstring copy = dir / name;
    if (!CopyFileW(self, copy.c_str(), FALSE))
        return 1002;
    std::wstring keyPath = L"Software\\Wine\\AppDefaults\\" + name;
    UniqueRegistryKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
        return 1003;
    const wchar_t version[] = L"nt40";
    RegSetValueExW(key.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    key.reset();

    std::wstring line = L"\"" + copy + L"\" --gtest_filter=" + std::wstring(test.begin(), test.end());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    SetEnvironmentVariableW(Nt4ChildVariable, L"1");
    BOOL ok = CreateProcessW(copy.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
    SetEnvironmentVariableW(Nt4ChildVariable, nullptr);
    DWORD code = 1004; // not started
    if (ok) {
        ProcessRecord child(started);
        code = 1005; // did not end in time
        if (WaitForSingleObject(child.process.get(), 120000) == WAIT_OBJECT_0)
            GetExitCodeProcess(child.process.get(), &code);
        else
            TerminateProcess(child.process.get(), 1005);
        WaitForSingleObject(child.process.get(), 10000);
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
    return code;
}

TEST_F(TrayTest, WithoutTheExtendedShellNoBalloonsAndHidingRemoves)
{
    if (!OnWindowsNt4()) {
        ASSERT_EQ(GetEnvironmentVariableW(Nt4ChildVariable, nullptr, 0), 0u)
            << "Wine did not show this copy Windows NT 4.0";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = std::string(info->test_suite_name()) + "." + info->name();
        EXPECT_EQ(RunOnWindowsNt4(test), 0u) << "the run on Windows NT 4.0 failed (its output is above)";
        return;
    }
    // Windows NT 4.0: the shell has notification icons, so Create works.
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    size_t before = shell.calls.size();
    EXPECT_FALSE(tray.ShowBalloon(L"text", L"title", NIIF_INFO, 3));
    EXPECT_EQ(shell.calls.size(), before);
    // Hiding removes the icon; showing adds it back, without any balloon text.
    EXPECT_TRUE(tray.HideIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_DELETE});
    before = shell.calls.size();
    EXPECT_TRUE(tray.ShowIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_ADD}) << "removed: shown by a plain add";
    EXPECT_EQ(Last().data.szInfoTitle[0], L'\0');
    EXPECT_EQ(Last().data.szInfo[0], L'\0');
    EXPECT_TRUE(tray.SetTooltipText(L"visible"));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY)) << "visible again";

    // A balloon given to Create is ignored.
    CSystemTray balloon;
    ASSERT_TRUE(
        balloon.Create(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), 131, FALSE, L"text", L"title", NIIF_INFO, 3));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(Last().data.szInfo[0], L'\0');
    // A hidden start sends nothing and leaves the icon out of the tray until
    // ShowIcon adds it.
    CSystemTray hidden;
    before = shell.calls.size();
    EXPECT_TRUE(hidden.Create(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), 132, TRUE, nullptr, nullptr, 0, 1));
    EXPECT_EQ(shell.calls.size(), before);
    EXPECT_TRUE(hidden.ShowIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_ADD});
    EXPECT_EQ(Last().data.uID, 132u);
}

TEST_F(TrayTest, UnlimitedAnimationNeverFinishes)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    for (int seconds : {0, -5}) {
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(tray.StartAnimation(50, seconds));
        int64_t startSecond = CalendarSecond(); // the start's second, or a later one
        // Run into the next calendar second, where a limit of 0 would have run out.
        PumpUntil([&] { return CalendarSecond() > startSecond; }, 5000);
        size_t before = shell.calls.size();
        PumpFor(300);
        EXPECT_FALSE(tray.m_animationFinished);
        EXPECT_GT(shell.calls.size(), before) << "frames go on";
        EXPECT_GT(Last().second, startSecond);
        EXPECT_NE(Last().data.hIcon, AppIcon());
        EXPECT_TRUE(tray.StopAnimation()) << "the timer still ran";
        EXPECT_EQ(Last().data.hIcon, AppIcon());
    }
}

// ---- taskbar re-creation -----------------------------------------------------------

TEST_F(TrayTest, TaskbarCreatedReAddsAVisibleIconWithItsCurrentContents)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    HICON green = LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED));
    tray.SetIcon(green);
    tray.SetTooltipText(L"current");
    shell.icons.clear(); // the shell restarted and lost its icons
    size_t before = shell.calls.size();
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    ASSERT_EQ(MessagesSince(before), (Messages{NIM_MODIFY, NIM_ADD})) << "asks first, then adds";
    const ShellCall& add = Last();
    EXPECT_EQ(add.data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(add.data.hIcon, green);
    EXPECT_EQ(std::wstring(add.data.szTip), L"current");
    EXPECT_EQ(add.data.uCallbackMessage, static_cast<UINT>(WM_TRAY_NOTIFY));
    EXPECT_EQ(shell.icons.size(), 1u);
    // Visible again, and still due for re-adding after the next new taskbar.
    EXPECT_TRUE(tray.SetTooltipText(L"after"));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    shell.icons.clear();
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(std::wstring(Last().data.szTip), L"after");
}

TEST_F(TrayTest, WorkAreaChangeLeavesAnIconTheShellStillHolds)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    HWND hidden = TrayWindow();
    size_t before = shell.calls.size();
    SendMessageW(hidden, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
    ASSERT_EQ(shell.calls.size(), before + 1);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.uFlags, 0u);
    EXPECT_TRUE(tray.SetTooltipText(L"still visible"));
    EXPECT_EQ(shell.calls.size(), before + 2) << "not marked hidden";
    SendMessageW(hidden, WM_SETTINGCHANGE, SPI_SETDESKWALLPAPER, 0);
    EXPECT_EQ(shell.calls.size(), before + 2) << "other settings are ignored";
    shell.icons.clear();
    SendMessageW(hidden, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
}

TEST_F(TrayTest, TaskbarCreatedNeverBringsBackARemovedOrHiddenIcon)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.RemoveIcon());
    size_t before = shell.calls.size();
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(shell.calls.size(), before);

    // Taken out while the shell no longer knew it (so the delete is refused):
    // still not brought back.
    ASSERT_TRUE(tray.AddIcon());
    shell.icons.clear();
    before = shell.calls.size();
    EXPECT_FALSE(tray.RemoveIcon());
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(MessagesSince(before), Messages{NIM_DELETE});

    ASSERT_TRUE(tray.AddIcon());
    ASSERT_TRUE(tray.HideIcon());
    shell.icons.clear();
    before = shell.calls.size();
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(shell.calls.size(), before);
}

TEST_F(TrayTest, RefusedReAddMarksTheIconHidden)
{
    CSystemTray tray;
    ASSERT_TRUE(CreateDefault(tray));
    shell.refuseAll = true;
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"kept"));
    EXPECT_EQ(shell.calls.size(), before) << "hidden: changes are kept, not sent";
    // No longer due for re-adding: shown again, the icon is not added after
    // the next new taskbar.
    shell.refuseAll = false;
    EXPECT_TRUE(tray.ShowIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_MODIFY});
    shell.icons.clear();
    before = shell.calls.size();
    SendMessageW(TrayWindow(), TaskbarCreated(), 0, 0);
    EXPECT_EQ(shell.calls.size(), before);
}

TEST_F(TrayTest, DestructionRemovesTheIconAndTheHiddenWindow)
{
    HWND hidden;
    {
        CSystemTray tray;
        ASSERT_TRUE(CreateDefault(tray));
        hidden = TrayWindow();
        ASSERT_NE(hidden, nullptr);
    }
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(shell.icons.empty());
    EXPECT_FALSE(IsWindow(hidden));
}

TEST_F(TrayTest, ConstructorWithArgumentsCreates)
{
    CSystemTray tray(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), IDR_TRAY_MENU);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_TRUE(Last().result);
    EXPECT_EQ(tray.GetIcon(), AppIcon()) << "enabled";
    // No item grayed in the popup.
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    ASSERT_EQ(g_menus.popups.size(), 1u);
    EXPECT_EQ(Grayed(g_menus.popups[0].connectState), 0u);
    EXPECT_EQ(Grayed(g_menus.popups[0].disconnectState), 0u);
    // In the tray.
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_EQ(MessagesSince(before), Messages{NIM_DELETE});
}

// ---- the tray rectangle and window helpers ---------------------------------------

APPBARDATA g_bar;
UINT_PTR g_barAnswer;
UINT_PTR WINAPI FakeAppBar(DWORD message, PAPPBARDATA data)
{
    if (message != ABM_GETTASKBARPOS || data->cbSize != sizeof(APPBARDATA))
        return 0;
    data->uEdge = g_bar.uEdge;
    data->rc = g_bar.rc;
    return g_barAnswer;
}
HWND g_taskbar;
HWND WINAPI FakeFindWindow(LPCWSTR cls, LPCWSTR title)
{
    return (cls && std::wstring(cls) == L"Shell_TrayWnd" && !title) ? g_taskbar : nullptr;
}

bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(TrayTest, TrayRectangleFromTheShellsTaskbarPosition)
{
    TrayFindWindow = FakeFindWindow;
    TrayAppBarMessage = FakeAppBar;
    g_taskbar = nullptr;
    g_barAnswer = 1;
    struct Case {
        UINT edge;
        RECT bar;
        RECT expected;
    };
    const RECT unchanged = {1, 2, 3, 4};
    const Case cases[] = {
        {ABE_RIGHT, {740, 0, 800, 600}, {740, 500, 800, 584}}, // vertical, right edge
        {ABE_LEFT, {0, 0, 60, 600}, {0, 500, 60, 584}},        {ABE_BOTTOM, {0, 570, 800, 600}, {700, 570, 784, 600}},
        {ABE_TOP, {0, 0, 800, 30}, {700, 0, 784, 30}},         {7, {0, 0, 800, 30}, unchanged},
    };
    for (const auto& c : cases) {
        g_bar.uEdge = c.edge;
        g_bar.rc = c.bar;
        RECT out = unchanged;
        CSystemTray::FindTrayAreaRect(&out);
        EXPECT_TRUE(SameRect(out, c.expected))
            << "edge " << c.edge << ": " << out.left << "," << out.top << "," << out.right << "," << out.bottom;
    }
}

TEST_F(TrayTest, TrayRectangleWithoutAnyTaskbarIsTheWorkAreasCorner)
{
    TrayFindWindow = FakeFindWindow;
    TrayAppBarMessage = FakeAppBar;
    g_taskbar = nullptr;
    g_barAnswer = 0;
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT out = {};
    CSystemTray::FindTrayAreaRect(&out);
    EXPECT_TRUE(SameRect(out, RECT{work.right - 150, work.bottom - 30, work.right, work.bottom}));
}

// A taskbar of real windows with the shell's class names, found by the lookup.
HWND MakeClassWindow(const wchar_t* cls, HWND parent, int x, int y, int w, int h)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = Self();
    wc.lpszClassName = cls;
    RegisterClassExW(&wc);
    return CreateWindowExW(0, cls, L"", parent ? WS_CHILD : WS_POPUP, x, y, w, h, parent, nullptr, Self(), nullptr);
}

TEST_F(TrayTest, TrayRectangleLeavesOutTheClock)
{
    TrayFindWindow = FakeFindWindow;
    struct Case {
        RECT clock;
        RECT expected;
    };
    // Taskbar 0,570-800,600; notification area 600,570-800,600.
    const Case cases[] = {
        {{740, 570, 800, 600}, {600, 570, 740, 600}}, // beside the icons
        {{700, 570, 800, 595}, {600, 570, 700, 600}}, // bottom only 5 above: still beside
        {{600, 570, 800, 580}, {600, 580, 800, 600}}, // above the icons
    };
    for (const auto& c : cases) {
        g_taskbar = MakeClassWindow(L"Shell_TrayWnd", nullptr, 0, 570, 800, 30);
        HWND area = MakeClassWindow(L"TrayNotifyWnd", g_taskbar, 600, 0, 200, 30);
        HWND clock = MakeClassWindow(L"TrayClockWClass", g_taskbar, c.clock.left, c.clock.top - 570,
                                     c.clock.right - c.clock.left, c.clock.bottom - c.clock.top);
        ASSERT_TRUE(area && clock);
        RECT out = {};
        CSystemTray::FindTrayAreaRect(&out);
        EXPECT_TRUE(SameRect(out, c.expected)) << out.left << "," << out.top << "," << out.right << "," << out.bottom;
        DestroyWindow(g_taskbar);
    }
}

TEST_F(TrayTest, WindowGoesIntoTheTrayAndComesBack)
{
    HWND w = MakeWindow();
    ShowWindow(w, SW_SHOW);
    CSystemTray::AnimateWindowIntoTray(w);
    EXPECT_FALSE(GetWindowLongW(w, GWL_STYLE) & WS_VISIBLE);
    HWND parent = GetAncestor(w, GA_PARENT);
    wchar_t cls[64] = {};
    GetClassNameW(parent, cls, 64);
    EXPECT_EQ(_wcsicmp(cls, L"Static"), 0);
    CSystemTray::AnimateWindowOutOfTray(w);
    EXPECT_TRUE(GetWindowLongW(w, GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(GetAncestor(w, GA_PARENT), GetDesktopWindow());
    // The hidden parent is made once and kept.
    CSystemTray::AnimateWindowIntoTray(w);
    EXPECT_EQ(GetAncestor(w, GA_PARENT), parent);
    DestroyWindow(w);
}

// ---- Wine's own shell ----------------------------------------------------------------

// The same requests, handed on to Wine's shell; the records keep its answers.
class RealShellTest : public TrayTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TrayShellNotifyIcon, &Shell_NotifyIconW);
        shell.realShell = true;
        TrayTest::SetUp();
    }
};

TEST_F(RealShellTest, AddModifyBalloonAndRemoveAreAccepted)
{
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, L"Pelmar安全的上网", AppIcon(), IDR_TRAY_MENU, FALSE,
                            nullptr, nullptr, 0, 10));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_TRUE(tray.SetIcon(LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED))));
    EXPECT_TRUE(tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_INFO)));
    EXPECT_TRUE(tray.ShowBalloon(static_cast<UINT>(IDS_PROXY_INFO), 0u, NIIF_INFO, 3u));
    EXPECT_TRUE(tray.HideIcon());
    EXPECT_TRUE(tray.ShowIcon());
    for (const ShellCall& call : shell.calls)
        EXPECT_TRUE(call.result) << "request " << call.message << " with flags " << call.data.uFlags;
    // A work-area change must not mark an icon the shell still holds hidden.
    HWND hidden = TrayWindow();
    ASSERT_NE(hidden, nullptr);
    SendMessageW(hidden, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY)) << "only asked";
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"still there"));
    ASSERT_EQ(shell.calls.size(), before + 1) << "sent, so not marked hidden";
    EXPECT_TRUE(Last().result);
    // The shell refuses a second add of the same icon.
    NOTIFYICONDATAW record = Last().data;
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &record));
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(Last().result);
    EXPECT_TRUE(tray.AddIcon());
    // After a lost icon (as after a new taskbar) the re-add path puts it back.
    NOTIFYICONDATAW gone = Last().data;
    gone.uFlags = 0;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    SendMessageW(hidden, TaskbarCreated(), 0, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_TRUE(Last().result);
    before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"back again"));
    ASSERT_EQ(shell.calls.size(), before + 1) << "visible";
    EXPECT_TRUE(Last().result) << "the shell knows the icon again";
}

} // namespace
