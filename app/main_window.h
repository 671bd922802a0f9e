// main_window.h: the hidden main window. It is never shown; it receives the
// tray icon's callbacks, the popup menu's commands, the poll timer of a
// connection attempt, the watchdog reports and the request to shut down.
#pragma once

#include "ui_globals.h"

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Registers the class named windowClass (IDS_WINDOW_CLASS) with the class
// menu IDR_MAIN_MENU and the icon IDI_APP.
void RegisterMainWindowClass(HINSTANCE instance, const wchar_t* windowClass);

// Creates MainWindow (hidden), the tray icon and MainConnection; false when
// the window or the icon cannot be made.
bool CreateMainWindow(HINSTANCE instance, const wchar_t* windowClass, const wchar_t* title);
