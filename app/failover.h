// failover.h: a working server, always. When attempts on the server in use
// fail for a reason another server may not share, the other servers of the
// list are probed and the next attempts go to those that answered, fastest
// first; once on another server the connection stays there while it works,
// and the next Connect (by the user or at start) tries the chosen server
// (default_server, never rewritten) first again.
//
// What counts: refused, timed out, or no key word in time, once for a single
// attempt (Connect, the start, the save) and twice in a row for the restore
// of a lost tunnel. Never "denied" (one account on every server: another
// server does not mend a wrong password) nor a changed host key (for the user
// to judge). Attempts go on at the restore's pace across servers: when no
// other server answers, the restore goes on with the server in use exactly
// as it would with no list at all, one attempt per pause, and probes the
// others again after each failure.
//
// ServerFailover keeps the record (the server in use, the failures on it,
// the servers left to try) and runs the probes; the connection controller
// (connection_failover.cpp) decides with it. FailoverOrder is the choice on
// its own, for tests.
#pragma once

#include "globals.h"
#include "server_probe.h"
#include "settings.h"

#include <memory>
#include <string>
#include <vector>

// The main window's messages of the failover probes (as ServerProbes posts
// them).
constexpr UINT WM_FAILOVER_PROBE_RESULT = WM_APP + 42;
constexpr UINT WM_FAILOVER_PROBE_DONE = WM_APP + 43;

struct ProbedEntry {
    std::wstring entry;
    ProbeOutcome outcome;
};

// The entries to try, fastest first: those that answered, one per host
// (letter case aside), never the host of inUse.
std::vector<std::wstring> FailoverOrder(const std::vector<ProbedEntry>& probed, const wchar_t* inUse);

// "label（host）" of an entry for the user and the log (the host alone when
// the label is empty, the whole entry when it has no host).
void ServerDisplayName(const wchar_t* entry, wchar_t* name, size_t capacity);

// What the controller does after a failed attempt.
enum class FailoverStep {
    None,    // the failover has nothing to add: the restore (or the failure) goes on as ever
    Probe,   // probe now and try what answers
    TryNext, // the next server that answered, after the restore's pause
    GiveUp,  // a single attempt's failover found nothing more: its failure is shown
};

class ServerFailover {
public:
    explicit ServerFailover(HWND window);

    // A new connection by the user or at start: the chosen server first.
    void StartOver();
    // An attempt begins with the settings' entry in server; when another
    // server is to be tried, server becomes its entry. The switch is logged
    // with its cause (the word of the failure that led to it).
    void Choose(wchar_t (&server)[ServerCapacity], int port);
    // The attempt failed with the key word cause ("-" when none came);
    // restoring: it was part of a restore.
    FailoverStep AfterFailure(bool restoring, const wchar_t* cause);
    // The attempt on the chosen entry connected: it is the server in use.
    void Succeeded();
    // True (once) after a success on another server than the one before.
    bool TakeSwitchNews();

    // Probes the list's servers other than the one in use at the port of
    // the latest attempt. False when there is nothing to probe.
    bool StartProbes();
    bool Probing() const { return m_probing; }
    void OnProbeResult(WPARAM wParam, LPARAM lParam);
    // The probes are over (all in, or the controller's wait ran out): true
    // when a server answered and is next.
    bool EndProbes();
    // Forgets probes under way (Disconnect, the end).
    void CancelProbes();

    // The red look of "no server answers" is shown once per spell.
    bool TakeAllDownNews();
    bool AllDown() const { return m_allDown; }

    // The red look shown for "no server answers" is to give way to the
    // connecting animation again (true once).
    bool TakeAnimationBack();
    // The failover began at a single attempt, which ends when it finds no
    // more servers.
    bool FromSingleAttempt() const { return m_single; }
    // The cause of the latest failure, for the log.
    const wchar_t* Cause() const { return m_cause.c_str(); }

    // The entry of the latest connection or attempt ("" before the first).
    const wchar_t* InUse() const { return m_inUse.c_str(); }

private:
    // Whether the list holds a server with another host than the one in use.
    bool OthersListed() const;

    std::unique_ptr<ServerProbes> m_probes;
    HWND m_window;
    std::wstring m_inUse;     // connected to last (the entry's text)
    std::wstring m_attempted; // the entry of the latest attempt
    std::wstring m_next;      // the entry to try next, when switching
    std::wstring m_cause;
    std::vector<std::wstring> m_candidates;
    std::vector<ProbedEntry> m_probed;
    int m_port = 0;
    int m_failures = 0; // consecutive failures on the server in use
    bool m_probing = false;
    bool m_allDown = false;
    bool m_allDownShown = false;
    bool m_switched = false;
    bool m_single = false;
};
