// proxy_hotkey.cpp: see proxy_hotkey.h.
#include "proxy_hotkey.h"

#include "connection.h"
#include "hotkey.h"
#include "log.h"
#include "resource.h"
#include "SystemTray.h"

#include <cwchar>
#include <string>

namespace {

constexpr DWORD BalloonInfoIcon = 1; // NIIF_INFO
constexpr UINT BalloonSeconds = 3;
// A held hotkey sends one WM_HOTKEY, not one per key repeat (Windows 7 on;
// a system that refuses the flag gets the hotkey without it).
constexpr UINT NoRepeat = 0x4000; // MOD_NOREPEAT

// The hotkey as registered, for the menu; empty when there is none.
wchar_t RegisteredHotkey[HotkeyTextCapacity] = L"";

std::wstring LoadText(UINT id)
{
    wchar_t text[512] = L"";
    LoadStringW(AppInstance, id, text, 512);
    return text;
}

} // namespace

void RegisterProxyHotkey(HWND window, CSystemTray& tray)
{
    RegisteredHotkey[0] = L'\0';
    Hotkey hotkey;
    wchar_t text[HotkeyTextCapacity];
    HotkeyParse parsed = ReadHotkeySetting(hotkey, text);
    if (parsed == HotkeyParse::None)
        return;
    if (parsed == HotkeyParse::Invalid) {
        LogFormat(IDS_LOG_HOTKEY_INVALID, text);
        return;
    }
    wchar_t shown[HotkeyTextCapacity] = L"";
    FormatHotkey(hotkey, shown, HotkeyTextCapacity);
    bool registered = RegisterHotKey(window, ID_CMD_SYSTEM_PROXY, hotkey.modifiers | NoRepeat, hotkey.key) ||
                      (GetLastError() == ERROR_INVALID_PARAMETER &&
                       RegisterHotKey(window, ID_CMD_SYSTEM_PROXY, hotkey.modifiers, hotkey.key));
    if (!registered) {
        DWORD error = GetLastError();
        LogFormat(IDS_LOG_HOTKEY_TAKEN, shown, error);
        wchar_t balloon[512];
        swprintf(balloon, 512, LoadText(IDS_HOTKEY_TAKEN).c_str(), shown);
        tray.ShowBalloon(balloon, L"", BalloonInfoIcon, BalloonSeconds);
        return;
    }
    wcscpy(RegisteredHotkey, shown);
}

void UnregisterProxyHotkey(HWND window)
{
    if (RegisteredHotkey[0])
        UnregisterHotKey(window, ID_CMD_SYSTEM_PROXY);
    RegisteredHotkey[0] = L'\0';
}

void ToggleSystemProxy(Connection& connection, CSystemTray& tray)
{
    bool ours = connection.SystemProxyOurs();
    // Giving the user's settings back is always right; pointing the system
    // at the proxy only while the tunnel serves it.
    if (!ours && connection.State() != ConnectionState::Connected) {
        tray.ShowBalloon(IDS_SYSTEM_PROXY_REFUSED, 0u, BalloonInfoIcon, BalloonSeconds);
        return;
    }
    connection.SwitchSystemProxy(!ours);
}

void PrepareProxyMenuItem(HMENU popup, const Connection& connection)
{
    std::wstring text = LoadText(IDS_MENU_SYSTEM_PROXY);
    if (RegisteredHotkey[0])
        text += std::wstring(L"\t") + RegisteredHotkey;
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_STRING | MIIM_STATE;
    item.dwTypeData = &text[0];
    item.fState = connection.SystemProxyOurs() ? MFS_CHECKED : MFS_UNCHECKED;
    SetMenuItemInfoW(popup, ID_CMD_SYSTEM_PROXY, FALSE, &item);
}
