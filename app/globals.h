// globals.h: the process-wide values of the client. Each exists once per
// process and lives for the whole run. ConnectionState is the only value that
// several threads write; it is an atomic 32-bit integer read and written whole.
#pragma once

#include "platform.h"

#include <atomic>
#include <cstdint>

// Capacities of the fixed text buffers, in characters (terminator included).
constexpr int PathCapacity = 256;

enum ConnectionStateValue : int32_t {
    Idle = 0,
    Connected = 1,
    Connecting = 2,
    Stopped = 3,
    AccessDenied = 4,
    TimedOut = 5,
    Refused = 6,
};

extern std::atomic<int32_t> ConnectionState;

// The process's current directory at start: it holds plinkex.exe, polipo.exe,
// pconfig, site.ini and the template config.ini.
extern wchar_t StartDirectory[PathCapacity];
// APPDATA\Pelmar, or StartDirectory when APPDATA is not set; holds config.ini.
extern wchar_t DataDirectory[PathCapacity];

extern HINSTANCE AppInstance;
extern HWND MainWindow;
extern HWND AboutDialogWindow;
extern HWND SettingsDialogWindow;

// Copy of auto_openie; only the value 1 counts as on.
extern std::atomic<int32_t> OpenBrowserOnConnect;
