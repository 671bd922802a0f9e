// proxy_switch.cpp: see proxy_switch.h. The page addresses come from site.ini
// (site.h). Results of ShellExecuteW are not looked at: the registered browser
// does the rest, and nothing is shown to the user either way.
#include "proxy_switch.h"

#include "handles.h"
#include "log.h"
#include "programs.h"
#include "resource.h"
#include "site.h"

#include <cwchar>

namespace {

const wchar_t InternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

bool WriteInternetSetting(const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    UniqueRegistryKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, InternetSettingsKey, 0, KEY_READ | KEY_WRITE, key.put()) != ERROR_SUCCESS)
        return false;
    return RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool SwitchProxyOn()
{
    return SetProxyServer() && SetProxyEnable(1);
}

} // namespace

bool SetProxyServer()
{
    if (!WriteInternetSetting(L"ProxyServer", REG_SZ, HttpProxyAddress, sizeof HttpProxyAddress))
        return false;
    wchar_t change[64];
    swprintf(change, 64, L"ProxyServer=%ls", HttpProxyAddress);
    LogFormat(IDS_LOG_PROXY_SET, change);
    return true;
}

bool SetProxyEnable(int32_t value)
{
    DWORD data = static_cast<DWORD>(value);
    if (!WriteInternetSetting(L"ProxyEnable", REG_DWORD, &data, sizeof data))
        return false;
    wchar_t change[64];
    swprintf(change, 64, L"ProxyEnable=%ld", static_cast<long>(value));
    LogFormat(IDS_LOG_PROXY_SET, change);
    return true;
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
