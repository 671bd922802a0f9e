// key_dialogs.h: the dialogs of key login and host keys. The passphrase
// dialog (IDD_PASSPHRASE) asks for a private key's passphrase; the host key
// dialog (IDD_HOST_KEY) shows a changed host key beside the stored one (or
// the settings' pins) and lets the user accept it. The main window runs both
// modally, each only while its guard (PassphraseDialogWindow,
// HostKeyDialogWindow) is null. Also the About dialog's host key line and the
// settings dialog's file chooser of the key file. UI thread only.
#pragma once

#include "globals.h"
#include "cipher.h"
#include "connection.h"

#include <string>

// Asks for the passphrase of keyFile; true and the passphrase (UTF-8) when the
// user gave one, false when the dialog was cancelled.
bool AskPassphrase(HWND owner, const std::wstring& keyFile, SecretString& passphrase);

// Shows the changed key; true when the user accepts the offered key (never
// when the settings pin the server's key, or no key was reported).
bool ReviewChangedHostKey(HWND owner, const ChangedHostKey& changed);

// The About dialog's line: the connected server's host key type and SHA-256
// fingerprint, or not connected.
void ShowHostKeyInUse(HWND aboutDialog);

// The settings dialog's "浏览…": a file chooser for the private key, its
// choice written into the key file box. False when cancelled.
bool ChooseKeyFile(HWND settingsDialog);
