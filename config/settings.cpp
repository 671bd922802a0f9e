// settings.cpp: reading and writing config.ini through the profile functions.
// A path that would not fit reads as a missing file and writes nothing, so a
// long DataDirectory can never be cut into another file's path.
#include "settings.h"

#include <cwchar>

namespace {

const wchar_t SettingSection[] = L"setting";
const wchar_t ServerListSection[] = L"server_list";

void ReadString(const wchar_t* section, const wchar_t* key, wchar_t* value, DWORD capacity)
{
    if (capacity == 0)
        return;
    value[0] = L'\0';
    wchar_t path[PathCapacity];
    if (!SettingsFilePath(path))
        return;
    GetPrivateProfileStringW(section, key, L"", value, capacity, path);
}

} // namespace

bool FindDataDirectory(const wchar_t* startDirectory, wchar_t (&dataDirectory)[PathCapacity])
{
    wchar_t appData[PathCapacity];
    DWORD n = GetEnvironmentVariableW(L"APPDATA", appData, PathCapacity);
    int written;
    if (n == 0)
        written = swprintf(dataDirectory, PathCapacity, L"%ls", startDirectory);
    else if (n >= PathCapacity)
        written = -1;
    else
        written = swprintf(dataDirectory, PathCapacity, L"%ls\\Pelmar", appData);
    if (written < 0 || written >= PathCapacity) {
        dataDirectory[0] = L'\0';
        return false;
    }
    return true;
}

bool SettingsFilePath(wchar_t (&path)[PathCapacity])
{
    int n = swprintf(path, PathCapacity, L"%ls\\config.ini", DataDirectory);
    if (n < 0 || n >= PathCapacity) {
        path[0] = L'\0';
        return false;
    }
    return true;
}

void ReadSetting(const wchar_t* key, wchar_t* value, DWORD capacity)
{
    ReadString(SettingSection, key, value, capacity);
}

int ReadSettingInt(const wchar_t* key, int defaultValue)
{
    wchar_t path[PathCapacity];
    if (!SettingsFilePath(path))
        return defaultValue;
    return static_cast<int>(GetPrivateProfileIntW(SettingSection, key, defaultValue, path));
}

void WriteSetting(const wchar_t* key, const wchar_t* value)
{
    wchar_t path[PathCapacity];
    if (!SettingsFilePath(path))
        return;
    WritePrivateProfileStringW(SettingSection, key, value, path);
}

void ReadConnectSettings(ConnectSettings& s)
{
    ReadSetting(L"user", s.user, UserCapacity);
    ReadSetting(L"pwd", s.storedPassword, StoredPasswordCapacity);
    ReadSetting(L"default_server", s.server, ServerCapacity);
    s.port = ReadSettingInt(L"server_port", 443);
}

void ReadDialogSettings(DialogSettings& s)
{
    ReadSetting(L"user", s.user, UserCapacity);
    ReadSetting(L"pwd", s.storedPassword, StoredPasswordCapacity);
    ReadSetting(L"default_server", s.server, ServerEntryCapacity);
    s.autoConnect = ReadSettingInt(L"auto_connect", 0);
    s.autoOpenIe = ReadSettingInt(L"auto_openie", 0);
    s.port = ReadSettingInt(L"server_port", 0);
    s.autoReconnect = AutoReconnectOn() ? 1 : 0;
    s.serverCount = ReadServerList(s.servers);
}

int ReadServerList(wchar_t (&servers)[ServerListMax][ServerEntryCapacity])
{
    int count = 0;
    for (int i = 0; i < ServerListMax; ++i) {
        wchar_t key[16];
        swprintf(key, 16, L"server%d", i);
        ReadString(ServerListSection, key, servers[i], ServerEntryCapacity);
        if (servers[i][0] == L'\0')
            break;
        ++count;
    }
    return count;
}

void SaveSettings(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* server, const wchar_t* port,
                  int autoConnect, int autoOpenIe, int autoReconnect)
{
    WriteSetting(L"user", user);
    WriteSetting(L"pwd", storedPassword);
    WriteSetting(L"default_server", server);
    WriteSetting(L"server_port", port);
    WriteSetting(L"auto_connect", autoConnect == 1 ? L"1" : L"0");
    WriteSetting(L"auto_openie", autoOpenIe == 1 ? L"1" : L"0");
    WriteSetting(L"auto_reconnect", autoReconnect == 0 ? L"0" : L"1");
}

bool AutoReconnectOn()
{
    return ReadSettingInt(L"auto_reconnect", 1) != 0;
}

bool ServerEntryHost(const wchar_t* entry, wchar_t* host, size_t capacity)
{
    if (capacity == 0)
        return false;
    host[0] = L'\0';
    const wchar_t* first = wcschr(entry, L';');
    if (!first)
        return false;
    const wchar_t* second = wcschr(first + 1, L';');
    if (!second)
        return false;
    size_t length = static_cast<size_t>(second - (first + 1));
    if (length >= capacity)
        return false;
    wmemcpy(host, first + 1, length);
    host[length] = L'\0';
    return true;
}
