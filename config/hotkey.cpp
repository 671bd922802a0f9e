// hotkey.cpp: reading and writing the text of a global hotkey; see hotkey.h.
#include "hotkey.h"

#include "settings.h"

#include <cwchar>
#include <cwctype>
#include <string>

namespace {

// Turns hotkey text into modifier flags plus a virtual-key code, and back again. ReadHotkeySetting
// fetches the text and hands it to ParseHotkey, which splits it at the plus signs, takes the parts
// before the last as modifiers and gives the last one to KeyOf. FormatHotkey goes the other way.
// Both directions use the same table of named keys, so a name added there can be both read and
// shown.
struct NamedKey {
    const wchar_t* name;
    UINT key;
};

const NamedKey NamedKeys[] = {
    {L"Space", VK_SPACE}, {L"Insert", VK_INSERT}, {L"Delete", VK_DELETE}, {L"Home", VK_HOME},
    {L"End", VK_END},     {L"PageUp", VK_PRIOR},  {L"PageDown", VK_NEXT}, {L"Left", VK_LEFT},
    {L"Right", VK_RIGHT}, {L"Up", VK_UP},         {L"Down", VK_DOWN},
};

bool Same(const std::wstring& a, const wchar_t* b)
{
    return _wcsicmp(a.c_str(), b) == 0;
}

// A key's name to its virtual-key code; 0 when it is none of ours.
UINT KeyOf(const std::wstring& part)
{
    // ParseHotkey refuses empty parts before it calls this, so part[0] exists here and in the test
    // below.
    if (part.size() == 1) {
        wchar_t c = static_cast<wchar_t>(towupper(part[0]));
        if ((c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'))
            return c; // the virtual-key codes of letters and digits are their capitals
        return 0;
    }
    // At three characters or fewer the number has at most two digits and cannot overflow. A longer
    // part starting with F goes on to the table.
    if ((part[0] == L'F' || part[0] == L'f') && part.size() <= 3) {
        int number = 0;
        for (size_t i = 1; i < part.size(); ++i) {
            if (part[i] < L'0' || part[i] > L'9')
                return 0;
            number = number * 10 + (part[i] - L'0');
        }
        // F5 gives VK_F1 + 4. F0, F05 and F25 give 0, so each function key has one spelling apart
        // from the case of the F.
        if (part[1] != L'0' && number >= 1 && number <= 24)
            return VK_F1 + static_cast<UINT>(number - 1);
        return 0;
    }
    for (const NamedKey& named : NamedKeys) {
        if (Same(part, named.name))
            return named.key;
    }
    return 0;
}

std::wstring Trimmed(const std::wstring& text)
{
    size_t begin = text.find_first_not_of(L" \t");
    if (begin == std::wstring::npos)
        return std::wstring();
    size_t end = text.find_last_not_of(L" \t");
    return text.substr(begin, end - begin + 1);
}

} // namespace

HotkeyParse ParseHotkey(const wchar_t* text, Hotkey& hotkey)
{
    // Cleared first and filled only at the very end from a local copy, so None and Invalid both
    // leave no modifiers and key 0, even when the text fails halfway.
    hotkey = Hotkey();
    std::wstring whole = Trimmed(text ? text : L"");
    if (whole.empty())
        return HotkeyParse::None;
    Hotkey parsed;
    size_t start = 0;
    for (;;) {
        size_t plus = whole.find(L'+', start);
        std::wstring part =
            Trimmed(whole.substr(start, plus == std::wstring::npos ? std::wstring::npos : plus - start));
        bool last = plus == std::wstring::npos;
        if (part.empty())
            return HotkeyParse::Invalid; // "Ctrl++P", "+P", "Ctrl+"
        UINT modifier = Same(part, L"Ctrl") || Same(part, L"Control") ? MOD_CONTROL
                        : Same(part, L"Alt")                          ? MOD_ALT
                        : Same(part, L"Shift")                        ? MOD_SHIFT
                        : Same(part, L"Win")                          ? MOD_WIN
                                                                      : 0;
        // Only the last part may name the key: "P+Ctrl" is refused here because P is not a
        // modifier.
        if (!last) {
            if (modifier == 0 || (parsed.modifiers & modifier))
                return HotkeyParse::Invalid; // not a modifier, or one given twice
            parsed.modifiers |= modifier;
            start = plus + 1;
            continue;
        }
        // A modifier in last place, as in "Ctrl+Alt", leaves the key at 0 and is refused below.
        parsed.key = modifier ? 0 : KeyOf(part);
        break;
    }
    if (parsed.key == 0 || !(parsed.modifiers & (MOD_CONTROL | MOD_ALT | MOD_WIN)))
        return HotkeyParse::Invalid;
    hotkey = parsed;
    return HotkeyParse::Ok;
}

bool FormatHotkey(const Hotkey& hotkey, wchar_t* text, size_t capacity)
{
    std::wstring out;
    if (hotkey.modifiers & MOD_CONTROL)
        out += L"Ctrl+";
    if (hotkey.modifiers & MOD_ALT)
        out += L"Alt+";
    if (hotkey.modifiers & MOD_SHIFT)
        out += L"Shift+";
    if (hotkey.modifiers & MOD_WIN)
        out += L"Win+";
    UINT key = hotkey.key;
    if ((key >= L'A' && key <= L'Z') || (key >= L'0' && key <= L'9'))
        out += static_cast<wchar_t>(key);
    else if (key >= VK_F1 && key <= VK_F24)
        out += L"F" + std::to_wstring(key - VK_F1 + 1);
    else {
        const wchar_t* name = nullptr;
        for (const NamedKey& named : NamedKeys) {
            if (named.key == key)
                name = named.name;
        }
        // Nothing has been written to text yet, so this failure and the next one leave the
        // caller's buffer as it was.
        if (!name)
            return false;
        out += name;
    }
    // The terminator needs room too: "Ctrl+Alt+P" has 10 characters and fits from a capacity of
    // 11.
    if (capacity == 0 || out.size() >= capacity)
        return false;
    wmemcpy(text, out.c_str(), out.size() + 1);
    return true;
}

HotkeyParse ReadHotkeySetting(Hotkey& hotkey, wchar_t (&text)[HotkeyTextCapacity])
{
    // A missing key and an empty one read the same through the profile
    // functions; a default that no value can produce tells them apart.
    constexpr wchar_t Missing[] = L"\x1f";
    wchar_t path[PathCapacity];
    text[0] = L'\0';
    if (!SettingsFilePath(path))
        return ParseHotkey(DefaultHotkeyText, hotkey);
    GetPrivateProfileStringW(L"setting", L"hotkey", Missing, text, HotkeyTextCapacity, path);
    // An empty value does not match the marker and goes on to ParseHotkey, which answers None.
    // That is how a user switches the hotkey off, while a missing key brings the default.
    if (wcscmp(text, Missing) == 0) {
        wcscpy(text, DefaultHotkeyText);
        return ParseHotkey(DefaultHotkeyText, hotkey);
    }
    return ParseHotkey(text, hotkey);
}
