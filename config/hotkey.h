// hotkey.h: the text of a global hotkey as the settings file holds it
// (`hotkey` in [setting], for example "Ctrl+Alt+P").
//
// The text is modifiers and one key joined by '+', in any order and any
// case, blanks around the parts allowed: modifiers Ctrl (or Control), Alt,
// Shift, Win; keys A-Z, 0-9, F1-F24, Space, Insert, Delete, Home, End,
// PageUp, PageDown, Left, Right, Up, Down. A global hotkey takes its keys
// from every program, so at least one of Ctrl, Alt and Win is needed (Shift
// alone would take a capital letter from every text field).
#pragma once

#include "globals.h"

#include <cstddef>

// The hotkey of a missing `hotkey` key.
constexpr wchar_t DefaultHotkeyText[] = L"Ctrl+Alt+P";
constexpr int HotkeyTextCapacity = 64;

enum class HotkeyParse {
    Ok,      // modifiers (MOD_ flags for RegisterHotKey) and a virtual key
    None,    // empty or blank: no hotkey
    Invalid, // anything else: no hotkey either (the caller logs the text)
};

struct Hotkey {
    UINT modifiers = 0; // MOD_CONTROL, MOD_ALT, MOD_SHIFT, MOD_WIN
    UINT key = 0;       // virtual-key code
};

HotkeyParse ParseHotkey(const wchar_t* text, Hotkey& hotkey);

// The hotkey in its usual form ("Ctrl+Alt+P": Ctrl, Alt, Shift, Win, then
// the key), as the menu shows it beside its item; false when it does not fit.
bool FormatHotkey(const Hotkey& hotkey, wchar_t* text, size_t capacity);

// `hotkey` of [setting]: the default when the key is missing, what it says
// otherwise (an empty value is no hotkey). text gets the value read.
HotkeyParse ReadHotkeySetting(Hotkey& hotkey, wchar_t (&text)[HotkeyTextCapacity]);
