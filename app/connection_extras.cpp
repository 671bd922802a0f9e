// connection_extras.cpp: the parts of the connection controller that show a
// connection's traffic and share the HTTP proxy with the local network.
#include "connection.h"

#include "lan_addresses.h"
#include "log.h"
#include "resource.h"
#include "settings.h"
#include "SystemTray.h"

#include <cwchar>
#include <string>

namespace {

std::wstring LoadText(UINT id)
{
    wchar_t text[512] = L"";
    LoadStringW(AppInstance, id, text, 512);
    return text;
}

} // namespace

std::wstring Connection::ConnectedServerName()
{
    // The entry's label ("label;host;rest"), else its host, else the text.
    wchar_t server[ServerCapacity] = L"";
    ReadSetting(L"default_server", server, ServerCapacity);
    const wchar_t* semicolon = wcschr(server, L';');
    if (semicolon && semicolon != server)
        return std::wstring(server, static_cast<size_t>(semicolon - server));
    wchar_t host[ServerCapacity];
    if (ServerEntryHost(server, host, ServerCapacity))
        return host;
    return server;
}

void Connection::ShareWithLan(bool on, bool announce)
{
    m_programs.ShareProxyWithLan(on);
    m_live.SetLanShared(on);
    std::vector<std::wstring> addresses = on ? LanAddresses() : std::vector<std::wstring>();
    std::wstring list;
    for (const std::wstring& a : addresses)
        list += (list.empty() ? L"" : L"、") + a;
    LogFormat(IDS_LOG_LAN, on ? (list.empty() ? LoadText(IDS_LAN_ADDRESSES_NONE).c_str() : list.c_str()) : L"-");
    if (!on || !announce)
        return;
    if (addresses.empty()) {
        m_view.ShowBalloon(IDS_LAN_NO_ADDRESS);
        return;
    }
    wchar_t text[512];
    swprintf(text, 512, LoadText(IDS_LAN_ON).c_str(), list.c_str());
    m_view.ShowBalloonText(text);
}
