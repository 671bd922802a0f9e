// tray_demo.cpp: a small program built with the tray component for looking at
// the real tray. Run in a Wine virtual desktop that has a taskbar:
//
//   wine explorer /desktop=shell,800x600 tray_demo.exe STAGE_FOLDER
//
// It puts the application icon in the tray with a balloon, plays the
// connecting animation, lets a 2-second animation run out so that it ends on
// the resting icon, then shows the connected and the failed icon. At each
// stage it writes "<stage> <balloon shown 0|1> <tray rectangle>" to
// STAGE_FOLDER\stage.txt and waits, pumping messages, until STAGE_FOLDER\go-<stage>
// exists, so that a script can take a screenshot of every stage.
#include "SystemTray.h"
#include "resource.h"
#include "window_messages.h"

#include <string>

namespace {

std::wstring g_folder;

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Pump(DWORD ms)
{
    ULONGLONG end = GetTickCount64() + ms;
    MSG msg;
    do {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } while (GetTickCount64() < end);
}

// Reports a stage and waits for the script's go-ahead (at most ten minutes).
void Stage(const char* name, BOOL balloon)
{
    RECT tray = {};
    CSystemTray::FindTrayAreaRect(&tray);
    char line[160];
    int n =
        wsprintfA(line, "%s %d %ld %ld %ld %ld\n", name, balloon ? 1 : 0, tray.left, tray.top, tray.right, tray.bottom);
    std::wstring tmp = g_folder + L"\\stage.tmp", file = g_folder + L"\\stage.txt";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(h, line, static_cast<DWORD>(n), &written, nullptr);
        CloseHandle(h);
        MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    std::wstring go = g_folder + L"\\go-";
    for (const char* p = name; *p; ++p)
        go += static_cast<wchar_t>(*p);
    for (int i = 0; i < 6000 && !Exists(go); ++i)
        Pump(100);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR args, int)
{
    g_folder = args && *args ? args : L".";
    if (g_folder.size() > 1 && g_folder.front() == L'"')
        g_folder = g_folder.substr(1, g_folder.size() - 2);

    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = L"PelmarTrayDemo";
    RegisterClassExW(&wc);
    HWND main = CreateWindowExW(0, wc.lpszClassName, L"tray demo", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, instance, nullptr);

    wchar_t title[128] = {};
    LoadStringW(instance, IDS_APP_TITLE, title, 128);
    HICON app = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    CSystemTray tray;
    if (!tray.Create(instance, main, WM_TRAY_NOTIFY, title, app, IDR_TRAY_MENU, FALSE, nullptr, nullptr, 0, 10))
        return 1;
    BOOL balloon = tray.ShowBalloon(IDS_PROXY_INFO, 0, NIIF_INFO, 10);
    Stage("app", balloon);

    tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
    tray.StartAnimation(30, 0);
    Pump(300);
    Stage("connecting", FALSE);

    // A 2-second animation that runs out and ends on the resting icon.
    tray.StartAnimation(50, 2);
    for (int i = 0; i < 200 && !tray.m_animationFinished; ++i)
        Pump(100);
    Stage(tray.m_animationFinished ? "rest" : "rest-not-reached", FALSE);

    tray.SetIcon(LoadIconW(instance, MAKEINTRESOURCEW(IDI_CONNECTED)));
    Stage("connected", FALSE);
    tray.SetIcon(LoadIconW(instance, MAKEINTRESOURCEW(IDI_FAILED)));
    Stage("failed", FALSE);

    tray.RemoveIcon();
    DestroyWindow(main);
    return 0;
}
