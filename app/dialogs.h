// dialogs.h: the settings dialog (IDD_SETTINGS) and the About dialog
// (IDD_ABOUT). The main window runs both modally with DialogBoxParamW and
// opens each only while its guard, SettingsDialogWindow or AboutDialogWindow,
// is null; each procedure sets its guard when it opens and clears it when it
// closes.
#pragma once

#include "globals.h"

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
