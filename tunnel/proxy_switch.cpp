// proxy_switch.cpp: see proxy_switch.h. The journal lives in the registry
// beside the values it protects, so it is exactly as durable as they are; it
// is flushed before any of them changes. Its layout, under
// HKCU\Software\Pelmar\SavedProxySettings:
//
//   "Before <name>"  the user's value with its type and bytes (absent: absent)
//   "Ours <name>"    what we write (absent: we remove the value)
//   "Complete"       REG_DWORD 1, written last; a journal without it was cut
//                    short by a crash before we changed anything, and is
//                    dropped unread
//
// Values are compared and copied as raw type and bytes, never as text, so a
// value of an unexpected type or without its terminating null comes back as
// it was. The page addresses come from site.ini (site.h); the results of
// ShellExecuteW are not looked at.
#include "proxy_switch.h"

#include "handles.h"
#include "programs.h"
#include "site.h"

#include <wininet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const wchar_t InternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t JournalKey[] = L"Software\\Pelmar\\SavedProxySettings";
const wchar_t CompleteMark[] = L"Complete";

// A value larger than this is not journaled, and the proxy is then not
// switched on: the registry itself keeps values well below it.
constexpr DWORD ValueLimit = 1u << 20;

enum Setting { Enable, Server, Override, AutoConfig, SettingCount };
const wchar_t* const SettingNames[SettingCount] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
// What ProxyOverride gets where the user's entries lack it: names without a
// dot, localhost and loopback go direct.
const wchar_t* const LocalEntries[] = {L"<local>", L"localhost", L"127.*", L"[::1]"};

struct RegValue {
    bool present = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;

    bool operator==(const RegValue& other) const
    {
        return present == other.present && (!present || (type == other.type && bytes == other.bytes));
    }
};

struct Journal {
    RegValue before[SettingCount];
    RegValue ours[SettingCount];
};

ProxyChangeListener Listener = nullptr;

void Report(ProxyChange change)
{
    if (Listener != nullptr)
        Listener(change);
}

// False when the value exists but cannot be read (or is over the limit).
bool ReadValue(HKEY key, const wchar_t* name, RegValue& value)
{
    value = RegValue();
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = REG_NONE;
        DWORD got = size;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, size ? value.bytes.data() : nullptr, &got);
        if (status == ERROR_FILE_NOT_FOUND)
            return true;
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
            return false;
        if (got > ValueLimit)
            return false;
        if (status == ERROR_SUCCESS && (size != 0 || got == 0)) {
            value.present = true;
            value.type = type;
            value.bytes.resize(got);
            return true;
        }
        // Only the size so far (or the value grew meanwhile): ask again.
        size = got;
        value.bytes.assign(size, 0);
    }
    return false;
}

// Sets the value, or removes it when it is to be absent. RegSetValueExW
// counts in the terminating null of a string whose size leaves it out when
// the character after the data is a null, so the bytes are handed over from a
// copy followed by a character that is none: a string stored without its null
// is given back without one.
bool WriteValue(HKEY key, const wchar_t* name, const RegValue& value)
{
    if (!value.present) {
        LSTATUS status = RegDeleteValueW(key, name);
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    if (value.bytes.empty())
        return RegSetValueExW(key, name, 0, value.type, nullptr, 0) == ERROR_SUCCESS;
    std::vector<BYTE> data(value.bytes);
    data.insert(data.end(), {0xFF, 0xFF});
    return RegSetValueExW(key, name, 0, value.type, data.data(), static_cast<DWORD>(value.bytes.size())) ==
           ERROR_SUCCESS;
}

RegValue TextValue(const std::wstring& text)
{
    RegValue value;
    value.present = true;
    value.type = REG_SZ;
    const BYTE* start = reinterpret_cast<const BYTE*>(text.c_str());
    value.bytes.assign(start, start + (text.size() + 1) * sizeof(wchar_t));
    return value;
}

// The text of a string value up to its first null; empty for other types.
std::wstring TextOf(const RegValue& value)
{
    if (!value.present || (value.type != REG_SZ && value.type != REG_EXPAND_SZ))
        return std::wstring();
    std::wstring text(value.bytes.size() / sizeof(wchar_t), L'\0');
    if (!text.empty())
        memcpy(&text[0], value.bytes.data(), text.size() * sizeof(wchar_t));
    return text.substr(0, text.find(L'\0'));
}

std::wstring Trimmed(const std::wstring& text)
{
    size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

bool SameEntry(const std::wstring& a, const wchar_t* b)
{
    return _wcsicmp(a.c_str(), b) == 0;
}

// The user's entries as they were, followed by each local entry they lack.
std::wstring MergedOverride(const RegValue& user)
{
    std::wstring text = TextOf(user);
    std::vector<std::wstring> entries;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos)
            end = text.size();
        entries.push_back(Trimmed(text.substr(start, end - start)));
        start = end + 1;
    }
    std::wstring missing;
    for (const wchar_t* local : LocalEntries) {
        bool found = false;
        for (const std::wstring& entry : entries)
            found = found || SameEntry(entry, local);
        if (!found)
            missing += (missing.empty() ? L"" : L";") + std::wstring(local);
    }
    if (missing.empty())
        return text;
    size_t keep = text.find_last_not_of(L" \t;");
    std::wstring base = keep == std::wstring::npos ? std::wstring() : text.substr(0, keep + 1);
    return base.empty() ? missing : base + L";" + missing;
}

void OurValues(Journal& journal)
{
    DWORD on = 1;
    RegValue enable;
    enable.present = true;
    enable.type = REG_DWORD;
    enable.bytes.assign(reinterpret_cast<const BYTE*>(&on), reinterpret_cast<const BYTE*>(&on) + sizeof on);
    journal.ours[Enable] = enable;
    journal.ours[Server] = TextValue(HttpProxyAddress);
    journal.ours[Override] = TextValue(MergedOverride(journal.before[Override]));
    journal.ours[AutoConfig] = RegValue(); // a script address would win over the proxy
}

std::wstring JournalName(const wchar_t* prefix, Setting setting)
{
    return std::wstring(prefix) + SettingNames[setting];
}

enum class JournalState { None, CutShort, Complete, Unreadable };

JournalState ReadJournal(Journal& journal)
{
    UniqueRegistryKey key;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, JournalKey, 0, KEY_READ, key.put());
    if (status == ERROR_FILE_NOT_FOUND)
        return JournalState::None;
    if (status != ERROR_SUCCESS)
        return JournalState::Unreadable;
    RegValue complete;
    if (!ReadValue(key.get(), CompleteMark, complete))
        return JournalState::Unreadable;
    if (!complete.present)
        return JournalState::CutShort;
    for (int i = 0; i < SettingCount; ++i) {
        Setting setting = static_cast<Setting>(i);
        if (!ReadValue(key.get(), JournalName(L"Before ", setting).c_str(), journal.before[i]) ||
            !ReadValue(key.get(), JournalName(L"Ours ", setting).c_str(), journal.ours[i]))
            return JournalState::Unreadable;
    }
    return JournalState::Complete;
}

bool DeleteJournal()
{
    LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, JournalKey);
    RegFlushKey(HKEY_CURRENT_USER);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Writes the whole journal and flushes it; on failure nothing is left.
bool WriteJournal(const Journal& journal)
{
    DeleteJournal();
    UniqueRegistryKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, JournalKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool written = true;
    for (int i = 0; i < SettingCount && written; ++i) {
        Setting setting = static_cast<Setting>(i);
        if (journal.before[i].present)
            written = WriteValue(key.get(), JournalName(L"Before ", setting).c_str(), journal.before[i]);
        if (written && journal.ours[i].present)
            written = WriteValue(key.get(), JournalName(L"Ours ", setting).c_str(), journal.ours[i]);
    }
    DWORD one = 1;
    written = written && RegSetValueExW(key.get(), CompleteMark, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                        sizeof one) == ERROR_SUCCESS;
    written = written && RegFlushKey(key.get()) == ERROR_SUCCESS;
    if (!written) {
        key.reset();
        DeleteJournal();
    }
    return written;
}

// Programs that cache the proxy setting read it again.
void TellRunningPrograms()
{
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

bool Restore(ProxyChange done)
{
    Journal journal;
    switch (ReadJournal(journal)) {
    case JournalState::None:
        return true;
    case JournalState::CutShort:
        // Nothing of ours was written yet.
        return DeleteJournal();
    case JournalState::Unreadable:
        Report(ProxyChange::Failed);
        return false;
    case JournalState::Complete:
        break;
    }

    UniqueRegistryKey settings;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, InternetSettingsKey, 0, KEY_READ | KEY_WRITE, settings.put());
    bool restored = true;
    if (status == ERROR_SUCCESS) {
        // ProxyEnable first: our proxy is off before anything else changes.
        for (int i = 0; i < SettingCount; ++i) {
            RegValue now;
            if (!ReadValue(settings.get(), SettingNames[i], now)) {
                restored = false;
                continue;
            }
            if (now == journal.ours[i] && !WriteValue(settings.get(), SettingNames[i], journal.before[i]))
                restored = false;
        }
        RegFlushKey(settings.get());
    } else if (status != ERROR_FILE_NOT_FOUND) {
        restored = false; // (a removed key holds nothing of ours any more)
    }
    if (restored)
        restored = DeleteJournal();
    TellRunningPrograms();
    Report(restored ? done : ProxyChange::Failed);
    return restored;
}

} // namespace

bool SwitchProxyOn()
{
    UniqueRegistryKey settings;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, InternetSettingsKey, 0, KEY_READ | KEY_WRITE, settings.put()) !=
        ERROR_SUCCESS) {
        Report(ProxyChange::Failed);
        return false;
    }
    Journal journal;
    if (ReadJournal(journal) != JournalState::Complete) {
        // The first change of the run: save what the user has.
        bool read = true;
        for (int i = 0; i < SettingCount; ++i)
            read = read && ReadValue(settings.get(), SettingNames[i], journal.before[i]);
        OurValues(journal);
        if (!read || !WriteJournal(journal)) {
            Report(ProxyChange::Failed);
            return false;
        }
    }
    // ProxyEnable last: the proxy goes on with its other values in place.
    bool written = true;
    for (Setting setting : {Server, Override, AutoConfig, Enable})
        written = WriteValue(settings.get(), SettingNames[setting], journal.ours[setting]) && written;
    TellRunningPrograms();
    Report(written ? ProxyChange::SwitchedOn : ProxyChange::Failed);
    return written;
}

bool SwitchProxyOff()
{
    return Restore(ProxyChange::Restored);
}

bool RestoreLeftoverProxySettings()
{
    bool found = ProxyIsOurs();
    Restore(ProxyChange::LeftoverRestored); // (also drops a journal cut short)
    return found;
}

bool ProxyIsOurs()
{
    Journal journal;
    return ReadJournal(journal) == JournalState::Complete;
}

void SetProxyChangeListener(ProxyChangeListener listener)
{
    Listener = listener;
}

void OpenStartPage()
{
    if (!SwitchProxyOn())
        return;
    wchar_t url[UrlCapacity];
    StartPageUrl(url);
    ShellExecuteW(nullptr, L"open", L"iexplore.exe", url, nullptr, SW_SHOWNORMAL);
}

void OpenHomePage()
{
    if (!SwitchProxyOn())
        return;
    wchar_t url[UrlCapacity];
    HomePageUrl(url);
    ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, SW_SHOWNORMAL);
}
