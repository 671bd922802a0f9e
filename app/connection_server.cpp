// connection_server.cpp: the parts of the connection controller that name the
// server of a connection and share the HTTP proxy with the local network.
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

// A string of the table whose one "%ls" takes text, cut to capacity.
void FormatWithText(UINT formatId, const wchar_t* text, wchar_t* out, int capacity)
{
    wchar_t format[128] = L"";
    LoadStringW(AppInstance, formatId, format, 128);
    std::wstring made;
    const wchar_t* mark = wcsstr(format, L"%ls");
    if (mark == nullptr)
        made = format;
    else
        made = std::wstring(format, static_cast<size_t>(mark - format)) + text + (mark + 3);
    lstrcpynW(out, made.c_str(), capacity);
}

} // namespace

void Connection::ShowConnectedServer(UINT textId)
{
    if (m_plan.SwitchedTo().empty()) {
        m_view.ShowInfo(textId);
        return;
    }
    wchar_t balloon[256];
    FormatWithText(IDS_SWITCHED_SERVER, ServerLabel(m_plan.SwitchedTo().c_str(), ServerLabelForm::WithHost).c_str(),
                   balloon, 256);
    m_view.ShowBalloonText(balloon);
}

std::wstring Connection::ServerInUseName() const
{
    if (!m_plan.InUse().empty())
        return ServerLabel(m_plan.InUse().c_str(), ServerLabelForm::Short);
    wchar_t chosen[ServerCapacity] = L"";
    ReadSetting(L"default_server", chosen, ServerCapacity);
    return ServerLabel(chosen, ServerLabelForm::Short);
}

void Connection::ShareWithLan(bool on, bool announce)
{
    m_programs.Proxy().ShareWithLan(on);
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
