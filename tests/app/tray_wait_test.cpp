// tray_wait_test.cpp: the start when the shell's notification area refuses
// the icon at first (a start at logon before the taskbar, a desktop still
// starting): the main window is made with the real tray component, whose
// Shell_NotifyIconW pointer refuses the first adds, and the start goes on once
// the shell takes the icon instead of ending without a word.
#include "main_window.h"
#include "resource.h"
#include "testdir.h"
#include "ui_globals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

int Adds = 0;
int Refusals = 0;

BOOL WINAPI RefuseFirstAdds(DWORD message, PNOTIFYICONDATAW)
{
    if (message != NIM_ADD)
        return TRUE;
    return ++Adds > Refusals;
}

BOOL WINAPI IgnoreShellCall(DWORD, PNOTIFYICONDATAW)
{
    return TRUE;
}

std::string Utf8(UINT id)
{
    wchar_t text[256] = L"";
    LoadStringW(GetModuleHandleW(nullptr), id, text, 256);
    char bytes[1024] = "";
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
    return bytes;
}

TEST(TrayWait, TheStartOffersTheIconAgainUntilTheShellTakesIt)
{
    TempDir dir;
    wcscpy(DataDirectory, dir.path().c_str());
    wcscpy(StartDirectory, dir.path().c_str());
    HINSTANCE instance = GetModuleHandleW(nullptr);
    RegisterMainWindowClass(instance, L"PelmarTrayWaitTest");
    Refusals = 3;
    TrayShellNotifyIcon = RefuseFirstAdds;

    DWORD started = GetTickCount();
    ASSERT_TRUE(CreateMainWindow(instance, L"PelmarTrayWaitTest", L"Pelmar"));
    std::printf("the shell took the icon at add %d, %.1f s after the first\n", Adds,
                (GetTickCount() - started) / 1000.0);
    EXPECT_EQ(Adds, Refusals + 1);
    EXPECT_TRUE(IsWindow(MainWindow));
    std::string log = ReadBytes(dir / L"pelmar.log");
    EXPECT_NE(log.find(Utf8(IDS_LOG_TRAY_WAIT)), std::string::npos) << log;

    // Gone without the shutdown of a run: it would end the prefix's clients
    // by name, other tests' among them.
    TrayShellNotifyIcon = IgnoreShellCall;
    Tray.RemoveIcon();
    SetWindowLongPtrW(MainWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(MainWindow);
}

} // namespace
