// tray_object.h: the one tray icon object of the client. It is built by static
// initialisation before wWinMain runs and destroyed at process exit, which
// takes the icon out of the notification area.
#pragma once

#include "SystemTray.h"

extern CSystemTray Tray;
