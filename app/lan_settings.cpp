// lan_settings.cpp: see lan_settings.h.
#include "lan_settings.h"

#include "connection.h"
#include "lan_addresses.h"
#include "resource.h"
#include "settings.h"
#include "ui_globals.h"

#include <cwchar>
#include <string>

// Carries the sharing choice between the allow_lan setting and the dialog's box. Only the value 1
// ticks the box, so a stored 2 shows it clear and the next save writes 0.
void LoadLanSettings(HWND dialog)
{
    CheckDlgButton(dialog, IDC_ALLOW_LAN, ReadSettingInt(L"allow_lan", 0) == 1 ? BST_CHECKED : BST_UNCHECKED);
    std::wstring list;
    for (const std::wstring& a : LanAddresses())
        list += (list.empty() ? L"" : L"、") + a;
    wchar_t format[256] = L"";
    wchar_t text[512] = L"";
    if (list.empty()) {
        LoadStringW(AppInstance, IDS_LAN_ADDRESSES_NONE, text, 512);
    } else {
        LoadStringW(AppInstance, IDS_LAN_ADDRESSES, format, 256);
        swprintf(text, 512, format, list.c_str());
    }
    SetDlgItemTextW(dialog, IDC_LAN_ADDRESSES, text);
}

void SaveLanSettings(HWND dialog)
{
    bool on = IsDlgButtonChecked(dialog, IDC_ALLOW_LAN) == BST_CHECKED;
    // Read before the write below replaces it; afterwards old and new would always match and the
    // switch would never reach the connection.
    bool was = ReadSettingInt(L"allow_lan", 0) == 1;
    WriteSetting(L"allow_lan", on ? L"1" : L"0");
    if (on != was && MainConnection != nullptr)
        MainConnection->ShareWithLan(on, true);
}
