// failover.cpp: see failover.h. UI thread only; the probes' threads post to
// the main window.
#include "failover.h"

#include "server_notes.h"
#include "settings.h"

#include <cwchar>

void ServerDisplayName(const wchar_t* entry, wchar_t* name, size_t capacity)
{
    if (capacity == 0)
        return;
    wchar_t host[ServerCapacity];
    if (!ServerEntryHost(entry, host, ServerCapacity) || host[0] == L'\0') {
        lstrcpynW(name, entry, static_cast<int>(capacity));
        return;
    }
    std::wstring label(entry, static_cast<size_t>(wcschr(entry, L';') - entry));
    std::wstring shown = label.empty() ? std::wstring(host) : label + L"（" + host + L"）";
    lstrcpynW(name, shown.c_str(), static_cast<int>(capacity));
}

FailoverProbes::FailoverProbes(HWND window)
    : m_window(window)
{
}

void FailoverProbes::Start(const std::vector<std::wstring>& entries, int port)
{
    Cancel();
    m_port = port;
    m_probed.clear();
    for (const std::wstring& entry : entries)
        m_probed.push_back({entry, {ProbeResult::NoAnswer, 0}});
    if (!m_probes)
        m_probes = std::make_unique<ServerProbes>(m_window, WM_FAILOVER_PROBE_RESULT, WM_FAILOVER_PROBE_DONE);
    m_probes->Start(entries, port);
    m_running = true;
}

void FailoverProbes::OnResult(WPARAM wParam, LPARAM lParam)
{
    if (!m_running || !m_probes || ProbeBatchOf(wParam) != m_probes->Batch())
        return;
    WORD entry = ProbeEntryOf(wParam);
    if (entry >= m_probed.size())
        return;
    m_probed[entry].outcome = UnpackProbe(lParam);
    LogProbe(m_probed[entry].entry.c_str(), m_port, m_probed[entry].outcome);
}

std::vector<ProbedEntry> FailoverProbes::End()
{
    Cancel();
    std::vector<ProbedEntry> probed;
    probed.swap(m_probed);
    return probed;
}

void FailoverProbes::Cancel()
{
    if (m_probes)
        m_probes->Cancel();
    m_running = false;
}
