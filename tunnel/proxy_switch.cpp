// proxy_switch.cpp: see proxy_switch.h. The journal lives in the registry
// beside the values it protects, so it is exactly as durable as they are; it
// is flushed before any of them changes. Its layout, under
// HKCU\Software\Pelmar\SavedProxySettings:
//
//   "Before <name>"  the user's value with its type and bytes (absent: absent)
//   "Ours <name>"    what we write (absent: we remove the value)
//   "Before PerConnectionFlags"  the per-connection flags as they were
//                    (absent when they could not be asked for); only the
//                    automatic detection among them is kept nowhere else
//   "Complete"       REG_DWORD 1, written last; a journal without it was cut
//                    short by a crash before we changed anything, and is
//                    dropped unread
//
// A journal is rewritten in place, one value at a time, when a later switch-on
// finds values the user changed: each value is either the older or the newer
// of the user's, and every one is flushed before ours is written again, so a
// crash in between loses nothing of ours or the user's.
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
const wchar_t FlagsName[] = L"Before PerConnectionFlags";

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
    RegValue beforeFlags;
};

bool SetOptionsThroughWinInet(void* optionList, unsigned long size)
{
    return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, optionList, size) != FALSE;
}

ConnectionOptionsSetter OptionsSetter = SetOptionsThroughWinInet;

SystemProxyChangeListener Listener = nullptr;

void Report(SystemProxyChange change)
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

RegValue NumberValue(DWORD number)
{
    RegValue value;
    value.present = true;
    value.type = REG_DWORD;
    value.bytes.assign(reinterpret_cast<const BYTE*>(&number), reinterpret_cast<const BYTE*>(&number) + sizeof number);
    return value;
}

void OurValues(Journal& journal)
{
    journal.ours[Enable] = NumberValue(1);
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
    if (!ReadValue(key.get(), FlagsName, journal.beforeFlags))
        return JournalState::Unreadable;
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
    if (written && journal.beforeFlags.present)
        written = WriteValue(key.get(), FlagsName, journal.beforeFlags);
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

// The per-connection flags of the LAN connection; nothing when they cannot be
// asked for.
RegValue QueryConnectionFlags()
{
    INTERNET_PER_CONN_OPTIONW option{};
    option.dwOption = INTERNET_PER_CONN_FLAGS;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 1;
    list.pOptions = &option;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return RegValue();
    return NumberValue(option.Value.dwValue);
}

// Sets the LAN connection's per-connection options to what the four values
// say, plus the automatic detection the user had (which only the options
// hold). Windows writes the values too as it does this, so they are written
// exactly afterwards by the caller.
bool SetConnectionOptions(const RegValue (&values)[SettingCount], const RegValue& userFlags)
{
    DWORD enable = 0;
    if (values[Enable].present && values[Enable].type == REG_DWORD && values[Enable].bytes.size() == sizeof enable)
        memcpy(&enable, values[Enable].bytes.data(), sizeof enable);
    std::wstring server = TextOf(values[Server]);
    std::wstring bypass = TextOf(values[Override]);
    std::wstring script = TextOf(values[AutoConfig]);
    DWORD flags = PROXY_TYPE_DIRECT;
    if (enable != 0)
        flags |= PROXY_TYPE_PROXY;
    if (!script.empty())
        flags |= PROXY_TYPE_AUTO_PROXY_URL;
    DWORD had = 0;
    if (userFlags.present && userFlags.bytes.size() == sizeof had)
        memcpy(&had, userFlags.bytes.data(), sizeof had);
    flags |= had & PROXY_TYPE_AUTO_DETECT;

    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = values[Server].present ? &server[0] : nullptr;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = values[Override].present ? &bypass[0] : nullptr;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = values[AutoConfig].present ? &script[0] : nullptr;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    return OptionsSetter(&list, sizeof list);
}

// Programs that cache the proxy setting read it again.
void TellRunningPrograms()
{
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

bool GiveBack(SystemProxyChange done)
{
    Journal journal;
    switch (ReadJournal(journal)) {
    case JournalState::None:
        return true;
    case JournalState::CutShort:
        // Nothing of ours was written yet.
        return DeleteJournal();
    case JournalState::Unreadable:
        Report(SystemProxyChange::JournalUnreadable); // left as it is for a later look
        return false;
    case JournalState::Complete:
        break;
    }

    UniqueRegistryKey settings;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, InternetSettingsKey, 0, KEY_READ | KEY_WRITE, settings.put());
    bool givenBack = true;
    if (status == ERROR_SUCCESS) {
        // What each value is to hold: the user's from the journal where ours
        // is still in place, the value as it is where someone changed it.
        RegValue target[SettingCount];
        bool known = true;
        for (int i = 0; i < SettingCount; ++i) {
            RegValue now;
            known = ReadValue(settings.get(), SettingNames[i], now) && known;
            target[i] = now == journal.ours[i] ? journal.before[i] : now;
        }
        bool optionsSet = known && SetConnectionOptions(target, journal.beforeFlags);
        // Then the values exactly, since setting the options may have
        // rewritten some; ProxyEnable first: our proxy is off before anything
        // else changes.
        givenBack = known;
        for (int i = 0; i < SettingCount && known; ++i) {
            RegValue now;
            if (!ReadValue(settings.get(), SettingNames[i], now))
                givenBack = false;
            else if (!(now == target[i]) && !WriteValue(settings.get(), SettingNames[i], target[i]))
                givenBack = false;
        }
        RegFlushKey(settings.get());
        // The values are what the journal protects: once they are back it
        // goes, even when the options could not be set; the outcome says so.
        if (known && !optionsSet)
            done = SystemProxyChange::GivenBackWithoutOptions;
    } else if (status != ERROR_FILE_NOT_FOUND) {
        givenBack = false; // (a removed key holds nothing of ours any more)
    }
    if (givenBack)
        givenBack = DeleteJournal();
    TellRunningPrograms();
    Report(givenBack ? done : SystemProxyChange::Failed);
    return givenBack;
}

// The first change of the run: the journal made with what the user has.
bool StartJournal(HKEY settings, Journal& journal)
{
    journal = Journal();
    bool read = true;
    for (int i = 0; i < SettingCount; ++i)
        read = read && ReadValue(settings, SettingNames[i], journal.before[i]);
    journal.beforeFlags = QueryConnectionFlags();
    // Asking may itself write ProxyEnable where it is missing or no DWORD
    // (Wine's wininet does): the user's value goes back as it was.
    for (int i = 0; i < SettingCount && read; ++i) {
        RegValue now;
        if (ReadValue(settings, SettingNames[i], now) && !(now == journal.before[i]))
            WriteValue(settings, SettingNames[i], journal.before[i]);
    }
    OurValues(journal);
    if (!read || !WriteJournal(journal)) {
        Report(SystemProxyChange::Failed);
        return false;
    }
    return true;
}

// A value that holds neither ours nor the saved one was set by the user
// meanwhile: it is the newest "before", written to the journal.
bool UpdateJournal(HKEY settings, Journal& journal)
{
    bool changed[SettingCount] = {};
    bool any = false;
    for (int i = 0; i < SettingCount; ++i) {
        RegValue now;
        if (!ReadValue(settings, SettingNames[i], now)) {
            Report(SystemProxyChange::Failed);
            return false;
        }
        if (!(now == journal.ours[i]) && !(now == journal.before[i])) {
            journal.before[i] = now;
            changed[i] = any = true;
        }
    }
    if (!any)
        return true;
    RegValue oldOverride = journal.ours[Override];
    OurValues(journal);
    UniqueRegistryKey key;
    bool written = RegOpenKeyExW(HKEY_CURRENT_USER, JournalKey, 0, KEY_READ | KEY_WRITE, key.put()) == ERROR_SUCCESS;
    for (int i = 0; i < SettingCount && written; ++i) {
        if (changed[i])
            written =
                WriteValue(key.get(), JournalName(L"Before ", static_cast<Setting>(i)).c_str(), journal.before[i]);
    }
    if (written && !(journal.ours[Override] == oldOverride))
        written = WriteValue(key.get(), JournalName(L"Ours ", Override).c_str(), journal.ours[Override]);
    written = written && RegFlushKey(key.get()) == ERROR_SUCCESS;
    if (!written)
        Report(SystemProxyChange::Failed);
    return written;
}

// The journal behind a writer: made (the user's values and flags saved and
// flushed) when there is none, brought up to date when the user changed a
// value since ours was written. False, with nothing of the settings changed,
// when it cannot be read, made or updated.
bool JournalBehindUs(HKEY settings, Journal& journal)
{
    switch (ReadJournal(journal)) {
    case JournalState::Unreadable:
        // Whatever it holds may be the only copy of the user's values.
        Report(SystemProxyChange::JournalUnreadable);
        return false;
    case JournalState::None:
    case JournalState::CutShort:
        return StartJournal(settings, journal);
    case JournalState::Complete:
        break;
    }
    return UpdateJournal(settings, journal);
}

bool OpenSettingsKey(UniqueRegistryKey& settings)
{
    if (RegOpenKeyExW(HKEY_CURRENT_USER, InternetSettingsKey, 0, KEY_READ | KEY_WRITE, settings.put()) == ERROR_SUCCESS)
        return true;
    Report(SystemProxyChange::Failed);
    return false;
}

} // namespace

bool SetProxyServer()
{
    UniqueRegistryKey settings;
    Journal journal;
    if (!OpenSettingsKey(settings) || !JournalBehindUs(settings.get(), journal))
        return false;
    bool written = true;
    for (Setting setting : {Server, Override, AutoConfig})
        written = WriteValue(settings.get(), SettingNames[setting], journal.ours[setting]) && written;
    if (!written)
        Report(SystemProxyChange::Failed);
    return written;
}

bool SetProxyEnable(DWORD value)
{
    if (value == 0)
        return GiveBack(SystemProxyChange::GivenBack);
    UniqueRegistryKey settings;
    Journal journal;
    if (!OpenSettingsKey(settings) || !JournalBehindUs(settings.get(), journal))
        return false;
    // The options first, since Windows writes the values as it sets them;
    // ProxyEnable last: the proxy goes on with its other values in place.
    bool written = SetConnectionOptions(journal.ours, journal.beforeFlags);
    for (Setting setting : {Server, Override, AutoConfig, Enable}) {
        RegValue now;
        if (!ReadValue(settings.get(), SettingNames[setting], now) || !(now == journal.ours[setting]))
            written = WriteValue(settings.get(), SettingNames[setting], journal.ours[setting]) && written;
    }
    TellRunningPrograms();
    Report(written ? SystemProxyChange::SwitchedOn : SystemProxyChange::Failed);
    return written;
}

bool GiveBackLeftoverSystemProxy()
{
    bool found = SystemProxyIsOurs();
    GiveBack(SystemProxyChange::LeftoverGivenBack); // (also drops a journal cut short)
    return found;
}

bool SystemProxyIsOurs()
{
    Journal journal;
    return ReadJournal(journal) == JournalState::Complete;
}

void SetConnectionOptionsSetter(ConnectionOptionsSetter setter)
{
    OptionsSetter = setter != nullptr ? setter : SetOptionsThroughWinInet;
}

void SetSystemProxyChangeListener(SystemProxyChangeListener listener)
{
    Listener = listener;
}

void OpenStartPage()
{
    if (!SetProxyServer() || !SetProxyEnable(1))
        return;
    wchar_t url[UrlCapacity];
    StartPageUrl(url);
    ShellExecuteW(nullptr, L"open", L"iexplore.exe", url, nullptr, SW_SHOWNORMAL);
}

void OpenHomePage()
{
    if (!SetProxyServer() || !SetProxyEnable(1))
        return;
    wchar_t url[UrlCapacity];
    HomePageUrl(url);
    ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, SW_SHOWNORMAL);
}
