// connection_view.cpp: see connection_view.h.
#include "connection_view.h"

#include "resource.h"
#include "settings.h"
#include "SystemTray.h"

#include <cwchar>

namespace {

constexpr DWORD BalloonInfoIcon = 1; // NIIF_INFO
constexpr UINT BalloonSeconds = 3;
constexpr UINT ConnectingFrameMs = 30; // four frames, 30 ms each

HICON AppIcon(WORD id)
{
    return LoadTrayIcon(AppInstance, id);
}

} // namespace

void ConnectionView::ShowAttemptPending()
{
    m_tray.SetDisabledMenuItem(ID_CMD_CONNECT);
}

// A running time of 0 is what the failover passes when its red icon gives way to a new attempt:
// the animation then goes on until another call ends it.
void ConnectionView::ShowConnecting(int seconds)
{
    m_tray.SetDisabledMenuItem(ID_CMD_CONNECT);
    m_tray.SetAnimationFrames(IDI_CONNECTING_1, IDI_CONNECTING_4);
    m_tray.StartAnimation(ConnectingFrameMs, seconds);
}

void ConnectionView::StopAnimation()
{
    m_tray.StopAnimation();
}

void ConnectionView::ShowUp()
{
    // The animation is stopped before the icon is set, so a late frame cannot cover the green
    // icon.
    m_tray.StopAnimation();
    ShowUpIcon();
}

void ConnectionView::ShowUpIcon()
{
    m_tray.SetIcon(AppIcon(IDI_CONNECTED));
}

void ConnectionView::TipWithMode(UINT textId, wchar_t (&tip)[128])
{
    wchar_t text[128] = L"";
    LoadStringW(AppInstance, textId, text, 128);
    std::wstring withMode = WithMode(text);
    // wcsncpy writes no terminator when the text fills all 127 places, so the last element is set
    // by hand.
    wcsncpy(tip, withMode.c_str(), 127);
    tip[127] = L'\0';
}

std::wstring ConnectionView::WithMode(const std::wstring& text)
{
    wchar_t mode[32] = L"", format[64] = L"";
    // The mode is read from the settings at each call; a mode other than BypassCn gets the global
    // name.
    LoadStringW(AppInstance, ReadProxyMode() == ProxyMode::BypassCn ? IDS_MODE_BYPASS_CN : IDS_MODE_GLOBAL, mode, 32);
    LoadStringW(AppInstance, IDS_TIP_WITH_MODE, format, 64);
    // A text too long for the tooltip with the mode is cut, the mode kept.
    int room = 127 - static_cast<int>(wcslen(format)) - static_cast<int>(wcslen(mode)) + 4;
    // The two conversions in the format take at least 4 characters that never reach the tooltip,
    // hence the + 4. With a format of 10 and a mode of 6 characters, 127 - 10 - 6 + 4 leaves 115
    // for the text. A negative room must become 0, since as a size_t it would be huge and cut
    // nothing.
    std::wstring cut = text.substr(0, static_cast<size_t>(room < 0 ? 0 : room));
    wchar_t tip[128];
    swprintf(tip, 128, format, cut.c_str(), mode);
    return tip;
}

void ConnectionView::ShowInfo(UINT textId)
{
    // Stored before ShowMode, which reads it, and kept so that a later change of mode can rebuild
    // the same tooltip.
    m_tipId = textId;
    ShowMode();
    ShowBalloon(textId);
}

void ConnectionView::ShowMode()
{
    wchar_t tip[128];
    TipWithMode(m_tipId != 0 ? m_tipId : IDS_APP_TITLE, tip);
    m_tray.SetTooltipText(tip);
}

void ConnectionView::ShowBalloon(UINT textId)
{
    m_tray.ShowBalloon(textId, 0u, BalloonInfoIcon, BalloonSeconds);
}

void ConnectionView::ShowBalloonText(const wchar_t* text)
{
    m_tray.ShowBalloon(text, L"", BalloonInfoIcon, BalloonSeconds);
}

void ConnectionView::ShowFailure(UINT textId)
{
    // m_tipId is left alone, so the tooltip text still comes from the last ShowInfo.
    ShowBalloon(textId);
    m_tray.SetIcon(AppIcon(IDI_FAILED));
    m_tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
}

void ConnectionView::ShowPlain()
{
    m_tray.SetIcon(AppIcon(IDI_APP));
}

void ConnectionView::ShowDisconnecting()
{
    m_tray.StopAnimation();
    m_tray.SetDisabledMenuItem(ID_CMD_DISCONNECT);
}

void ConnectionView::ShowDisconnected()
{
    m_tray.ReplaceIcon(AppIcon(IDI_APP));
}
