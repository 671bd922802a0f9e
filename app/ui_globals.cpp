// ui_globals.cpp: storage for the values declared in ui_globals.h. The tray
// object's constructor runs during static initialisation.
#include "ui_globals.h"

CSystemTray Tray;
HWND MainWindow;
Connection* MainConnection;
Updates* MainUpdates;
HWND AboutDialogWindow;
HWND SettingsDialogWindow;
HWND PassphraseDialogWindow;
HWND HostKeyDialogWindow;
int32_t OpenBrowserOnConnect;
