// settings.cpp: reading and writing config.ini through the profile functions.
// A path that would not fit reads as a missing file and writes nothing, so a
// long DataDirectory can never be cut into another file's path.
#include "settings.h"

#include <cwchar>

namespace {

// Reads and writes config.ini, building its path from DataDirectory on each access, so
// DataDirectory must be set before the first call. Text passes through ReadString, integers
// through ReadSettingInt and writes through WriteSetting; the named functions above them add each
// key's default and range. Server entries and pinned keys are split into their parts here as well.
const wchar_t SettingSection[] = L"setting";
const wchar_t ServerListSection[] = L"server_list";

void ReadString(const wchar_t* section, const wchar_t* key, wchar_t* value, DWORD capacity)
{
    if (capacity == 0)
        return;
    // Emptied before the path is built, so a path that does not fit gives the same "" as a missing
    // key.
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
    // When the buffer is too small the function returns the size it needs and the buffer can't be
    // used. That case fails outright instead of falling back to startDirectory, which would point
    // to a different settings file.
    if (n >= PathCapacity) {
        dataDirectory[0] = L'\0';
        return false;
    }
    if (n != 0)
        return JoinPath(appData, L"Pelmar", dataDirectory);
    // swprintf returns a negative number when the text does not fit, hence the test for both ends
    // of the range.
    int written = swprintf(dataDirectory, PathCapacity, L"%ls", startDirectory);
    if (written < 0 || written >= PathCapacity) {
        dataDirectory[0] = L'\0';
        return false;
    }
    return true;
}

bool SettingsFilePath(wchar_t (&path)[PathCapacity])
{
    return JoinPath(DataDirectory, L"config.ini", path);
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
    // A null value would delete the key rather than store an empty text.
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
    // The same key is cut at 63 characters here but at 255 in ReadConnectSettings, so a long entry
    // can differ between the two.
    ReadSetting(L"default_server", s.server, ServerEntryCapacity);
    s.autoConnect = ReadSettingInt(L"auto_connect", 0);
    s.autoOpenIe = ReadSettingInt(L"auto_openie", 0);
    // A missing port stays 0 here, where ReadConnectSettings puts 443.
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
        // ReadString empties the slot even when nothing is found, which is what ends the run. With
        // server0, server1 and server3 in the file the count is 2 and server3 is not reached;
        // slots after the empty one keep their old contents, so callers must stay below the count.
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
    // The defaults show in the tests: for the two keys that default to off only 1 is stored as on,
    // while for auto_reconnect everything but 0 is.
    WriteSetting(L"auto_connect", autoConnect == 1 ? L"1" : L"0");
    WriteSetting(L"auto_openie", autoOpenIe == 1 ? L"1" : L"0");
    WriteSetting(L"auto_reconnect", autoReconnect == 0 ? L"0" : L"1");
}

bool AutoReconnectOn()
{
    // The 1 is used only when the key is missing; a value that is no number reads as 0 and so
    // switches this off.
    return ReadSettingInt(L"auto_reconnect", 1) != 0;
}

bool AutoFailoverOn()
{
    return ReadSettingInt(L"auto_failover", 1) != 0;
}

void SaveAutoFailover(bool on)
{
    WriteSetting(L"auto_failover", on ? L"1" : L"0");
}

bool BlockWhenDownOn()
{
    // Compared with 1 rather than with 0, so a value such as 2 leaves the protection off.
    return ReadSettingInt(L"block_when_down", 0) == 1;
}

void SaveBlockWhenDown(bool on)
{
    WriteSetting(L"block_when_down", on ? L"1" : L"0");
}

int ReadSshConnections(bool* outOfRange)
{
    // Read as text: the profile functions give 0 for any text that is no
    // number, and a negative number is a text of its own.
    wchar_t text[16] = L"";
    ReadSetting(L"ssh_connections", text, 16);
    int count = SshConnectionsWhenMissing;
    bool bad = false;
    if (text[0] != L'\0') {
        wchar_t* end = nullptr;
        long n = wcstol(text, &end, 10);
        // The whole text must be a number: "4" gives 4, while "4x", "abc" and "0" give 1 and are
        // reported as out of range. A missing key skips this block, so it gives 1 without a
        // report.
        if (end == text || *end != L'\0' || n < 1) {
            count = 1;
            // A number too large for long is capped by wcstol at its maximum, so it lands in the
            // next branch and gives 8, as "12" does.
            bad = true;
        } else if (n > MaxSshConnections) {
            count = MaxSshConnections;
            bad = true;
        } else {
            count = static_cast<int>(n);
        }
    }
    if (outOfRange)
        *outOfRange = bad;
    return count;
}

bool CompressionOn()
{
    return ReadSettingInt(L"compression", 1) != 0;
}

bool ServerEntryHost(const wchar_t* entry, std::wstring& host)
{
    host.clear();
    // Both semicolons are needed: "A;h;x" gives "h", "A;h" fails, and "A;;x" succeeds with an
    // empty host, which callers must expect.
    const wchar_t* first = wcschr(entry, L';');
    const wchar_t* second = first ? wcschr(first + 1, L';') : nullptr;
    if (!second)
        return false;
    host.assign(first + 1, second);
    return true;
}

bool ServerEntryHost(const wchar_t* entry, wchar_t* host, size_t capacity)
{
    if (capacity == 0)
        return false;
    host[0] = L'\0';
    std::wstring found;
    // A host that does not fit is refused whole, since a cut name could be that of another
    // machine.
    if (!ServerEntryHost(entry, found) || found.size() >= capacity)
        return false;
    wmemcpy(host, found.c_str(), found.size() + 1);
    return true;
}

std::wstring ServerLabel(const wchar_t* entry, ServerLabelForm form)
{
    const wchar_t* semicolon = wcschr(entry, L';');
    // Without a semicolon the label is empty, so the entry is not mistaken for a label.
    std::wstring label = semicolon ? std::wstring(entry, static_cast<size_t>(semicolon - entry)) : std::wstring();
    wchar_t host[ServerCapacity];
    bool hasHost = ServerEntryHost(entry, host, ServerCapacity);
    if (form == ServerLabelForm::Short) {
        if (!label.empty())
            return label;
        return hasHost ? host : entry;
    }
    // For "A;h;x" this form gives "A（h）" and the short one "A"; for "A;;x" it gives the entry
    // unchanged.
    if (!hasHost || host[0] == L'\0')
        return entry;
    return label.empty() ? std::wstring(host) : label + L"（" + host + L"）";
}

void ServerLabel(const wchar_t* entry, ServerLabelForm form, wchar_t* name, size_t capacity)
{
    if (capacity == 0)
        return;
    // lstrcpynW cuts where needed and still writes the terminator within capacity.
    lstrcpynW(name, ServerLabel(entry, form).c_str(), static_cast<int>(capacity));
}

// ---- key login and host keys -----------------------------------------------

bool ReadKeyFile(std::wstring& path)
{
    // One place more than KeyFileCapacity lets a value of 1023 characters be told from a longer
    // one: 1023 passes, while 1024 or more fills the buffer and is refused below.
    std::vector<wchar_t> value(KeyFileCapacity + 1);
    ReadString(SettingSection, L"key_file", value.data(), KeyFileCapacity + 1);
    path = value.data();
    // The profile function cuts a longer value at the capacity: a value that
    // fills it may have been cut.
    if (path.size() >= KeyFileCapacity) {
        path.clear();
        return false;
    }
    return true;
}

void SaveKeyFile(const wchar_t* path)
{
    WriteSetting(L"key_file", path);
}

bool UseAgentOn()
{
    return ReadSettingInt(L"use_agent", 1) != 0;
}

std::vector<std::wstring> PinnedHostKeys(const std::wstring& host)
{
    std::vector<std::wstring> pins;
    // An empty key name can't identify a host, so no lookup is made.
    if (host.empty())
        return pins;
    wchar_t value[1024];
    ReadString(L"host_keys", host.c_str(), value, 1024);
    std::wstring text = value;
    size_t at = 0;
    while (at < text.size()) {
        // Runs of separators are skipped together. For "a, b" the first pass takes "a" and sets at
        // to 1; the second skips the comma and blank, takes "b" from 3 and ends at the size, 4.
        // Trailing separators find no start and leave the loop.
        size_t start = text.find_first_not_of(L" \t,", at);
        if (start == std::wstring::npos)
            break;
        size_t end = text.find_first_of(L" \t,", start);
        pins.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        at = end == std::wstring::npos ? text.size() : end;
    }
    return pins;
}

// ---- routing ---------------------------------------------------------------

ProxyMode ReadProxyMode()
{
    wchar_t value[16];
    ReadSetting(L"proxy_mode", value, 16);
    // The comparison is exact, letter case included, so "Bypass_CN" means Global.
    return wcscmp(value, L"bypass_cn") == 0 ? ProxyMode::BypassCn : ProxyMode::Global;
}

void WriteProxyMode(ProxyMode mode)
{
    WriteSetting(L"proxy_mode", ProxyModeKeyText(mode));
}

const wchar_t* ProxyModeKeyText(ProxyMode mode)
{
    // WriteProxyMode stores this text and ReadProxyMode compares with its own literal, so both
    // spellings must change together or a saved bypass_cn would read back as Global.
    return mode == ProxyMode::BypassCn ? L"bypass_cn" : L"global";
}

bool RulesFilePath(wchar_t (&path)[PathCapacity])
{
    return JoinPath(DataDirectory, L"rules.txt", path);
}
