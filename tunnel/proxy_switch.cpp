// proxy_switch.cpp: see proxy_switch.h. The page addresses come from site.ini
// (site.h). Results of ShellExecuteW are not looked at: the registered browser
// does the rest, and nothing is shown to the user either way.
#include "proxy_switch.h"

#include "site.h"

namespace {

const wchar_t InternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

int WriteInternetSetting(const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, InternetSettingsKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return 0;
    LONG result = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? 1 : 0;
}

bool SwitchProxyOn()
{
    return SetProxyServer() == 1 && SetProxyEnable(1) == 1;
}

} // namespace

int SetProxyServer()
{
    static const wchar_t server[] = L"127.0.0.1:8123";
    return WriteInternetSetting(L"ProxyServer", REG_SZ, server, sizeof server);
}

int SetProxyEnable(int32_t value)
{
    DWORD data = static_cast<DWORD>(value);
    return WriteInternetSetting(L"ProxyEnable", REG_DWORD, &data, sizeof data);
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
