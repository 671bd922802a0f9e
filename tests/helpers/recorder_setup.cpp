// recorder_setup.cpp: see recorder_setup.h.
#include "recorder_setup.h"

#include "platform.h"

namespace {

bool SetOpenCommand(const wchar_t* scheme, const std::wstring& command)
{
    std::wstring shell = std::wstring(scheme) + L"\\shell\\open";
    // Wine's own associations carry a DDE command; with it the shell would
    // talk DDE to the recorder instead of passing the address on its line.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (shell + L"\\ddeexec").c_str());
    HKEY key;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (shell + L"\\command").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// Puts the recorder in place of a program: the old file is removed first, so
// that a prefix whose program files are hard links to those of other
// prefixes (tests/wine-prefix.sh) gets a file of its own instead of writing
// the recorder into all of them.
bool ReplaceProgram(const std::wstring& recorderPath, const std::wstring& target)
{
    DeleteFileW(target.c_str());
    return CopyFileW(recorderPath.c_str(), target.c_str(), FALSE) != FALSE;
}

} // namespace

bool RegisterRecorder(const std::wstring& recorderPath)
{
    std::wstring command = L"\"" + recorderPath + L"\" \"%1\"";
    bool ok = SetOpenCommand(L"http", command);
    ok = SetOpenCommand(L"https", command) && ok;
    ok = SetOpenCommand(L"mailto", command) && ok;

    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    ok = ReplaceProgram(recorderPath, std::wstring(system) + L"\\iexplore.exe") && ok;

    // The shell may start iexplore.exe from where its App Paths entry points
    // instead: Wine 10 does for a 32-bit caller (C:\Program Files (x86)\...).
    wchar_t appPath[MAX_PATH];
    DWORD size = sizeof appPath;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\iexplore.exe",
                     nullptr, RRF_RT_REG_SZ, nullptr, appPath, &size) == ERROR_SUCCESS)
        ok = ReplaceProgram(recorderPath, appPath) && ok;

    return ok;
}
