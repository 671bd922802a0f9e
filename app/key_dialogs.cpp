// key_dialogs.cpp: see key_dialogs.h.
//
// The passphrase is read from its box into a buffer that is wiped at once,
// and the box is emptied before the dialog closes; it leaves as UTF-8 in a
// SecretString and nowhere else.
#include "key_dialogs.h"

#include "resource.h"
#include "settings.h"
#include "ui_globals.h"

#include <commdlg.h>
#include <shlwapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

// Runs two modal dialogs, one asking for a private key's passphrase and one showing a changed host
// key, and fills controls of the settings and About dialogs. AskPassphrase and
// ReviewChangedHostKey pass a pointer to their data through DialogBoxParamW, which returns only
// when the dialog has ended, so the data outlives the dialog. Each procedure publishes its window
// in a global on opening and clears it before EndDialog; the calling function clears it once more,
// whatever way the dialog ended.
constexpr int PassphraseMaxLength = 1000;

std::wstring LoadText(UINT id)
{
    wchar_t text[512] = L"";
    LoadStringW(AppInstance, id, text, 512);
    return text;
}

// A string of the table with its "%ls" and "%d" marks filled in order.
std::wstring Fill(UINT formatId, const std::vector<std::wstring>& values)
{
    std::wstring made = LoadText(formatId);
    size_t from = 0;
    for (const std::wstring& value : values) {
        size_t mark = made.find(L'%', from);
        if (mark == std::wstring::npos)
            break;
        // A mark that is not "%ls" counts as two characters. "%ls:%d" with "host" and "22" first
        // becomes "host:%d" and then "host:22". Values left over when the marks run out are
        // dropped.
        size_t length = made.compare(mark, 3, L"%ls") == 0 ? 3 : 2;
        made.replace(mark, length, value);
        // The search goes on behind the inserted value, so a percent sign inside a file name is
        // not taken for the next mark.
        from = mark + value.size();
    }
    return made;
}

// Carries the key file's path into the dialog and the passphrase out of it; it lives on
// AskPassphrase's stack.
struct PassphraseAsk {
    std::wstring keyFile;
    SecretString passphrase;
};

INT_PTR CALLBACK PassphraseDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null for messages that come before WM_INITDIALOG has stored the pointer. Only the OK branch
    // uses the stored value, and that needs an opened dialog.
    auto* ask = reinterpret_cast<PassphraseAsk*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        ask = reinterpret_cast<PassphraseAsk*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        PassphraseDialogWindow = dialog;
        SetDlgItemTextW(dialog, IDC_PASSPHRASE_PROMPT,
                        Fill(IDS_PASSPHRASE_PROMPT, {PathFindFileNameW(ask->keyFile.c_str())}).c_str());
        // The box holds at most 1000 characters and the buffer read on OK holds 1001, so the
        // terminator fits and nothing typed is cut off.
        SendDlgItemMessageW(dialog, IDC_PASSPHRASE, EM_LIMITTEXT, PassphraseMaxLength, 0);
        // An empty passphrase opens no key that needs one: OK waits for text.
        EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
        // Asked by the program, not after a click: it must not open behind
        // the user's windows.
        SetForegroundWindow(dialog);
        SetFocus(GetDlgItem(dialog, IDC_PASSPHRASE));
        return FALSE; // the focus is set
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_PASSPHRASE:
            if (HIWORD(wParam) == EN_CHANGE)
                EnableWindow(GetDlgItem(dialog, IDOK), GetWindowTextLengthW(GetDlgItem(dialog, IDC_PASSPHRASE)) > 0);
            return TRUE;
        case IDOK: {
            if (GetWindowTextLengthW(GetDlgItem(dialog, IDC_PASSPHRASE)) == 0)
                return TRUE; // Enter on an empty box
            std::vector<wchar_t> typed(PassphraseMaxLength + 1, L'\0');
            GetDlgItemTextW(dialog, IDC_PASSPHRASE, typed.data(), static_cast<int>(typed.size()));
            bool converted = WideToUtf8(typed.data(), ask->passphrase);
            // Wipes the whole buffer rather than the typed length, and does so before the vector
            // gives its memory back.
            WipeBytes(typed.data(), typed.size() * sizeof(wchar_t));
            SetDlgItemTextW(dialog, IDC_PASSPHRASE, L"");
            PassphraseDialogWindow = nullptr;
            // Text that cannot be converted ends the dialog like Cancel, so AskPassphrase returns
            // false and hands out no passphrase.
            EndDialog(dialog, converted ? IDOK : IDCANCEL);
            return TRUE;
        }
        case IDCANCEL:
            SetDlgItemTextW(dialog, IDC_PASSPHRASE, L"");
            PassphraseDialogWindow = nullptr;
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

// "type" and the fingerprint, one a line.
std::wstring KeyText(const std::wstring& type, const std::wstring& fingerprint)
{
    return type + L"\r\n" + fingerprint + L"\r\n";
}

INT_PTR CALLBACK HostKeyDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        // The data is needed only while the controls are filled, so unlike the passphrase dialog
        // this one stores no pointer for later messages.
        const auto& changed = *reinterpret_cast<const ChangedHostKey*>(lParam);
        HostKeyDialogWindow = dialog;
        SetDlgItemTextW(dialog, IDC_HOST_KEY_SERVER,
                        Fill(IDS_HOST_KEY_SERVER, {ServerLabel(changed.entry.c_str(), ServerLabelForm::WithHost),
                                                   std::to_wstring(changed.port)})
                            .c_str());
        std::wstring expected;
        if (!changed.pins.empty()) {
            // The settings pin the key: they decide, not the user here.
            SetDlgItemTextW(dialog, IDC_HOST_KEY_STORED_LABEL, LoadText(IDS_HOST_KEY_PINNED_LABEL).c_str());
            for (const std::wstring& pin : changed.pins)
                expected += pin + L"\r\n";
            SetDlgItemTextW(dialog, IDC_HOST_KEY_WARNING, LoadText(IDS_HOST_KEY_PINNED_NOTE).c_str());
        } else {
            // Each stored key takes two lines, its type and its fingerprint; a key that could not
            // be read keeps its type line and gets a note in place of the fingerprint.
            for (const StoredHostKey& key : changed.stored)
                expected += KeyText(HostKeyTypeName(key.type),
                                    key.readable ? FingerprintText(key.digest) : LoadText(IDS_HOST_KEY_UNREADABLE));
            if (expected.empty())
                expected = LoadText(IDS_HOST_KEY_STORED_NONE);
        }
        SetDlgItemTextW(dialog, IDC_HOST_KEY_STORED, expected.c_str());
        SetDlgItemTextW(dialog, IDC_HOST_KEY_OFFERED,
                        changed.offeredKnown
                            ? KeyText(changed.offered.type, FingerprintText(changed.offered.digest)).c_str()
                            : LoadText(IDS_HOST_KEY_NOT_REPORTED).c_str());
        // Accepting needs a reported key to accept and no pins in the settings; otherwise only
        // Cancel is left.
        EnableWindow(GetDlgItem(dialog, IDOK), changed.pins.empty() && changed.offeredKnown);
        SetForegroundWindow(dialog);
        // The focus starts on Cancel, so pressing Enter at once refuses the key.
        SetFocus(GetDlgItem(dialog, IDCANCEL));
        return FALSE; // the focus is set
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
            HostKeyDialogWindow = nullptr;
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

} // namespace

bool AskPassphrase(HWND owner, const std::wstring& keyFile, SecretString& passphrase)
{
    PassphraseAsk ask{keyFile, SecretString()};
    INT_PTR result = DialogBoxParamW(AppInstance, MAKEINTRESOURCEW(IDD_PASSPHRASE), owner, PassphraseDialogProc,
                                     reinterpret_cast<LPARAM>(&ask));
    PassphraseDialogWindow = nullptr;
    if (result != IDOK)
        return false;
    // The caller's passphrase is written only on success; after a cancelled dialog it is as it
    // was.
    passphrase = std::move(ask.passphrase);
    return true;
}

bool ReviewChangedHostKey(HWND owner, const ChangedHostKey& changed)
{
    INT_PTR result = DialogBoxParamW(AppInstance, MAKEINTRESOURCEW(IDD_HOST_KEY), owner, HostKeyDialogProc,
                                     reinterpret_cast<LPARAM>(&changed));
    HostKeyDialogWindow = nullptr;
    // Repeats the condition that enables OK, so the answer does not hang on the button's state
    // alone. A dialog that could not be created gives a result other than IDOK and counts as
    // refused.
    return result == IDOK && changed.pins.empty() && changed.offeredKnown;
}

void ShowHostKeyInUse(HWND aboutDialog)
{
    ReportedHostKey key;
    // The key is read only when ConnectedHostKey returned true; with no connection object or no
    // key the line says so instead.
    std::wstring line = MainConnection != nullptr && MainConnection->ConnectedHostKey(key)
                            ? Fill(IDS_ABOUT_HOST_KEY, {key.type, FingerprintText(key.digest)})
                            : LoadText(IDS_ABOUT_HOST_KEY_NONE);
    SetDlgItemTextW(aboutDialog, IDC_HOST_KEY_IN_USE, line.c_str());
}

bool ChooseKeyFile(HWND settingsDialog)
{
    std::vector<wchar_t> path(KeyFileCapacity, L'\0');
    GetDlgItemTextW(settingsDialog, IDC_KEY_FILE, path.data(), static_cast<int>(path.size()));
    // The folder of the key file set, else the user's OpenSSH folder.
    std::wstring folder;
    if (path[0] != L'\0') {
        folder = path.data();
        // Cuts the file name off and keeps the backslash: "C:\keys\id" becomes "C:\keys\". A bare
        // file name leaves the folder empty, and the chooser then gets no initial folder.
        folder.resize(static_cast<size_t>(PathFindFileNameW(folder.c_str()) - folder.c_str()));
    } else {
        wchar_t profile[PathCapacity] = L"";
        DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, PathCapacity);
        // The length is 0 when the variable is not set and at least the capacity when the value
        // does not fit; both leave the folder empty.
        if (length > 0 && length < static_cast<DWORD>(PathCapacity))
            folder = std::wstring(profile) + L"\\.ssh";
    }
    std::wstring filter = LoadText(IDS_KEY_FILE_FILTER);
    // The chooser wants its filter parts separated by null characters. They are put in after
    // loading, because LoadText builds its string from a null-terminated buffer and would stop at
    // the first one.
    for (wchar_t& c : filter)
        if (c == L'|')
            c = L'\0';
    std::wstring title = LoadText(IDS_KEY_FILE_TITLE);
    // The chooser takes the buffer's content as the file name to start with, so it is emptied,
    // after the folder has been taken from it.
    path[0] = L'\0';
    OPENFILENAMEW open{};
    open.lStructSize = sizeof open;
    open.hwndOwner = settingsDialog;
    open.lpstrFilter = filter.c_str();
    open.lpstrFile = path.data();
    open.nMaxFile = static_cast<DWORD>(path.size());
    open.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    open.lpstrTitle = title.c_str();
    open.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT;
    // On cancel or failure the key file box keeps its text.
    if (!GetOpenFileNameW(&open))
        return false;
    SetDlgItemTextW(settingsDialog, IDC_KEY_FILE, path.data());
    return true;
}
