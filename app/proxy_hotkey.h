// proxy_hotkey.h: the menu item "系统代理" and the global hotkey (`hotkey`
// in [setting], Ctrl+Alt+P when missing, empty for none) that switch the
// system proxy the way the settings dialog's box does, through the journal:
// while connected, on (127.0.0.1:8123) or the user's own settings back;
// while not connected, switching on is refused with a balloon, since
// nothing serves the port. auto_openie is neither read nor written here.
// A hotkey text that cannot be read is logged and no hotkey is registered;
// a hotkey another program holds is reported once (balloon and log) and
// the menu item still works. UI thread only.
#pragma once

#include "globals.h"

class Connection;
class CSystemTray;

// Registers the hotkey for window (WM_HOTKEY with wParam ID_CMD_SYSTEM_PROXY).
void RegisterProxyHotkey(HWND window, CSystemTray& tray);
void UnregisterProxyHotkey(HWND window);

// The menu item's command and the hotkey.
void ToggleSystemProxy(Connection& connection, CSystemTray& tray);

// WM_INITMENUPOPUP of the tray menu: the item's check mark (our proxy on)
// and the hotkey beside its text.
void PrepareProxyMenuItem(HMENU popup, const Connection& connection);
