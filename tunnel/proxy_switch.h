// proxy_switch.h: pointing the current user's Internet settings at the local
// HTTP proxy (127.0.0.1:8123), switching it on and off, and opening the start
// and home pages. Only the values ProxyServer and ProxyEnable under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings are written;
// the system is not notified and earlier values are not restored.
#pragma once

#include "platform.h"

#include <cstdint>

// Writes ProxyServer = "127.0.0.1:8123" (REG_SZ). True when written.
bool SetProxyServer();

// Writes ProxyEnable = value (REG_DWORD). True when written.
bool SetProxyEnable(int32_t value);

// Both writes (the second only after the first succeeded); only if both
// succeeded, opens the start page in iexplore.exe.
void OpenStartPage();

// Both writes as above; only if both succeeded, opens the home page with the
// user's handler for web addresses.
void OpenHomePage();
