// dialogs.cpp: the settings dialog and the About dialog.
//
// The settings dialog loads the section "setting" of config.ini (the password
// decrypted, the private key file's path with a file chooser beside it),
// offers the sorted port and server lists, and on save writes the
// seven keys in their order with the password encrypted, then reconnects when a
// user name and a server are given and no attempt is pending. A password that
// has no 8-bit form (a character above U+00FF) is not saved: the dialog stays
// open and a balloon on the password box says why. A stored password that does
// not decrypt opens the dialog with an empty password field. The open-browser
// box switches the system proxy at once while a tunnel is up or being
// restored (otherwise its setting counts from the next connection); Cancel
// puts it back as it was when the dialog opened, Save keeps what the box says. The comctl32 of
// the classic look (no manifest dependency on version 6) is enough for the
// balloon tooltip used here. The server drop-down's probe notes and its
// "测速" button are server_notes.cpp's.
#include "dialogs.h"

#include "key_dialogs.h"

#include "lan_settings.h"

#include "autostart.h"
#include "cipher.h"
#include "connection.h"
#include "resource.h"
#include "server_notes.h"
#include "settings.h"
#include "site.h"
#include "updates.h"
#include "ui_globals.h"

#include <commctrl.h>
#include <cwchar>
#include <vector>

namespace {

constexpr int PasswordFieldCapacity = 32; // 31 characters read
constexpr int PortFieldCapacity = 6;      // 5 characters read

// The tooltip that tells the user why a password was not saved; one per
// settings dialog, destroyed with it (it is owned by the dialog).
HWND PasswordTip = nullptr;

void OpenAddress(const wchar_t* address)
{
    ShellExecuteW(nullptr, L"open", address, nullptr, nullptr, SW_SHOWNORMAL);
}

// Opens a web address of site.ini, read by one of its readers.
void OpenSiteAddress(void (*read)(wchar_t (&)[UrlCapacity]))
{
    wchar_t url[UrlCapacity];
    read(url);
    OpenAddress(url);
}

// Whether our system proxy was on when the dialog opened: the open-browser
// box switches it at once, and Cancel puts it back as it was.
bool ProxyOursAtOpening = false;

void PutProxyBackAsAtOpening()
{
    if (ProxyOursAtOpening != MainConnection->SystemProxyOurs())
        MainConnection->SwitchSystemProxy(ProxyOursAtOpening);
}

void ClosePasswordTip()
{
    if (PasswordTip != nullptr) {
        DestroyWindow(PasswordTip);
        PasswordTip = nullptr;
    }
}

// A balloon pointing at the password box with the reason the save was
// refused (a string of the table). It stays until the dialog closes or the
// next save.
void ShowPasswordProblem(HWND dialog, UINT textId)
{
    ClosePasswordTip();
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, textId, text, 256);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    HWND field = GetDlgItem(dialog, IDC_PASSWORD);
    PasswordTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                  WS_POPUP | TTS_NOPREFIX | TTS_BALLOON | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr, AppInstance, nullptr);
    if (PasswordTip == nullptr)
        return;
    TOOLINFOW tool{};
    // The size without the reserved pointer of newer comctl32 versions, so
    // the classic comctl32 accepts the record.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
    tool.hwnd = dialog;
    tool.uId = reinterpret_cast<UINT_PTR>(field);
    tool.lpszText = text;
    SendMessageW(PasswordTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(PasswordTip, TTM_SETMAXTIPWIDTH, 0, 300);
    // The window title repeats the text, so that the reason can be read from
    // the dialog's windows as well as seen.
    SetWindowTextW(PasswordTip, text);
    RECT box{};
    GetWindowRect(field, &box);
    SendMessageW(PasswordTip, TTM_TRACKPOSITION, 0, MAKELPARAM((box.left + box.right) / 2, box.bottom));
    SendMessageW(PasswordTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
    SetFocus(field);
}

void LoadSettingsDialog(HWND dialog)
{
    DialogSettings settings{};
    ReadDialogSettings(settings);

    wchar_t password[StoredPasswordCapacity] = L"";
    if (settings.storedPassword[0] != L'\0' &&
        DecryptPassword(settings.storedPassword, password, StoredPasswordCapacity) != PasswordResult::Ok)
        password[0] = L'\0'; // damaged or foreign: the user types it again

    SetDlgItemTextW(dialog, IDC_USER_NAME, settings.user);
    SetDlgItemTextW(dialog, IDC_PASSWORD, password);
    SecureZeroMemory(password, sizeof password);
    SecureZeroMemory(settings.storedPassword, sizeof settings.storedPassword);
    SetDlgItemTextW(dialog, IDC_SERVER, settings.server);
    std::wstring keyFile;
    ReadKeyFile(keyFile);
    SetDlgItemTextW(dialog, IDC_KEY_FILE, keyFile.c_str());
    // No longer path than the setting holds: a cut one would name another file.
    SendDlgItemMessageW(dialog, IDC_KEY_FILE, EM_LIMITTEXT, KeyFileCapacity - 1, 0);

    wchar_t port[16];
    swprintf(port, 16, L"%d", settings.port);
    SetDlgItemTextW(dialog, IDC_PORT, port);
    for (const wchar_t* listed : {L"22", L"888", L"880", L"88"})
        SendDlgItemMessageW(dialog, IDC_PORT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(listed));

    for (int i = 0; i < settings.serverCount; ++i)
        SendDlgItemMessageW(dialog, IDC_SERVER, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(settings.servers[i]));

    CheckDlgButton(dialog, IDC_AUTO_CONNECT, static_cast<UINT>(settings.autoConnect));
    CheckDlgButton(dialog, IDC_OPEN_BROWSER, static_cast<UINT>(settings.autoOpenIe));
    CheckDlgButton(dialog, IDC_AUTO_RECONNECT, settings.autoReconnect ? BST_CHECKED : BST_UNCHECKED);
    // Not a setting of config.ini: the Startup folder itself says whether
    // Pelmar starts at login.
    CheckDlgButton(dialog, IDC_START_AT_LOGIN, StartAtLoginOn() ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(dialog, IDC_BLOCK_WHEN_DOWN, BlockWhenDownOn() ? BST_CHECKED : BST_UNCHECKED);
    LoadLanSettings(dialog);
}

int CheckState(HWND dialog, int id)
{
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
}

void SaveSettingsDialog(HWND dialog)
{
    wchar_t user[UserCapacity] = L"";
    wchar_t password[PasswordFieldCapacity] = L"";
    wchar_t server[ServerEntryCapacity] = L"";
    wchar_t port[PortFieldCapacity] = L"";
    GetDlgItemTextW(dialog, IDC_USER_NAME, user, UserCapacity);
    GetDlgItemTextW(dialog, IDC_PASSWORD, password, PasswordFieldCapacity);
    GetDlgItemTextW(dialog, IDC_SERVER, server, ServerEntryCapacity);
    GetDlgItemTextW(dialog, IDC_PORT, port, PortFieldCapacity);
    std::vector<wchar_t> keyFile(KeyFileCapacity, L'\0');
    GetDlgItemTextW(dialog, IDC_KEY_FILE, keyFile.data(), static_cast<int>(keyFile.size()));

    // Encrypt first: a password that cannot be stored as typed leaves every
    // key as it was and the dialog open. With a private key an empty
    // password is no password at all (nothing is stored), so the key alone
    // logs in.
    wchar_t stored[StoredPasswordCapacity] = L"";
    PasswordResult encrypted = password[0] == L'\0' && keyFile[0] != L'\0'
                                   ? PasswordResult::Ok
                                   : EncryptPassword(password, stored, StoredPasswordCapacity);
    SecureZeroMemory(password, sizeof password);
    if (encrypted != PasswordResult::Ok) {
        ShowPasswordProblem(dialog,
                            encrypted == PasswordResult::NotLatin1 ? IDS_PASSWORD_NOT_LATIN1 : IDS_PASSWORD_NOT_STORED);
        return;
    }
    ClosePasswordTip();

    SettingsDialogWindow = nullptr;
    int autoConnect = CheckState(dialog, IDC_AUTO_CONNECT);
    int openBrowser = CheckState(dialog, IDC_OPEN_BROWSER);
    OpenBrowserOnConnect = openBrowser;
    SaveSettings(user, stored, server, port, autoConnect, openBrowser, CheckState(dialog, IDC_AUTO_RECONNECT));
    SaveAutoFailover(CheckState(dialog, IDC_AUTO_FAILOVER) == 1);
    SaveKeyFile(keyFile.data());
    // Touched only when the box differs from what the dialog found, so an
    // unchanged box never rewrites a shortcut the user made by hand. A failure
    // shows as the unchecked box the next time the dialog opens.
    bool startAtLogin = CheckState(dialog, IDC_START_AT_LOGIN) == 1;
    if (startAtLogin != StartAtLoginOn())
        SetStartAtLogin(startAtLogin);
    SaveLanSettings(dialog);
    bool block = CheckState(dialog, IDC_BLOCK_WHEN_DOWN) == 1;
    if (block != BlockWhenDownOn()) {
        SaveBlockWhenDown(block);
        MainConnection->BlockWhenDownChanged();
    }
    EndDialog(dialog, IDOK);

    if (user[0] != L'\0' && server[0] != L'\0' && MainConnection->State() != ConnectionState::Connecting)
        MainConnection->ConnectAfresh();
}

// The About dialog's line with the server in use ("当前服务器：…", or not
// connected).
void ShowServerInUse(HWND aboutDialog)
{
    wchar_t line[ServerCapacity + 32] = L"";
    const wchar_t* inUse = MainConnection != nullptr ? MainConnection->ServerInUse() : L"";
    if (MainConnection == nullptr || MainConnection->State() != ConnectionState::Connected || inUse[0] == L'\0') {
        LoadStringW(AppInstance, IDS_ABOUT_NOT_CONNECTED, line, ServerCapacity + 32);
    } else {
        wchar_t format[64] = L"";
        LoadStringW(AppInstance, IDS_ABOUT_SERVER, format, 64);
        std::wstring made = format;
        size_t mark = made.find(L"%ls");
        if (mark != std::wstring::npos)
            made.replace(mark, 3, ServerLabel(inUse, ServerLabelForm::WithHost));
        lstrcpynW(line, made.c_str(), ServerCapacity + 32);
    }
    SetDlgItemTextW(aboutDialog, IDC_SERVER_IN_USE, line);
}

} // namespace

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    INT_PTR notes = FALSE;
    if (ServerNotesMessage(dialog, message, wParam, lParam, notes))
        return notes;
    switch (message) {
    case WM_INITDIALOG:
        SettingsDialogWindow = dialog;
        PasswordTip = nullptr;
        ProxyOursAtOpening = MainConnection->SystemProxyOurs();
        LoadSettingsDialog(dialog);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            SaveSettingsDialog(dialog);
            return TRUE;
        case IDCANCEL:
            ClosePasswordTip();
            PutProxyBackAsAtOpening();
            SettingsDialogWindow = nullptr;
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        case IDC_SIGNUP_LINK:
            OpenSiteAddress(HomePageUrl);
            return FALSE;
        case IDC_KEY_FILE_BROWSE:
            ChooseKeyFile(dialog);
            return TRUE;
        case IDC_OPEN_BROWSER:
            MainConnection->SwitchSystemProxy(IsDlgButtonChecked(dialog, IDC_OPEN_BROWSER) == BST_CHECKED);
            return TRUE;
        case IDC_PASSWORD:
            // Typing again takes the refusal balloon away.
            if (HIWORD(wParam) == EN_CHANGE)
                ClosePasswordTip();
            return FALSE;
        }
        return FALSE;
    }
    return FALSE;
}

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG: {
        AboutDialogWindow = dialog;
        ShowServerInUse(dialog);
        ShowHostKeyInUse(dialog);
        if (MainUpdates != nullptr)
            SetDlgItemTextW(dialog, IDC_ABOUT_TABLES, MainUpdates->TablesLine().c_str());
        // The mail link shows the address it opens.
        wchar_t address[UrlCapacity];
        ContactMailAddress(address);
        wchar_t label[UrlCapacity + 1];
        swprintf(label, UrlCapacity + 1, L" %ls", address);
        SetDlgItemTextW(dialog, IDC_MAIL_LINK, label);
        return TRUE;
    }
    case WM_COMMAND: {
        wchar_t target[UrlCapacity + 8];
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
            EndDialog(dialog, LOWORD(wParam));
            AboutDialogWindow = nullptr;
            return TRUE;
        case IDC_HOMEPAGE_LINK:
            OpenSiteAddress(HomePageUrl);
            return FALSE;
        case IDC_SECOND_SITE_LINK:
            OpenSiteAddress(SecondSiteUrl);
            return FALSE;
        case IDC_MAIL_LINK: {
            wchar_t address[UrlCapacity];
            ContactMailAddress(address);
            swprintf(target, UrlCapacity + 8, L"mailto:%ls", address);
            OpenAddress(target);
            return FALSE;
        }
        }
        return FALSE;
    }
    }
    return FALSE;
}
