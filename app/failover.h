// failover.h: the probes of the failover. When the restore plan
// (restore_plan.h, which decides when and what) says Probe, the controller
// starts them here; they run on ServerProbes' threads, which post each result
// to the main window, and every result is logged as it comes. The controller
// ends them when all are in or its wait has run out, and hands what came to
// the plan. UI thread only.
#pragma once

#include "globals.h"
#include "restore_plan.h"
#include "server_probe.h"

#include <memory>
#include <string>
#include <vector>

// The main window's messages of the failover probes (as ServerProbes posts
// them).
constexpr UINT WM_FAILOVER_PROBE_RESULT = WM_APP + 42;
constexpr UINT WM_FAILOVER_PROBE_DONE = WM_APP + 43;

// "label（host）" of an entry for the user and the log (the host alone when
// the label is empty, the whole entry when it has no host).
void ServerDisplayName(const wchar_t* entry, wchar_t* name, size_t capacity);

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
