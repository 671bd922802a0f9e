// network_watch.h: noticing that the machine's network changed. The system
// calls back (on a thread of its own) when an IP interface or a unicast
// address appears, goes or changes; each call posts one message to a window,
// and the window's thread decides what to do. Both registrations are looked
// up in iphlpapi.dll at run time: where the system lacks them, or refuses
// them, the watch simply never reports.
#pragma once

#include "platform.h"

class NetworkWatch {
public:
    NetworkWatch() = default;
    // Stop()s.
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    // Registers for both kinds of change; each posts message (wParam 0,
    // lParam 0) to window. Returns how many of the two registrations the
    // system accepted (0 to 2). A watch already started is stopped first.
    int Start(HWND window, UINT message);
    // Cancels the registrations; when it returns, no callback runs or will
    // run any more.
    void Stop();

    // Where the callbacks post (defined in the source file).
    struct Target;

private:
    Target* m_target = nullptr;
    HANDLE m_interfaceNotice = nullptr;
    HANDLE m_addressNotice = nullptr;
};
