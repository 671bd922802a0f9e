// live_status.cpp: see live_status.h.
#include "live_status.h"
#include "connection_view.h"

#include "log.h"
#include "resource.h"
#include "window_messages.h"
#include "SystemTray.h"
#include "traffic.h"

#include <cwchar>
#include <sstream>
#include <vector>

namespace {

// Keeps the tray tooltip showing a connection's traffic and logs the totals when it ends. Begin
// stores the sources of the counts and starts a timer of one second; Refresh builds the text from
// the summed counts and touches the tray only when the text has changed. End stops the timer,
// logs, lets go of the sources and puts the plain title back. m_active guards the timer and the
// refreshes between Begin and End.
constexpr UINT RefreshMs = 1000;

std::wstring LoadText(UINT id)
{
    wchar_t text[256] = L"";
    LoadStringW(AppInstance, id, text, 256);
    return text;
}

} // namespace

// Divides by 1024 until the number fits its unit, stopping at the fifth name. 1536 bytes give
// scale 1024 and 15 tenths, shown as 1.5 of the second unit; 10240 bytes give 100 tenths, shown as
// 10 without a decimal.
std::wstring FormatByteCount(uint64_t bytes, const std::wstring& units)
{
    std::vector<std::wstring> names;
    std::wistringstream words(units);
    for (std::wstring word; words >> word;)
        names.push_back(word);
    // With at least five names, names[unit] is valid for every unit from 0 to 4, however few words
    // the string holds.
    while (names.size() < 5)
        names.push_back(L"?");
    size_t unit = 0;
    uint64_t scale = 1;
    while (unit + 1 < 5 && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    wchar_t text[64];
    if (unit == 0)
        swprintf(text, 64, L"%llu %ls", static_cast<unsigned long long>(bytes), names[0].c_str());
    else {
        // Tenths, rounded down, so that a count never shows more than it is.
        uint64_t tenths = bytes / scale * 10 + bytes % scale * 10 / scale; // no overflow near 2^64
        if (tenths < 100)
            swprintf(text, 64, L"%llu.%llu %ls", static_cast<unsigned long long>(tenths / 10),
                     static_cast<unsigned long long>(tenths % 10), names[unit].c_str());
        else
            swprintf(text, 64, L"%llu %ls", static_cast<unsigned long long>(tenths / 10), names[unit].c_str());
    }
    return text;
}

LiveStatus::~LiveStatus()
{
    // Without this the window's timer would go on after the object is gone.
    if (m_active)
        KillTimer(m_window, ID_TIMER_TRAFFIC);
}

void LiveStatus::Begin(std::shared_ptr<const TrafficMeter> traffic, DirectTraffic direct, const std::wstring& server,
                       Further further)
{
    m_traffic = std::move(traffic);
    m_direct = std::move(direct);
    m_further = std::move(further);
    // The direct counts at the start are kept because ConnectionTraffic takes them along with the
    // current ones.
    m_directAtBegin = m_direct ? m_direct() : TrafficSnapshot();
    m_server = server;
    m_active = true;
    // The proxy's addresses stay in the tooltip for the first second, as
    // the balloon of the connection shows them.
    SetTimer(m_window, ID_TIMER_TRAFFIC, RefreshMs, nullptr);
}

void LiveStatus::End()
{
    // A second End logs no second total and leaves the tooltip alone.
    if (!m_active)
        return;
    m_active = false;
    KillTimer(m_window, ID_TIMER_TRAFFIC);
    // Must be read before the sources are let go below, or the totals would be lost.
    TrafficSnapshot counts = Counts();
    if (counts.reported) {
        std::wstring units = LoadText(IDS_SIZE_UNITS);
        LogFormat(IDS_LOG_TRAFFIC_TOTAL, FormatByteCount(counts.up, units).c_str(),
                  FormatByteCount(counts.down, units).c_str(), FormatByteCount(counts.up + counts.down, units).c_str());
    }
    m_traffic.reset();
    m_direct = nullptr;
    m_further = nullptr;
    // The traffic of a connection that has ended is not shown any more.
    wchar_t tip[128];
    ConnectionView::TipWithMode(IDS_APP_TITLE, tip);
    m_tray.SetTooltipText(tip);
}

void LiveStatus::Delay()
{
    if (m_active)
        SetTimer(m_window, ID_TIMER_TRAFFIC, RefreshMs, nullptr); // the same timer, started over
}

void LiveStatus::SetLanShared(bool shared)
{
    // Kept while no connection is active too, so the next one's tooltip shows it.
    m_lanShared = shared;
    if (m_active)
        Refresh();
}

std::wstring LiveStatus::Text() const
{
    wchar_t text[256] = L"";
    TrafficSnapshot counts = Counts();
    if (counts.reported) {
        std::wstring units = LoadText(IDS_SIZE_UNITS);
        swprintf(text, 256, LoadText(IDS_TRAFFIC_TIP).c_str(), m_server.c_str(),
                 FormatByteCount(counts.upRate, units).c_str(), FormatByteCount(counts.downRate, units).c_str(),
                 FormatByteCount(counts.up + counts.down, units).c_str());
    } else {
        swprintf(text, 256, LoadText(IDS_TRAFFIC_TIP_NO_COUNTS).c_str(), m_server.c_str());
    }
    // Copied out first, since the buffer is used again for the connections line.
    std::wstring tip = text;
    FurtherConnections further = m_further ? m_further() : FurtherConnections();
    if (further.wanted > 1) {
        swprintf(text, 256, LoadText(IDS_CONNECTIONS_TIP).c_str(), further.up, further.wanted);
        tip += text;
    }
    if (m_lanShared)
        tip += LoadText(IDS_LAN_TIP);
    return ConnectionView::WithMode(tip);
}

TrafficSnapshot LiveStatus::Counts() const
{
    TrafficSnapshot client = m_traffic ? m_traffic->Snapshot() : TrafficSnapshot();
    if (m_further) {
        TrafficSnapshot more = m_further().traffic;
        client.up += more.up;
        client.down += more.down;
        client.upRate += more.upRate;
        client.downRate += more.downRate;
        // Counts from either source are enough to show figures.
        client.reported = client.reported || more.reported;
    }
    if (!m_direct)
        return client;
    return ConnectionTraffic(client, m_direct(), m_directAtBegin);
}

void LiveStatus::Refresh()
{
    if (!m_active)
        return;
    std::wstring tip = Text();
    if (tip != m_tray.GetTooltipText())
        m_tray.SetTooltipText(tip.c_str());
}
