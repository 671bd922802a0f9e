// tray_test.cpp: CSystemTray against a recording stand-in for the shell (to see
// the exact requests and records) and against Wine's own shell, menus, timers
// and windows. The stand-in keeps the set of icons it holds like the shell
// does, refusing an add of a known icon and a modify or delete of an unknown one.
#include "SystemTray.h"
#include "resource.h"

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
    int64_t second;  // calendar second of the call
};

struct FakeShell {
    std::vector<ShellCall> calls;
    std::set<std::pair<HWND, UINT>> icons;
    bool refuseAll = false;
};
FakeShell* g_shell = nullptr;

BOOL WINAPI FakeNotifyIcon(DWORD message, PNOTIFYICONDATAW data)
{
    g_shell->calls.push_back({message, *data, static_cast<int64_t>(std::time(nullptr))});
    if (g_shell->refuseAll || data->cbSize != sizeof(NOTIFYICONDATAW))
        return FALSE;
    auto key = std::make_pair(data->hWnd, data->uID);
    bool known = g_shell->icons.count(key) != 0;
    switch (message) {
    case NIM_ADD:
        if (known) return FALSE;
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

// Gives the tests the component's own state.
class Probe : public CSystemTray {
public:
    using CSystemTray::CSystemTray;
    using CSystemTray::m_notifyData;
    using CSystemTray::m_hHiddenWnd;
    using CSystemTray::m_enabled;
    using CSystemTray::m_hidden;
    using CSystemTray::m_removed;
    using CSystemTray::m_readdPending;
    using CSystemTray::m_extendedShell;
    using CSystemTray::m_frames;
    using CSystemTray::m_animTimer;
    using CSystemTray::m_frameIndex;
    using CSystemTray::m_animStart;
    using CSystemTray::m_restIcon;
    using CSystemTray::m_addFlags;
    using CSystemTray::m_disabledItem;

    void PrepareMenu(HMENU popup) override
    {
        ++prepared;
        connectState = GetMenuState(popup, ID_CMD_CONNECT, MF_BYCOMMAND);
        disconnectState = GetMenuState(popup, ID_CMD_DISCONNECT, MF_BYCOMMAND);
        // Keys waiting in the queue pick the first item once the menu tracks.
        if (chooseFirstItem) {
            PostMessageW(m_notifyData.hWnd, WM_KEYDOWN, VK_DOWN, 0);
            PostMessageW(m_notifyData.hWnd, WM_KEYDOWN, VK_RETURN, 0);
        } else {
            PostMessageW(m_notifyData.hWnd, WM_KEYDOWN, VK_ESCAPE, 0);
        }
    }
    void Tick() { SendMessageW(m_hHiddenWnd, WM_TIMER, ID_TIMER_ANIMATION, 0); }

    int prepared = 0;
    UINT connectState = 0, disconnectState = 0;
    bool chooseFirstItem = false;
};

HINSTANCE Self() { return GetModuleHandleW(nullptr); }
HICON AppIcon() { return LoadIconW(Self(), MAKEINTRESOURCEW(IDI_APP)); }
HICON Frame(int n) { return LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTING_1 + n)); }

// A plain top-level window that the tests use as the program's main window.
HWND MakeWindow()
{
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = Self();
        wc.lpszClassName = L"PelmarTrayTestWindow";
        RegisterClassExW(&wc);
        registered = true;
    }
    return CreateWindowExW(0, L"PelmarTrayTestWindow", L"tray test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                           nullptr, nullptr, Self(), nullptr);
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

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_shell = &shell;
        TrayShellNotifyIcon = FakeNotifyIcon;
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
    BOOL CreateDefault(Probe& tray)
    {
        return tray.Create(Self(), window, WM_TRAY_NOTIFY, L"Pelmar安全的上网", AppIcon(), IDR_TRAY_MENU,
                           FALSE, nullptr, nullptr, 0, 10);
    }
    const ShellCall& Last() { return shell.calls.back(); }

    FakeShell shell;
    HWND window = nullptr;
};

// ---- Create and the record --------------------------------------------------

TEST_F(TrayTest, CreateAddsTheIconWithMessageIconAndTip)
{
    Probe tray;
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
    EXPECT_TRUE(tray.m_enabled);
    EXPECT_TRUE(tray.m_extendedShell);
    EXPECT_FALSE(tray.m_hidden);
    EXPECT_FALSE(tray.m_removed);
    EXPECT_TRUE(tray.m_readdPending);
    EXPECT_EQ(tray.m_addFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(tray.GetCommandWindow(), window);
    EXPECT_NE(tray.m_hHiddenWnd, nullptr);
    wchar_t cls[64] = {};
    GetClassNameW(tray.m_hHiddenWnd, cls, 64);
    EXPECT_EQ(std::wstring(cls), L"TrayIconClass");
    EXPECT_FALSE(IsWindowVisible(tray.m_hHiddenWnd));
}

TEST_F(TrayTest, CreateWithABalloonShowsItOnceAndCutsTheTexts)
{
    Probe tray;
    std::wstring tip = Repeat(L'T', 200), text = Repeat(L'B', 300), title = Repeat(L'H', 100);
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, tip.c_str(), AppIcon(), 130, FALSE,
                            text.c_str(), title.c_str(), NIIF_INFO, 7));
    const ShellCall& c = Last();
    EXPECT_EQ(c.data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO));
    EXPECT_EQ(std::wstring(c.data.szTip), Repeat(L'T', 127));
    EXPECT_EQ(std::wstring(c.data.szInfo), Repeat(L'B', 255));
    EXPECT_EQ(std::wstring(c.data.szInfoTitle), Repeat(L'H', 63));
    EXPECT_EQ(c.data.uTimeout, 7000u);
    EXPECT_EQ(c.data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
    // Not shown again by a later modify or add.
    EXPECT_EQ(tray.m_notifyData.szInfo[0], L'\0');
    tray.RemoveAndAddIcon();
    EXPECT_EQ(Last().data.szInfo[0], L'\0');
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
}

TEST_F(TrayTest, RefusedAddLeavesTheIconRemovedAndChangesAreKept)
{
    shell.refuseAll = true;
    Probe tray;
    EXPECT_FALSE(CreateDefault(tray));
    EXPECT_TRUE(tray.m_removed);
    EXPECT_TRUE(tray.m_hidden);
    EXPECT_FALSE(tray.m_readdPending);
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"later"));
    EXPECT_EQ(shell.calls.size(), before) << "a hidden icon sends nothing";
    shell.refuseAll = false;
    EXPECT_TRUE(tray.AddIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(std::wstring(Last().data.szTip), L"later");
}

TEST_F(TrayTest, HiddenStartCarriesTheHiddenStateAndShowIconRevealsIt)
{
    Probe tray;
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), 130, TRUE, L"b", nullptr, 0, 1));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE));
    EXPECT_EQ(Last().data.dwState, static_cast<DWORD>(NIS_HIDDEN));
    EXPECT_EQ(Last().data.dwStateMask, static_cast<DWORD>(NIS_HIDDEN));
    EXPECT_TRUE(tray.m_hidden);
    EXPECT_FALSE(tray.m_removed);
    EXPECT_TRUE(tray.ShowIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_STATE));
    EXPECT_EQ(Last().data.dwState, 0u);
    EXPECT_FALSE(tray.m_hidden);
}

// ---- the modify rule ----------------------------------------------------------

TEST_F(TrayTest, EachChangeSendsOnlyItsOwnFlag)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    HWND other = MakeWindow();
    struct Case { const char* what; std::function<BOOL()> change; UINT flag; };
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
    Probe tray;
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
    Probe tray;
    EXPECT_FALSE(tray.SetIcon(AppIcon()));
    EXPECT_EQ(tray.m_restIcon, AppIcon()) << "SetIcon still remembers its icon";
    EXPECT_FALSE(tray.ReplaceIcon(AppIcon()));
    EXPECT_FALSE(tray.SetTooltipText(L"x"));
    EXPECT_EQ(tray.m_notifyData.hIcon, nullptr);
    EXPECT_EQ(tray.m_notifyData.szTip[0], L'\0');
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_TRUE(tray.HideIcon());
    EXPECT_EQ(tray.GetIcon(), nullptr);
    EXPECT_EQ(tray.GetTooltipText(), nullptr);
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(TrayTest, TooltipsAreCutAndLoadedFromStrings)
{
    Probe tray;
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
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    EXPECT_TRUE(tray.ShowBalloon(Repeat(L'b', 300).c_str(), Repeat(L't', 100).c_str(), NIIF_WARNING, 3));
    const ShellCall& c = Last();
    EXPECT_EQ(c.message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(c.data.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(std::wstring(c.data.szInfo), Repeat(L'b', 255));
    EXPECT_EQ(std::wstring(c.data.szInfoTitle), Repeat(L't', 63));
    EXPECT_EQ(c.data.dwInfoFlags, static_cast<DWORD>(NIIF_WARNING));
    EXPECT_EQ(c.data.uTimeout, 3000u);
    EXPECT_EQ(tray.m_notifyData.szInfo[0], L'\0');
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
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.RemoveIcon());
    EXPECT_FALSE(tray.ShowBalloon(L"text", nullptr, NIIF_INFO, 3));
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_INFO));
}

// ---- clicks and the popup menu -------------------------------------------------------

TEST_F(TrayTest, LeftReleasePostsTheDefaultCommandOncePerRelease)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    TakePosted(window, WM_COMMAND);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONUP), 1);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONUP), 1);  // a double click
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_MOUSEMOVE), 1);
    auto posted = TakePosted(window, WM_COMMAND);
    ASSERT_EQ(posted.size(), 2u);
    for (const MSG& m : posted) {
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(ID_CMD_SETTINGS));
        EXPECT_EQ(m.lParam, 0);
    }
}

TEST_F(TrayTest, CallbackForAnotherIconDoesNothing)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    TakePosted(window, WM_COMMAND);
    for (LPARAM event : {WM_LBUTTONUP, WM_RBUTTONUP}) {
        EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU + 1, event), 0);
    }
    EXPECT_EQ(tray.prepared, 0);
    EXPECT_TRUE(TakePosted(window, WM_COMMAND).empty());
}

TEST_F(TrayTest, DefaultCommandByIdOrPosition)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    struct Case { UINT item; BOOL byPosition; WPARAM command; };
    const Case cases[] = {
        {ID_CMD_EXIT, FALSE, ID_CMD_EXIT},
        {2, TRUE, ID_CMD_ABOUT},
        {9, TRUE, ID_CMD_EXIT},
        {40, TRUE, static_cast<WPARAM>(0xFFFFFFFFu)},  // no item there
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(tray.SetDefaultCommandItem(c.item, c.byPosition));
        UINT item; BOOL byPosition;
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
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    HWND commands = MakeWindow();
    tray.SetCommandWindow(commands);
    EXPECT_EQ(tray.GetCommandWindow(), commands);

    tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    tray.chooseFirstItem = true;
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    EXPECT_EQ(tray.prepared, 1);
    EXPECT_EQ(tray.connectState & (MF_GRAYED | MF_DISABLED), static_cast<UINT>(MF_GRAYED | MF_DISABLED));
    EXPECT_EQ(tray.disconnectState & (MF_GRAYED | MF_DISABLED), 0u);
    auto chosen = TakePosted(commands, WM_COMMAND);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(LOWORD(chosen[0].wParam), ID_CMD_SETTINGS);
    EXPECT_TRUE(TakePosted(window, WM_COMMAND).empty());
    EXPECT_EQ(TakePosted(window, WM_NULL).size(), 1u) << "WM_NULL after the menu";

    // The popup is loaded afresh: now Disconnect is grayed and Connect is not.
    tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
    tray.chooseFirstItem = false;
    EXPECT_EQ(tray.HandleTrayNotification(IDR_TRAY_MENU, WM_RBUTTONUP), 1);
    EXPECT_EQ(tray.connectState & (MF_GRAYED | MF_DISABLED), 0u);
    EXPECT_EQ(tray.disconnectState & (MF_GRAYED | MF_DISABLED), static_cast<UINT>(MF_GRAYED | MF_DISABLED));
    EXPECT_TRUE(TakePosted(commands, WM_COMMAND).empty()) << "cancelled menu sends nothing";

    tray.ClearDisabledMenuItem();
    EXPECT_EQ(tray.m_disabledItem, 0u);
    DestroyWindow(commands);
}

TEST_F(TrayTest, MissingMenuShowsAndPostsNothing)
{
    Probe tray;
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), 4321, FALSE, nullptr, nullptr, 0, 1));
    TakePosted(window, WM_COMMAND);
    EXPECT_EQ(tray.HandleTrayNotification(4321, WM_RBUTTONUP), 0);
    EXPECT_EQ(tray.HandleTrayNotification(4321, WM_LBUTTONUP), 0);
    EXPECT_EQ(tray.prepared, 0);
    EXPECT_TRUE(TakePosted(window, WM_COMMAND).empty());
    EXPECT_FALSE(tray.SetDefaultCommandItem(1, TRUE));
}

TEST_F(TrayTest, WithoutANotifyWindowTheHiddenWindowTakesTheCallback)
{
    Probe tray;
    ASSERT_TRUE(tray.Create(Self(), nullptr, WM_APP + 7, L"tip", AppIcon(), IDR_TRAY_MENU, FALSE, nullptr, nullptr, 0, 1));
    EXPECT_EQ(tray.GetNotifyWindow(), tray.m_hHiddenWnd);
    tray.SetCommandWindow(window);
    TakePosted(window, WM_COMMAND);
    EXPECT_EQ(SendMessageW(tray.m_hHiddenWnd, WM_APP + 7, IDR_TRAY_MENU, WM_LBUTTONUP), 1);
    auto posted = TakePosted(window, WM_COMMAND);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, static_cast<WPARAM>(ID_CMD_SETTINGS));
}

// ---- icons from resources, files and the system ---------------------------------------

TEST_F(TrayTest, IconsFromResourcesFilesAndTheSystem)
{
    Probe tray;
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
    if (info.hbmColor) DeleteObject(info.hbmColor);
    // The next loaded icon takes its place, and the earlier one is released.
    EXPECT_TRUE(tray.SetIconFromResource(IDI_FAILED));
    EXPECT_NE(Last().data.hIcon, loaded);
    EXPECT_FALSE(GetIconInfo(loaded, &info));

    EXPECT_FALSE(tray.SetIconFromFile(L"C:\\no\\such\\icon.ico"));
    EXPECT_FALSE(tray.SetIconFromFile(nullptr));

    EXPECT_TRUE(tray.SetSystemIcon(reinterpret_cast<ULONG_PTR>(IDI_WARNING)));
    EXPECT_EQ(Last().data.hIcon, LoadIconW(nullptr, IDI_WARNING));
    EXPECT_EQ(tray.m_restIcon, LoadIconW(nullptr, IDI_WARNING));
    EXPECT_TRUE(tray.ShowSystemIcon(IDI_ERROR));
    EXPECT_EQ(Last().data.hIcon, LoadIconW(nullptr, IDI_ERROR));
    EXPECT_EQ(tray.m_restIcon, LoadIconW(nullptr, IDI_WARNING)) << "ShowSystemIcon is not remembered";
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
    wchar_t dirPath[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dirPath);
    GetTempFileNameW(dirPath, L"ico", 0, path);
    FILE* f = _wfopen(path, L"wb");
    ASSERT_NE(f, nullptr);
    fwrite(ico.data(), 1, ico.size(), f);
    fclose(f);

    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetIconFromFile(path));
    ASSERT_EQ(shell.calls.size(), before + 1);
    EXPECT_EQ(Last().data.uFlags, static_cast<UINT>(NIF_ICON));
    EXPECT_NE(Last().data.hIcon, nullptr);
    DeleteFileW(path);
}

// ---- animation -------------------------------------------------------------------

TEST_F(TrayTest, FramesFollowInOrderAndStopShowsTheRestingIcon)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_EQ(tray.m_frames.size(), 4u);
    ASSERT_TRUE(tray.StartAnimation(60000, 15));  // ticks are driven by hand below
    EXPECT_EQ(tray.m_animTimer, static_cast<UINT_PTR>(ID_TIMER_ANIMATION));
    EXPECT_EQ(tray.m_restIcon, AppIcon());
    EXPECT_FALSE(tray.m_animationFinished);
    size_t before = shell.calls.size();
    for (int i = 0; i < 6; ++i) tray.Tick();
    std::vector<HICON> shown;
    for (size_t i = before; i < shell.calls.size(); ++i) {
        EXPECT_EQ(shell.calls[i].data.uFlags, static_cast<UINT>(NIF_ICON));
        shown.push_back(shell.calls[i].data.hIcon);
    }
    EXPECT_EQ(shown, (std::vector<HICON>{Frame(1), Frame(2), Frame(3), Frame(0), Frame(1), Frame(2)}));

    // SetIcon during the animation: shown at once, replaced by the next frame,
    // and back for good when the animation stops.
    HICON green = LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED));
    EXPECT_TRUE(tray.SetIcon(green));
    EXPECT_EQ(Last().data.hIcon, green);
    tray.Tick();
    EXPECT_EQ(Last().data.hIcon, Frame(3));
    EXPECT_TRUE(tray.StopAnimation());
    EXPECT_EQ(Last().data.hIcon, green);
    EXPECT_EQ(tray.m_animTimer, 0u);
    EXPECT_FALSE(tray.m_animationFinished);

    before = shell.calls.size();
    EXPECT_FALSE(tray.StopAnimation());
    EXPECT_EQ(shell.calls.size(), before) << "a second stop shows nothing";
    tray.Tick();
    EXPECT_EQ(shell.calls.size(), before) << "no ticks once stopped";
}

TEST_F(TrayTest, RestartBeginsAgainAtFrameOneWithTheSameRestingIcon)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    tray.Tick();
    tray.Tick();
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    EXPECT_EQ(Last().data.hIcon, AppIcon()) << "the restart showed the resting icon first";
    EXPECT_EQ(tray.m_restIcon, AppIcon());
    EXPECT_EQ(tray.m_frameIndex, 0u);
    tray.Tick();
    EXPECT_EQ(Last().data.hIcon, Frame(1));
    tray.StopAnimation();
}

TEST_F(TrayTest, FrameListEdgeCases)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    // Reversed range: refused, the list stays.
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_2));
    EXPECT_FALSE(tray.SetAnimationFrames(IDI_CONNECTING_4, IDI_CONNECTING_1));
    EXPECT_EQ(tray.m_frames, (std::vector<HICON>{Frame(0), Frame(1)}));
    // A missing resource becomes a null frame.
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_FAILED, IDI_FAILED + 1));
    EXPECT_EQ(tray.m_frames.size(), 2u);
    EXPECT_EQ(tray.m_frames[1], nullptr);
    // A one-frame list shows frame 0 on every tick.
    HICON one = Frame(2);
    ASSERT_TRUE(tray.SetAnimationFrames(&one, 0));
    ASSERT_TRUE(tray.StartAnimation(60000, 0));
    for (int i = 0; i < 3; ++i) {
        tray.Tick();
        EXPECT_EQ(Last().data.hIcon, one);
    }
    tray.StopAnimation();
}

TEST_F(TrayTest, StartWithAnEmptyListChangesNothing)
{
    Probe idle;
    ASSERT_TRUE(CreateDefault(idle));
    size_t before = shell.calls.size();
    EXPECT_FALSE(idle.StartAnimation(30, 15));
    EXPECT_EQ(idle.m_animTimer, 0u);
    EXPECT_EQ(shell.calls.size(), before);

    // A running animation goes on when the new list is refused... and when
    // the list is emptied, StartAnimation leaves the running one alone.
    ASSERT_TRUE(idle.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_TRUE(idle.StartAnimation(60000, 0));
    idle.m_frames.clear();
    EXPECT_FALSE(idle.StartAnimation(30, 15));
    EXPECT_EQ(idle.m_animTimer, static_cast<UINT_PTR>(ID_TIMER_ANIMATION));
    EXPECT_EQ(idle.m_restIcon, AppIcon());
    idle.StopAnimation();
}

// Runs the message loop until the animation reports its end (or a generous
// safety bound passes, which fails the test by the flag left clear).
void PumpUntilFinished(Probe& tray, DWORD boundMs)
{
    ULONGLONG end = GetTickCount64() + boundMs;
    MSG msg;
    while (!tray.m_animationFinished && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

TEST_F(TrayTest, TwoSecondAnimationEndsAfterTheThirdWholeSecond)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    size_t before = shell.calls.size();
    ULONGLONG startMs = GetTickCount64();
    ASSERT_TRUE(tray.StartAnimation(50, 2));
    int64_t startSecond = tray.m_animStart;
    PumpUntilFinished(tray, 20000);
    ULONGLONG elapsed = GetTickCount64() - startMs;
    ASSERT_TRUE(tray.m_animationFinished);
    EXPECT_EQ(tray.m_animTimer, 0u);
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
    std::printf("[ figures  ] 2-second animation: %zu frames, ended after %llu ms\n",
                shell.calls.size() - before - 1, static_cast<unsigned long long>(elapsed));
    // The flag outlives a stop; only the next start clears it.
    tray.StopAnimation();
    EXPECT_TRUE(tray.m_animationFinished);
    ASSERT_TRUE(tray.StartAnimation(60000, 2));
    EXPECT_FALSE(tray.m_animationFinished);
    tray.StopAnimation();
}

TEST_F(TrayTest, ClockSetBackKeepsTheAnimationGoing)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    ASSERT_TRUE(tray.StartAnimation(60000, 2));
    tray.m_animStart += 3600;  // the calendar clock went back an hour
    tray.Tick();
    EXPECT_FALSE(tray.m_animationFinished);
    EXPECT_EQ(Last().data.hIcon, Frame(1));
    tray.m_animStart -= 3600 + 3;  // and now more than 2 seconds have passed
    tray.Tick();
    EXPECT_TRUE(tray.m_animationFinished);
    EXPECT_EQ(Last().data.hIcon, AppIcon());
}

TEST_F(TrayTest, FailedTimerStartsNothingButKeepsTheRestingIcon)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    DestroyWindow(tray.m_hHiddenWnd);  // no window for the timer
    EXPECT_FALSE(tray.StartAnimation(30, 2));
    EXPECT_EQ(tray.m_animTimer, 0u);
    EXPECT_FALSE(tray.m_animationFinished);
    EXPECT_EQ(tray.m_restIcon, AppIcon());
    tray.ReplaceIcon(Frame(2));
    EXPECT_FALSE(tray.StopAnimation());
    EXPECT_EQ(Last().data.hIcon, AppIcon());
    tray.m_hHiddenWnd = nullptr;
}

TEST_F(TrayTest, WithoutTheExtendedShellNoBalloonsAndHidingRemoves)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    tray.m_extendedShell = FALSE;
    size_t before = shell.calls.size();
    EXPECT_FALSE(tray.ShowBalloon(L"text", L"title", NIIF_INFO, 3));
    EXPECT_EQ(shell.calls.size(), before);
    EXPECT_EQ(tray.m_notifyData.szInfoTitle[0], L'\0');
    EXPECT_TRUE(tray.HideIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(tray.m_removed);
    EXPECT_TRUE(tray.ShowIcon());
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_FALSE(tray.m_hidden);
}

TEST_F(TrayTest, UnlimitedAnimationNeverFinishes)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4));
    for (int seconds : {0, -5}) {
        ASSERT_TRUE(tray.StartAnimation(60000, seconds));
        tray.m_animStart -= 1000;  // as if it had run for a long time
        tray.Tick();
        EXPECT_FALSE(tray.m_animationFinished);
        EXPECT_EQ(tray.m_animTimer, static_cast<UINT_PTR>(ID_TIMER_ANIMATION));
        tray.StopAnimation();
    }
}

// ---- taskbar re-creation -----------------------------------------------------------

TEST_F(TrayTest, TaskbarCreatedReAddsAVisibleIconWithItsCurrentContents)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    HICON green = LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED));
    tray.SetIcon(green);
    tray.SetTooltipText(L"current");
    shell.icons.clear();  // the shell restarted and lost its icons
    size_t before = shell.calls.size();
    SendMessageW(tray.m_hHiddenWnd, CSystemTray::s_taskbarCreatedMessage, 0, 0);
    ASSERT_EQ(shell.calls.size(), before + 2);
    EXPECT_EQ(shell.calls[before].message, static_cast<DWORD>(NIM_MODIFY)) << "asks first";
    const ShellCall& add = Last();
    EXPECT_EQ(add.message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(add.data.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(add.data.hIcon, green);
    EXPECT_EQ(std::wstring(add.data.szTip), L"current");
    EXPECT_EQ(add.data.uCallbackMessage, static_cast<UINT>(WM_TRAY_NOTIFY));
    EXPECT_FALSE(tray.m_hidden);
    EXPECT_TRUE(tray.m_readdPending);
    EXPECT_EQ(shell.icons.size(), 1u);
}

TEST_F(TrayTest, WorkAreaChangeLeavesAnIconTheShellStillHolds)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    size_t before = shell.calls.size();
    SendMessageW(tray.m_hHiddenWnd, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
    ASSERT_EQ(shell.calls.size(), before + 1);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(Last().data.uFlags, 0u);
    EXPECT_FALSE(tray.m_hidden);
    SendMessageW(tray.m_hHiddenWnd, WM_SETTINGCHANGE, SPI_SETDESKWALLPAPER, 0);
    EXPECT_EQ(shell.calls.size(), before + 1) << "other settings are ignored";
    shell.icons.clear();
    SendMessageW(tray.m_hHiddenWnd, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
}

TEST_F(TrayTest, TaskbarCreatedNeverBringsBackARemovedOrHiddenIcon)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    ASSERT_TRUE(tray.RemoveIcon());
    EXPECT_FALSE(tray.m_readdPending);
    size_t before = shell.calls.size();
    SendMessageW(tray.m_hHiddenWnd, CSystemTray::s_taskbarCreatedMessage, 0, 0);
    EXPECT_EQ(shell.calls.size(), before);

    ASSERT_TRUE(tray.AddIcon());
    ASSERT_TRUE(tray.HideIcon());
    shell.icons.clear();
    before = shell.calls.size();
    SendMessageW(tray.m_hHiddenWnd, CSystemTray::s_taskbarCreatedMessage, 0, 0);
    EXPECT_EQ(shell.calls.size(), before);
}

TEST_F(TrayTest, RefusedReAddMarksTheIconHidden)
{
    Probe tray;
    ASSERT_TRUE(CreateDefault(tray));
    shell.refuseAll = true;
    SendMessageW(tray.m_hHiddenWnd, CSystemTray::s_taskbarCreatedMessage, 0, 0);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
    EXPECT_TRUE(tray.m_hidden);
    EXPECT_FALSE(tray.m_readdPending);
    size_t before = shell.calls.size();
    EXPECT_TRUE(tray.SetTooltipText(L"kept"));
    EXPECT_EQ(shell.calls.size(), before);
}

TEST_F(TrayTest, DestructionRemovesTheIconAndTheHiddenWindow)
{
    HWND hidden;
    {
        Probe tray;
        ASSERT_TRUE(CreateDefault(tray));
        hidden = tray.m_hHiddenWnd;
    }
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(shell.icons.empty());
    EXPECT_FALSE(IsWindow(hidden));
}

TEST_F(TrayTest, ConstructorWithArgumentsCreates)
{
    Probe tray(Self(), window, WM_TRAY_NOTIFY, L"tip", AppIcon(), IDR_TRAY_MENU);
    EXPECT_TRUE(tray.m_enabled);
    EXPECT_FALSE(tray.m_removed);
    EXPECT_EQ(tray.m_disabledItem, 0u);
    EXPECT_EQ(Last().message, static_cast<DWORD>(NIM_ADD));
}

// ---- the tray rectangle and window helpers ---------------------------------------

APPBARDATA g_bar;
UINT_PTR g_barAnswer;
UINT_PTR WINAPI FakeAppBar(DWORD message, PAPPBARDATA data)
{
    if (message != ABM_GETTASKBARPOS || data->cbSize != sizeof(APPBARDATA)) return 0;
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
    struct Case { UINT edge; RECT bar; RECT expected; };
    const RECT unchanged = {1, 2, 3, 4};
    const Case cases[] = {
        {ABE_RIGHT, {740, 0, 800, 600}, {740, 500, 800, 584}},   // vertical, right edge
        {ABE_LEFT, {0, 0, 60, 600}, {0, 500, 60, 584}},
        {ABE_BOTTOM, {0, 570, 800, 600}, {700, 570, 784, 600}},
        {ABE_TOP, {0, 0, 800, 30}, {700, 0, 784, 30}},
        {7, {0, 0, 800, 30}, unchanged},
    };
    for (const auto& c : cases) {
        g_bar.uEdge = c.edge;
        g_bar.rc = c.bar;
        RECT out = unchanged;
        CSystemTray::FindTrayAreaRect(&out);
        EXPECT_TRUE(SameRect(out, c.expected)) << "edge " << c.edge << ": " << out.left << "," << out.top
                                               << "," << out.right << "," << out.bottom;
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
    struct Case { RECT clock; RECT expected; };
    // Taskbar 0,570-800,600; notification area 600,570-800,600.
    const Case cases[] = {
        {{740, 570, 800, 600}, {600, 570, 740, 600}},  // beside the icons
        {{700, 570, 800, 595}, {600, 570, 700, 600}},  // bottom only 5 above: still beside
        {{600, 570, 800, 580}, {600, 580, 800, 600}},  // above the icons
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

class RealShellTest : public ::testing::Test {
protected:
    void SetUp() override { window = MakeWindow(); }
    void TearDown() override { DestroyWindow(window); }
    HWND window = nullptr;
};

TEST_F(RealShellTest, AddModifyBalloonAndRemoveAreAccepted)
{
    ASSERT_EQ(TrayShellNotifyIcon, &Shell_NotifyIconW);
    Probe tray;
    ASSERT_TRUE(tray.Create(Self(), window, WM_TRAY_NOTIFY, L"Pelmar安全的上网", AppIcon(), IDR_TRAY_MENU,
                            FALSE, nullptr, nullptr, 0, 10));
    EXPECT_FALSE(tray.m_removed);
    EXPECT_TRUE(tray.SetIcon(LoadIconW(Self(), MAKEINTRESOURCEW(IDI_CONNECTED))));
    EXPECT_TRUE(tray.SetTooltipText(static_cast<UINT>(IDS_PROXY_INFO)));
    EXPECT_TRUE(tray.ShowBalloon(static_cast<UINT>(IDS_PROXY_INFO), 0u, NIIF_INFO, 3u));
    EXPECT_TRUE(tray.HideIcon());
    EXPECT_TRUE(tray.ShowIcon());
    // A work-area change must not mark an icon the shell still holds hidden.
    SendMessageW(tray.m_hHiddenWnd, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
    EXPECT_FALSE(tray.m_hidden);
    EXPECT_TRUE(tray.SetTooltipText(L"still there"));
    // The shell refuses a second add of the same icon.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &tray.m_notifyData));
    EXPECT_TRUE(tray.RemoveIcon());
    EXPECT_TRUE(tray.m_removed);
    EXPECT_TRUE(tray.AddIcon());
    // After a lost icon (as after a new taskbar) the re-add path puts it back.
    NOTIFYICONDATAW gone = tray.m_notifyData;
    gone.uFlags = 0;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    SendMessageW(tray.m_hHiddenWnd, CSystemTray::s_taskbarCreatedMessage, 0, 0);
    EXPECT_FALSE(tray.m_hidden);
    EXPECT_TRUE(tray.SetTooltipText(L"back again")) << "the shell knows the icon again";
}

} // namespace
