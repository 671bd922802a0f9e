// lan_settings.h: the settings dialog's part for sharing with the local
// network: the box "允许局域网连接" (allow_lan in [setting]; missing is 0)
// and the line naming the addresses another device enters. Saving applies
// the choice at once, without restarting the HTTP proxy.
#pragma once

#include "globals.h"

// WM_INITDIALOG: the box from allow_lan, the addresses of this machine.
void LoadLanSettings(HWND dialog);
// The dialog's save: allow_lan written; sharing switched when it changed.
void SaveLanSettings(HWND dialog);
