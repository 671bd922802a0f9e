// live_status.h: what the tray shows of a connection that is up beyond its
// icon: the tooltip with the server, the rates up and down and the total
// since the connection began ("↑ 12 KB/s ↓ 1.2 MB/s · 共 35 MB"), of the
// tunnel and of the HTTP proxy's direct requests together, and
// "局域网共享" while the HTTP proxy is shared; with several SSH connections
// (tunnel_set.h) their traffic is summed and "连接 3/4" says how many of
// them are up. A timer refreshes it once a
// second while connected and runs at no other time; at the connection's end
// the totals go to the log. A client that never reports shows the server
// without rates. UI thread only.
#pragma once

#include "globals.h"
#include "traffic.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CSystemTray;

// A byte count in the tooltip's form: "512 B", "9.5 KB", "12 KB", "1.2 MB"
// (1024-based; one decimal below 10 of a unit). units are the five unit
// names separated by blanks ("B KB MB GB TB").
std::wstring FormatByteCount(uint64_t bytes, const std::wstring& units);

class LiveStatus {
public:
    LiveStatus(CSystemTray& tray, HWND window)
        : m_tray(tray)
        , m_window(window)
    {
    }
    ~LiveStatus();
    LiveStatus(const LiveStatus&) = delete;
    LiveStatus& operator=(const LiveStatus&) = delete;

    // The HTTP proxy's direct traffic now (TunnelPrograms::ProxyTraffic).
    using DirectTraffic = std::function<TrafficSnapshot()>;
    // The connection is up: its client's meter (may be null), the HTTP
    // proxy's direct traffic (may be empty) and the name of its server; the
    // tooltip shows them from a second on, once a second: the sum of the
    // client's counts and the direct ones since now.
    // The tunnel's further SSH connections now: their traffic since the
    // connection began and how many of all its connections are up.
    struct FurtherConnections {
        TrafficSnapshot traffic;
        int up = 1;
        int wanted = 1; // 1: a single connection, no count shown
    };
    using Further = std::function<FurtherConnections()>;
    void Begin(std::shared_ptr<const TrafficMeter> traffic, DirectTraffic direct, const std::wstring& server,
               Further further = Further());
    // The connection has ended: the timer stops, the totals are logged and
    // the tooltip is the program's name again.
    void End();
    bool Active() const { return m_active; }
    // Sharing with the local network on or off: shown from the next refresh.
    void SetLanShared(bool shared);
    // The tooltip was just set to other news (the proxy's outcome): the
    // next refresh comes a second from now, so it stays that long.
    void Delay();
    // The timer's tick (ID_TIMER_TRAFFIC).
    void Refresh();
    // The tooltip's text now (also for tests).
    std::wstring Text() const;

private:
    CSystemTray& m_tray;
    HWND m_window;
    bool m_active = false;
    bool m_lanShared = false;
    // The traffic since Begin.
    TrafficSnapshot Counts() const;

    std::shared_ptr<const TrafficMeter> m_traffic;
    DirectTraffic m_direct;
    Further m_further;
    TrafficSnapshot m_directAtBegin;
    std::wstring m_server;
};
