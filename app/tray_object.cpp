// tray_object.cpp: the global CSystemTray of the client. Its constructor runs
// during static initialisation; nothing else here.
#include "tray_object.h"

CSystemTray Tray;
