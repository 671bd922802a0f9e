// autostart.h: starting Pelmar at login through a shortcut "Pelmar.lnk" in the
// user's Startup folder (the shell's known folder, not a Run value: a program
// started from Run has System32 as its current folder, and Pelmar takes its
// start folder from the current one). The shortcut's working folder is the
// program's own folder. The installer makes a shortcut of the same name, so
// the settings dialog sees and replaces it.
#pragma once

#include "globals.h"

#include <string>

// What a shortcut file points at.
struct ShortcutTarget {
    std::wstring program;
    std::wstring workingFolder;
};

// The full path of the start-at-login shortcut; empty when the shell does not
// know the Startup folder.
std::wstring StartAtLoginShortcutPath();

// Reads a shortcut's target and working folder; false when it cannot be read.
bool ReadShortcut(const std::wstring& path, ShortcutTarget& target);

// The running program and its folder.
ShortcutTarget ThisProgram();

// True when the shortcut exists and starts this program (the same file, in
// any letter case).
bool StartAtLoginOn();

// Makes (on) or removes (off) the shortcut, pointing at this program with its
// folder as the working folder. True when the Startup folder ends up as asked.
bool SetStartAtLogin(bool on);
