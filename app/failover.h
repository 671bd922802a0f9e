// failover.h: the probes of the failover, and how a probe's result reads in
// the log and the settings dialog. When the restore plan (restore_plan.h,
// which decides when and what) says Probe, the controller starts them here;
// they run on ServerProbes' threads, which post each result to the main
// window, and every result is logged as it comes. The controller ends them
// when all are in or its wait has run out, and hands what came to the plan.
// UI thread only.
#pragma once

#include "globals.h"
#include "restore_plan.h"
#include "server_probe.h"
#include "window_messages.h"

#include <memory>
#include <string>
#include <vector>

constexpr int ProbeNoteCapacity = 32;

// The short text of a probe's result, as the settings dialog's drop-down
// shows it beside the entry and the log keeps it: "87 ms", "超时", ...
// (the string table).
void ProbeNoteText(ProbeOutcome outcome, wchar_t (&text)[ProbeNoteCapacity]);

// The log's line for one probe: the entry's host (the whole entry when it has
// none), the port and the result's text.
void LogProbe(const wchar_t* entry, int port, ProbeOutcome outcome);

class FailoverProbes {
public:
    explicit FailoverProbes(HWND window);

    // Probes entries at port (a batch under way is forgotten). Each entry
    // counts as not answering until its result comes.
    void Start(const std::vector<std::wstring>& entries, int port);
    bool Running() const { return m_running; }
    // WM_FAILOVER_PROBE_RESULT: one entry's result, logged.
    void OnResult(WPARAM wParam, LPARAM lParam);
    // The results so far; the probes stop.
    std::vector<ProbedEntry> End();
    // Forgets probes under way (Disconnect, the end).
    void Cancel();

private:
    std::unique_ptr<ServerProbes> m_probes;
    HWND m_window;
    std::vector<ProbedEntry> m_probed;
    int m_port = 0;
    bool m_running = false;
};
