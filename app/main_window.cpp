// main_window.cpp: the window procedure of the hidden main window, its
// command table and the orderly shutdown, plus the creation of the window and
// of the tray icon. Everything here runs on the UI thread. The end of the
// session (log-off, shutdown) ends the program as Exit does.
#include "main_window.h"

#include "connection.h"
#include "dialogs.h"
#include "key_dialogs.h"
#include "log.h"
#include "proxy_hotkey.h"
#include "resource.h"
#include "route_query.h"
#include "updates.h"
#include "window_messages.h"
#include "settings.h"

#include <shlwapi.h>

#include <memory>
#include <string>

namespace {

constexpr UINT TrayIconId = IDR_TRAY_MENU; // the popup menu has the icon's id
constexpr UINT BalloonSecondsAtStart = 10;
// How long the start waits for a notification area that refuses the icon.
constexpr DWORD TrayWaitMs = 60000;
constexpr DWORD TrayRetryMs = 500;

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

void PaintMainWindow(HWND window)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    wchar_t text[100] = L"";
    LoadStringW(AppInstance, IDS_MAIN_TEXT, text, 100);
    DrawTextW(dc, text, -1, &client, DT_CENTER | DT_VCENTER | DT_WORDBREAK | DT_SINGLELINE);
    EndPaint(window, &paint);
}

// The connection of the run and its updates; they live until the process
// ends.
std::unique_ptr<Connection> TheConnection;
std::unique_ptr<Updates> TheUpdates;

// Opens a text file with the program registered for it; where its type has
// no program of its own, with the one that opens text files.
void OpenTextFile(const wchar_t* path)
{
    HINSTANCE opened = ShellExecuteW(nullptr, L"open", path, nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(opened) > 32)
        return;
    wchar_t program[MAX_PATH] = L"";
    DWORD length = MAX_PATH;
    if (FAILED(AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L".txt", L"open", program, &length)))
        return;
    wchar_t argument[PathCapacity + 2];
    wsprintfW(argument, L"\"%ls\"", path);
    ShellExecuteW(nullptr, L"open", program, argument, nullptr, SW_SHOWNORMAL);
}

// Opens pelmar.log (made empty first when nothing was written yet).
void OpenLog()
{
    wchar_t path[PathCapacity];
    if (!LogFilePath(path) || !EnsureLogFile())
        return;
    OpenTextFile(path);
}

// The rules file, made with the commented example (UTF-8 with a byte-order
// mark, CRLF line ends, as Notepad reads and writes it) when there is none.
// A file that exists is never written.
bool EnsureRulesFile(const wchar_t* path)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_EXISTS;
    const wchar_t* example = nullptr;
    int length = LoadStringW(AppInstance, IDS_RULES_EXAMPLE, reinterpret_cast<wchar_t*>(&example), 0);
    std::string text = "\xEF\xBB\xBF";
    int bytes = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, example, length, nullptr, 0, nullptr, nullptr) : 0;
    if (bytes > 0) {
        size_t at = text.size();
        text.resize(at + static_cast<size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, example, length, &text[at], bytes, nullptr, nullptr);
    }
    DWORD written = 0;
    bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    if (ok)
        LogFormat(IDS_LOG_RULES_CREATED, path);
    return ok;
}

void OpenRules()
{
    wchar_t path[PathCapacity];
    if (!RulesFilePath(path) || !EnsureRulesFile(path))
        return;
    OpenTextFile(path);
}

// The mode submenu shows the current mode as its marked radio item.
void MarkProxyMode(HMENU popup)
{
    if (GetMenuState(popup, ID_CMD_MODE_GLOBAL, MF_BYCOMMAND) == static_cast<UINT>(-1))
        return;
    UINT current = ReadProxyMode() == ProxyMode::BypassCn ? ID_CMD_MODE_BYPASS_CN : ID_CMD_MODE_GLOBAL;
    CheckMenuRadioItem(popup, ID_CMD_MODE_GLOBAL, ID_CMD_MODE_BYPASS_CN, current, MF_BYCOMMAND);
}

// The taskbar now draws at another DPI: the icon it shows is loaded again at
// the new small-icon size. During the connecting animation the frames are
// loaded again instead; the icon shown after it is loaded at the new size.
void OnDpiChanged(UINT dpi)
{
    SetTrayIconDpi(dpi);
    UINT id = TrayIconIdOf(Tray.GetIcon());
    if (id >= IDI_CONNECTING_1 && id <= IDI_CONNECTING_4)
        Tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
    else if (id != 0)
        Tray.SetIcon(LoadTrayIcon(AppInstance, id));
}

// Exit, a closed window and the end of the session come here; the second
// of them finds nothing left to do.
bool ShutDownDone = false;

void ShutDown()
{
    if (ShutDownDone)
        return;
    ShutDownDone = true;
    LogFormat(IDS_LOG_STOPPED);
    if (MainUpdates != nullptr)
        MainUpdates->Stop();
    UnregisterProxyHotkey(MainWindow);
    MainConnection->ShutDown();
    // Taken from the tray while its window still exists: a shell that finds
    // the window gone keeps a dead program's icon until the mouse passes it.
    Tray.RemoveIcon();
    PostQuitMessage(0);
}

// Returns true when the command was one of ours.
bool RunCommand(HWND window, UINT command)
{
    switch (command) {
    case ID_CMD_ABOUT:
        if (AboutDialogWindow == nullptr)
            DialogBoxParamW(AppInstance, MAKEINTRESOURCEW(IDD_ABOUT), window, AboutDialogProc, 0);
        return true;
    case ID_CMD_EXIT:
        DestroyWindow(window);
        return true;
    case ID_CMD_ANIMATE:
        Tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
        Tray.StartAnimation(50, 2);
        return true;
    case ID_CMD_SETTINGS:
        if (SettingsDialogWindow == nullptr)
            DialogBoxParamW(AppInstance, MAKEINTRESOURCEW(IDD_SETTINGS), window, SettingsDialogProc, 0);
        return true;
    case ID_CMD_ASK_PASSPHRASE:
        // Posted by the controller; it may have moved on meanwhile.
        if (PassphraseDialogWindow == nullptr && MainConnection->AskingPassphrase()) {
            SecretString passphrase;
            if (AskPassphrase(window, MainConnection->PassphraseKeyFile(), passphrase))
                MainConnection->PassphraseGiven(std::move(passphrase));
            else
                MainConnection->PassphraseRefused();
        }
        return true;
    case ID_CMD_REVIEW_HOST_KEY:
        if (HostKeyDialogWindow == nullptr && MainConnection->ChangedHostKeyPending()) {
            ChangedHostKey changed = MainConnection->ChangedKey();
            if (ReviewChangedHostKey(window, changed))
                MainConnection->AcceptChangedHostKey();
            else
                MainConnection->DeclineChangedHostKey();
        }
        return true;
    case ID_CMD_CONNECT:
        MainConnection->OnConnectCommand();
        return true;
    case ID_CMD_DISCONNECT:
        MainConnection->OnDisconnectCommand();
        return true;
    case ID_CMD_WEBSITE:
        MainConnection->OpenHomePage();
        return true;
    case ID_CMD_VIEW_LOG:
        OpenLog();
        return true;
    case ID_CMD_SYSTEM_PROXY:
        ToggleSystemProxy(*MainConnection, Tray);
        return true;
    case ID_CMD_MODE_GLOBAL:
        MainConnection->ChangeProxyMode(ProxyMode::Global);
        return true;
    case ID_CMD_MODE_BYPASS_CN:
        MainConnection->ChangeProxyMode(ProxyMode::BypassCn);
        return true;
    case ID_CMD_EDIT_RULES:
        OpenRules();
        return true;
    case ID_CMD_ROUTE_QUERY:
        OpenRouteQuery(window, *MainUpdates, MainConnection->Proxy());
        return true;
    case ID_CMD_CHECK_UPDATES:
        MainUpdates->CheckNow();
        return true;
    case ID_CMD_INSTALL_UPDATE:
        MainUpdates->InstallNewVersion();
        return true;
    }
    return false;
}

} // namespace

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (MainUpdates != nullptr && MainUpdates->HandleMessage(message, wParam, lParam))
        return 0;
    if (MainConnection != nullptr && MainConnection->HandleMessage(message, wParam, lParam, result))
        return result;
    switch (message) {
    case WM_DESTROY:
        ShutDown();
        return 0;
    case WM_QUERYENDSESSION:
        // Another program may still cancel the log-off: nothing changes yet.
        return TRUE;
    case WM_ENDSESSION:
        // The session ends: the process may be ended as soon as this returns.
        if (wParam)
            ShutDown();
        return 0;
    case WM_PAINT:
        PaintMainWindow(window);
        return 0;
    case WM_COMMAND:
        if (RunCommand(window, LOWORD(wParam)))
            return 0;
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_TRAY_NOTIFY:
        // While a changed host key waits for the user, a click on its balloon
        // or on the icon opens its review instead of the settings.
        if ((LOWORD(lParam) == NIN_BALLOONUSERCLICK || LOWORD(lParam) == WM_LBUTTONUP) && MainConnection != nullptr &&
            MainConnection->ChangedHostKeyPending()) {
            PostMessageW(window, WM_COMMAND, ID_CMD_REVIEW_HOST_KEY, 0);
            return 0;
        }
        return Tray.HandleTrayNotification(wParam, lParam);
    case WM_HOTKEY:
        if (wParam == ID_CMD_SYSTEM_PROXY && MainConnection != nullptr)
            ToggleSystemProxy(*MainConnection, Tray);
        return 0;
    case WM_INITMENUPOPUP:
        if (MainConnection != nullptr && !HIWORD(lParam))
            PrepareProxyMenuItem(reinterpret_cast<HMENU>(wParam), *MainConnection);
        if (MainUpdates != nullptr && !HIWORD(lParam))
            MainUpdates->PrepareMenu(reinterpret_cast<HMENU>(wParam));
        MarkProxyMode(reinterpret_cast<HMENU>(wParam));
        return 0;
    case WM_DPICHANGED:
        OnDpiChanged(LOWORD(wParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterMainWindowClass(HINSTANCE instance, const wchar_t* windowClass)
{
    WNDCLASSEXW windowClassRecord{};
    windowClassRecord.cbSize = sizeof windowClassRecord;
    windowClassRecord.style = CS_HREDRAW | CS_VREDRAW;
    windowClassRecord.lpfnWndProc = MainWindowProc;
    windowClassRecord.hInstance = instance;
    windowClassRecord.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    windowClassRecord.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    windowClassRecord.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClassRecord.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClassRecord.lpszMenuName = MAKEINTRESOURCEW(IDR_MAIN_MENU);
    windowClassRecord.lpszClassName = windowClass;
    RegisterClassExW(&windowClassRecord);
}

// The shell's notification area may not take icons yet: a start at logon
// comes before the taskbar, and a desktop that is still starting has none.
// The icon is offered again every half second for a minute, with the
// window's messages served meanwhile, before the start gives up.
bool WaitForTray()
{
    LogFormat(IDS_LOG_TRAY_WAIT);
    DWORD started = GetTickCount();
    while (GetTickCount() - started < TrayWaitMs) {
        DWORD until = GetTickCount() + TrayRetryMs;
        for (DWORD now = GetTickCount(); static_cast<LONG>(until - now) > 0; now = GetTickCount()) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, until - now, QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT)
                    return false;
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        if (Tray.AddIcon())
            return true;
    }
    LogFormat(IDS_LOG_TRAY_REFUSED, TrayWaitMs / 1000);
    return false;
}

bool CreateMainWindow(HINSTANCE instance, const wchar_t* windowClass, const wchar_t* title)
{
    AppInstance = instance;
    MainWindow = CreateWindowExW(0, windowClass, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                 nullptr, nullptr, instance, nullptr);
    if (MainWindow == nullptr)
        return false;
    TheConnection = std::make_unique<Connection>(Tray, MainWindow);
    MainConnection = TheConnection.get();
    TheUpdates = std::make_unique<Updates>(MainWindow, Tray, *TheConnection);
    MainUpdates = TheUpdates.get();
    wchar_t tip[128] = L"";
    ConnectionView::TipWithMode(IDS_APP_TITLE, tip);
    if (!Tray.Create(instance, MainWindow, WM_TRAY_NOTIFY, tip, LoadTrayIcon(instance, IDI_APP), TrayIconId, FALSE,
                     nullptr, nullptr, 0, BalloonSecondsAtStart) &&
        !WaitForTray())
        return false;
    ShowWindow(MainWindow, SW_HIDE);
    UpdateWindow(MainWindow);
    RegisterProxyHotkey(MainWindow, Tray);
    // Sharing with the local network as the settings say; the proxy is told
    // when it starts.
    if (ReadSettingInt(L"allow_lan", 0) == 1)
        TheConnection->ShareWithLan(true, true);
    return true;
}
