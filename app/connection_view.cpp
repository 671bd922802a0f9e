// connection_view.cpp: see connection_view.h.
#include "connection_view.h"

#include "resource.h"
#include "SystemTray.h"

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
    m_tray.StopAnimation();
    ShowUpIcon();
}

void ConnectionView::ShowUpIcon()
{
    m_tray.SetIcon(AppIcon(IDI_CONNECTED));
}

void ConnectionView::ShowInfo(UINT textId)
{
    m_tray.SetTooltipText(textId);
    ShowBalloon(textId);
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
