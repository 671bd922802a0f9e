// globals.cpp: storage for the process-wide values declared in globals.h.
#include "globals.h"

wchar_t StartDirectory[PathCapacity];
wchar_t DataDirectory[PathCapacity];
HINSTANCE AppInstance;
