// ui_globals.h: the process-wide values of the UI thread. Each exists once per
// process and lives for the whole run; only the UI thread reads or writes them.
#pragma once

#include "globals.h"
#include "SystemTray.h"

#include <cstdint>

class Connection;
class Updates;

// The one tray icon object. It is built by static initialisation before
// wWinMain runs and destroyed at process exit, which takes the icon out of the
// notification area.
extern CSystemTray Tray;

// The hidden main window: target of every command, the poll timer and the
// reports of the tunnel's threads.
extern HWND MainWindow;
// The connection of the run, made with the main window (CreateMainWindow).
extern Connection* MainConnection;
// The updates of the run, made with it.
extern Updates* MainUpdates;

// Re-entrancy guards of the two modal dialogs: the dialog's window while it is
// open, null otherwise.
extern HWND AboutDialogWindow;
extern HWND SettingsDialogWindow;
// The same for the passphrase and host key dialogs (key_dialogs.h).
extern HWND PassphraseDialogWindow;
extern HWND HostKeyDialogWindow;

// Copy of auto_openie; only the value 1 counts as on.
extern int32_t OpenBrowserOnConnect;
