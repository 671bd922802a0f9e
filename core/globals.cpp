// globals.cpp: storage for the process-wide values declared in globals.h, and
// the one path join every layer uses.
#include "globals.h"

#include <cwchar>

wchar_t StartDirectory[PathCapacity];
wchar_t DataDirectory[PathCapacity];
HINSTANCE AppInstance;

bool JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t (&out)[PathCapacity])
{
    size_t folderLength = wcsnlen(folder, PathCapacity);
    size_t nameLength = wcslen(name);
    if (folderLength == 0 || folderLength + 1 + nameLength >= PathCapacity) {
        out[0] = L'\0';
        return false;
    }
    wmemcpy(out, folder, folderLength);
    out[folderLength] = L'\\';
    wmemcpy(out + folderLength + 1, name, nameLength + 1);
    return true;
}
