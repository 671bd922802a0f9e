// globals.h: the process-wide values every layer may read. Each exists once
// per process and lives for the whole run; start-up sets them before any
// other thread exists, and nothing changes them afterwards.
#pragma once

#include "platform.h"

// Capacity of the fixed path and command-line buffers, in characters
// (terminator included).
constexpr int PathCapacity = 256;

// The process's current directory at start: it holds plinkex.exe, polipo.exe,
// pconfig, site.ini and the template config.ini.
extern wchar_t StartDirectory[PathCapacity];
// APPDATA\Pelmar, or StartDirectory when APPDATA is not set; holds config.ini.
extern wchar_t DataDirectory[PathCapacity];

// The module whose resources every part loads by number.
extern HINSTANCE AppInstance;

// folder + "\" + name into out. False, with out emptied, when the folder is
// empty or the whole would not fit.
bool JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t (&out)[PathCapacity]);
