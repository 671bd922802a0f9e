// failover.cpp: see failover.h. UI thread only; the probes' threads post to
// the main window.
#include "failover.h"

#include "log.h"
#include "resource.h"
#include "settings.h"

#include <utility>

namespace {

// Turns probe outcomes into short texts and log lines, and runs the failover's probes one batch at
// a time. Start fills m_probed with a placeholder for each entry, OnResult overwrites a
// placeholder when its message arrives, and End hands the list over. An entry number in a message
// is used as an index into m_probed, so the list must keep the order of the entries given to
// ServerProbes.
UINT NoteTextId(ProbeResult result)
{
    switch (result) {
    case ProbeResult::Answered:
        return IDS_PROBE_MS;
    case ProbeResult::NoAnswer:
        return IDS_PROBE_NO_ANSWER;
    case ProbeResult::Refused:
        return IDS_PROBE_REFUSED;
    case ProbeResult::NotSsh:
        return IDS_PROBE_NOT_SSH;
    case ProbeResult::NameNotFound:
        return IDS_PROBE_NAME_NOT_FOUND;
    case ProbeResult::Unreachable:
        return IDS_PROBE_UNREACHABLE;
    case ProbeResult::NoHost:
        return IDS_PROBE_NO_HOST;
    case ProbeResult::BadPort:
        return IDS_PROBE_BAD_PORT;
    }
    return IDS_PROBE_NO_ANSWER;
}

} // namespace

void ProbeNoteText(ProbeOutcome outcome, wchar_t (&text)[ProbeNoteCapacity])
{
    wchar_t format[ProbeNoteCapacity] = L"";
    LoadStringW(AppInstance, NoteTextId(outcome.result), format, ProbeNoteCapacity);
    // Only the Answered text holds a number mark; the others are copied as they stand.
    if (outcome.result == ProbeResult::Answered)
        wsprintfW(text, format, static_cast<unsigned>(outcome.ms)); // "%u ms": far below the capacity
    else
        lstrcpynW(text, format, ProbeNoteCapacity);
}

void LogProbe(const wchar_t* entry, int port, ProbeOutcome outcome)
{
    wchar_t host[ServerCapacity];
    // An entry can parse and still give an empty host; the log then names the whole entry.
    bool hasHost = ServerEntryHost(entry, host, ServerCapacity) && host[0] != L'\0';
    wchar_t note[ProbeNoteCapacity];
    ProbeNoteText(outcome, note);
    LogFormat(IDS_LOG_PROBE, hasHost ? host : entry, port, note);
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
    // A posted result can still be in the queue after Cancel or a new Start. The flag drops it in
    // the first case, the batch number in the second.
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
    // The swap empties m_probed, so a second End returns an empty list.
    probed.swap(m_probed);
    return probed;
}

void FailoverProbes::Cancel()
{
    // m_probes is null until the first Start, which itself calls Cancel first. m_probed is left
    // alone here, since End takes it after this call.
    if (m_probes)
        m_probes->Cancel();
    m_running = false;
}
