// connection_view.h: what the connection controller shows in the tray: the
// icon, its animation, its tooltip, the balloons and the grayed item of the
// popup menu. The controller decides; this class only turns each decision
// into the tray calls that show it. UI thread only, as the tray object.
#pragma once

#include "globals.h"

#include <string>

class CSystemTray;

class ConnectionView {
public:
    explicit ConnectionView(CSystemTray& tray)
        : m_tray(tray)
    {
    }

    // An attempt is pending: Connect grayed.
    void ShowAttemptPending();
    // The connecting animation with Connect grayed, for seconds (0: until
    // ShowUp, ShowFailure or StopAnimation ends it).
    void ShowConnecting(int seconds);
    void StopAnimation();
    // The green icon, the animation ended.
    void ShowUp();
    // The green icon alone.
    void ShowUpIcon();
    // The text in the tooltip and as a balloon (the proxy's addresses, or
    // why the proxy does not run). The tooltip also names the proxy mode.
    void ShowInfo(UINT textId);
    // The tooltip's text again, with the proxy mode as it is now.
    void ShowMode();
    void ShowBalloon(UINT textId);
    // A balloon of a text made at run time (from the string table's formats).
    void ShowBalloonText(const wchar_t* text);
    // The failure look: the balloon, the red icon, Disconnect grayed (so
    // Connect is available).
    void ShowFailure(UINT textId);
    // The plain icon of a program that is not connected (the Connect
    // command's first step).
    void ShowPlain();
    // After Disconnect: no animation, Disconnect grayed, the plain icon put
    // back.
    void ShowDisconnecting();
    void ShowDisconnected();

    // The tooltip: the text of textId and the proxy mode's name.
    static void TipWithMode(UINT textId, wchar_t (&tip)[128]);
    // The same for a text of its own, cut where the tooltip would not hold
    // it with the mode.
    static std::wstring WithMode(const std::wstring& text);

private:
    CSystemTray& m_tray;
    UINT m_tipId = 0; // 0: the program's title
};
