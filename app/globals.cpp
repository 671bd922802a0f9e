// globals.cpp: storage for the process-wide values declared in globals.h.
#include "globals.h"

std::atomic<int32_t> ConnectionState{Idle};
wchar_t StartDirectory[PathCapacity];
wchar_t DataDirectory[PathCapacity];
HINSTANCE AppInstance;
HWND MainWindow;
HWND AboutDialogWindow;
HWND SettingsDialogWindow;
std::atomic<int32_t> OpenBrowserOnConnect{0};
