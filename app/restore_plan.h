// restore_plan.h: what comes after an attempt that failed or a tunnel that
// was lost, decided in one place. RestorePlan takes what happened and the
// facts around it and returns one Decision: what to do next and what to show.
// The connection controller carries the decision out (timers, the client,
// the probes, the tray) and decides nothing itself.
//
//   plan.StartOver()                       Connect by the user or at start
//   plan.NextAttempt(chosen, port)         an attempt begins: the server to
//                                          try, and the switch to log
//   plan.AttemptFailed(failure, phase, facts) -> Decision
//   plan.ProbesDone(probed)                -> Decision
//   plan.Lost(phase, facts)                -> Decision (a tunnel that was up)
//   plan.RestoreNow(phase, state)          -> Decision (resume, new addresses)
//   plan.Connected(phase)                  the attempt said "granted";
//                                          then SwitchedTo(), CameFromRestore()
//
// A Decision is one Step (nothing, stop, wait, probe, go now), whether the
// failed client is ended first, and one Look to show, shown once. Facts
// (RestoreFacts, ListedServer) are plain values read by the caller at the
// moment of deciding; a new fact about a server or the settings joins them
// there, never as a flag in the controller.
//
// The rules:
// - A restore's attempts follow the pauses of RetrySchedule (restore_timing.h);
//   "denied" and a changed host key stop at once (retrying locks accounts,
//   and a changed key is for the user to judge). A lost tunnel with
//   auto_reconnect off ends red.
// - Failover over the server list (auto_failover): refused, timed out or no
//   word, once for a single attempt (Connect, the start, the save) and twice
//   in a row for a restore, on the server in use, probe the list's other
//   hosts; the next attempt goes at once to the fastest that answered, the
//   rest follow at the restore's pace. A single attempt that fails over
//   becomes a restore (its animation runs on, its failed client stays while
//   the others are probed) and ends with its own failure when no other
//   server will do. During a restore, when no other server answers, the red
//   look of the cause is shown once and the restore goes on with the server
//   in use, probing the others again after each of its failures; a server
//   that answers later brings the animation back.
// - Failover goes only to servers whose host key is known (stored by a
//   connection the user made, or pinned in the settings): one that answered
//   but was never seen is probed and never logged into; the decision names
//   it, in a balloon when no other server will do (once per spell of a
//   restore). A Connect by the user still trusts a new server's key on first
//   use.
// - A private key that cannot be used (missing, damaged, a wrong passphrase)
//   stops at once like "denied"; one that needs a passphrase not given yet
//   asks the user for it and tries again at once.
// - Once on another server the connection stays there while it works; the
//   next Connect tries the chosen server (default_server, never rewritten)
//   first again.
//
// - The tunnel's further SSH connections (ssh_connections above 1) start
//   once the first is up and end with it; the first's loss is the tunnel's.
//   One that is lost while the first stays up comes back after the pauses
//   of its own RetrySchedule, quietly. A server that refuses one's login
//   ("denied"), or ends it before it was up without a word, while the
//   first, with the same credentials, is up limits the account's logins: no
//   further one is started until the next Connect (each refused login may
//   count towards locking the account, so one is all it gets), and the
//   connections up go on. One that times out or is refused three times in
//   a row before it was up counts as the same limit.
//
// No window, no timer, no file: tested as a table (restore_plan_test.cpp).
#pragma once

#include "restore_timing.h"
#include "server_probe.h"

#include <cstdint>
#include <string>
#include <vector>

// What the controller is doing. Phase and state are apart: the state is the
// last word heard (what the tray shows), the phase what comes next.
enum class Phase {
    Idle,       // nothing pending: not yet connected, disconnected, or failed
    Attempting, // a single attempt (Connect, auto_connect, the save) is pending
    Connected,  // the attempt ended with "granted"
    Restoring,  // an attempt of a restore is pending
    Pausing,    // a restore waits between two attempts
    Ending,     // the program is ending: nothing is restored any more, and no
                // phase follows
    Asking,     // the private key needs its passphrase: the user is being
                // asked; no client runs
};

inline bool IsRestorePhase(Phase phase)
{
    return phase == Phase::Restoring || phase == Phase::Pausing;
}

enum class ConnectionState : int32_t {
    Idle = 0,              // no attempt yet
    Connected = 1,         // the client's log said "granted"
    Connecting = 2,        // an attempt is pending
    Stopped = 3,           // disconnected, no credentials, or the attempt timed out
    AccessDenied = 4,      // the log said "denied"
    TimedOut = 5,          // the log said "out"
    Refused = 6,           // the log said "refused"
    HostKeyChanged = 7,    // the client said the server's host key has changed
    PassphraseWrong = 8,   // the passphrase does not open the private key
    KeyUnusable = 9,       // the private key file is missing, unreadable or no key
    PassphraseNeeded = 10, // the private key needs a passphrase the user has not given
    KeyFileMissing = 11,   // the private key file does not exist or cannot be read
};

// One entry of the server list and what is known of it.
struct ListedServer {
    std::wstring entry; // "label;host;rest"
};

// The settings and the list as they are at the moment of deciding.
struct RestoreFacts {
    bool autoReconnect = true; // auto_reconnect
    bool autoFailover = true;  // auto_failover
    std::vector<ListedServer> servers;
};

// How an attempt ended without "granted": the state its word led to
// (Connecting when no word came) and the word for the log ("-" for none).
struct AttemptFailure {
    ConnectionState state;
    std::wstring word;
};

struct ProbedEntry {
    std::wstring entry;
    ProbeOutcome outcome;
    // Its host key is known at the probed port: stored by a connection the
    // user made, or pinned in the settings. Only such a server is logged
    // into without the user.
    bool keyKnown = true;
};

// The entries to try, fastest first: those that answered and whose host key
// is known, one per host (letter case aside), never the host of inUse.
std::vector<std::wstring> FailoverOrder(const std::vector<ProbedEntry>& probed, const wchar_t* inUse);

enum class Step {
    Nothing,       // what happened changes nothing
    Stop,          // no further attempt: the phase is Idle, the look shows why
    Wait,          // the next attempt after waitMs (the phase is Pausing)
    Probe,         // probe the entries of probe at probePort (the phase is Pausing)
    GoNow,         // the next attempt at once
    AskPassphrase, // the private key needs its passphrase: the user is asked,
                   // then the same attempt again at once (nothing else changes)
};

enum class Look {
    Unchanged,
    Outcome,   // the failure of shown ended the connection: red, its balloon
    Lost,      // a lost tunnel that is not restored: red, the network error
    AllDown,   // no server answers: red with the balloon of shown, the restore
               // going on
    Restoring, // the restore of a lost tunnel begins: the animation and its
               // balloon
    Animation, // the connecting animation (again), no balloon
};

struct Decision {
    Step step = Step::Nothing;
    Look look = Look::Unchanged;
    ConnectionState shown = ConnectionState::Stopped; // Outcome, AllDown
    bool endClient = false;                           // the latest client is ended first
    DWORD waitMs = 0;                                 // Wait
    std::vector<std::wstring> probe;
    int probePort = 0;
    std::wstring reason; // Wait and Probe: why, for the log
    // Entries that answered the probes but whose host key was never seen:
    // not tried. Each is logged; with announceUnseen a balloon names them
    // (and that one connection by hand makes them failover targets) in
    // place of the look's balloon.
    std::vector<std::wstring> unseen;
    bool announceUnseen = false;
};

// An attempt about to begin.
struct NextServer {
    std::wstring server;       // the entry to try
    std::wstring switchedFrom; // not empty: a switch from this entry...
    std::wstring cause;        // ...because of this word
};

// How one of the tunnel's further SSH connections ended while the first
// stayed up.
enum class ExtraEnd {
    Denied,  // its login was refused ("denied")
    Closed,  // the server ended it before it was up, without a word (how a
             // server whose account check refuses the login answers)
    NeverUp, // it said refused or timed out, or had no word in time, before it was up
    Lost,    // it was up and is gone
};

struct ExtraDecision {
    bool again = false; // start it again after waitMs
    DWORD waitMs = 0;
    bool limitFound = false; // the account's limit was found now: log it once
};

class RestorePlan {
public:
    // A new connection by the user or at start: the chosen server first (or
    // first, when given: a server whose new host key the user accepted), no
    // failover under way.
    void StartOver(const std::wstring& first = std::wstring());
    // An attempt begins; chosen is the settings' default_server, port the
    // port it goes to.
    NextServer NextAttempt(const std::wstring& chosen, int port);
    // The attempt connected; phase is the one it was pending in.
    void Connected(Phase phase);
    // The attempt of phase (Attempting, Restoring) ended with failure.
    Decision AttemptFailed(const AttemptFailure& failure, Phase phase, const RestoreFacts& facts);
    // The probes of a Probe step are over (all in, or waited for long enough).
    Decision ProbesDone(const std::vector<ProbedEntry>& probed);
    // A tunnel that was up is gone.
    Decision Lost(Phase phase, const RestoreFacts& facts);
    // The machine resumed or its addresses changed: a tunnel that is up or
    // being restored gets an attempt now.
    Decision RestoreNow(Phase phase, ConnectionState state);

    // The further SSH connections. slot counts from 1 (the first connection
    // is 0). ExtraUp: it is up. ExtraEnded: it ended while the first is up,
    // with upNow further ones still up. ExtrasAllowed: how many further
    // connections may run when wanted are asked for.
    void ExtraUp(size_t slot);
    ExtraDecision ExtraEnded(size_t slot, ExtraEnd how, size_t upNow);
    size_t ExtrasAllowed(size_t wanted) const { return wanted < m_extrasAllowed ? wanted : m_extrasAllowed; }
    bool ExtrasLimited() const { return m_extrasAllowed != NoExtrasLimit; }

    // The entry of the latest connection or attempt ("" before the first).
    const std::wstring& InUse() const { return m_inUse; }
    // The entry of the latest connection when it came on another server than
    // the one before; "" otherwise.
    const std::wstring& SwitchedTo() const { return m_switchedTo; }
    // The latest connection ended a restore.
    bool CameFromRestore() const { return m_cameFromRestore; }

private:
    // ProbesDone's step and look, the unseen servers aside.
    Decision ProbesDecision(const std::vector<ProbedEntry>& probed);
    // The failover's part of a failed attempt (auto_failover on).
    Decision FailOver(const AttemptFailure& failure, bool restoring, const RestoreFacts& facts);
    // Another attempt after the schedule's next pause.
    Decision WaitForNext(const std::wstring& reason, bool endClient);
    Decision StopWith(ConnectionState shown) const;
    // The list's entries other than the host in use (those without a host too).
    std::vector<std::wstring> ProbeList(const RestoreFacts& facts) const;
    bool OthersListed(const RestoreFacts& facts) const;
    bool OnInUse() const;

    RetrySchedule m_schedule;
    // The further connections: each one's pauses and the ends before it was
    // up in a row, and how many may run (the account's limit once found).
    static constexpr size_t NoExtrasLimit = ~size_t(0);
    struct ExtraSlot {
        RetrySchedule schedule;
        int neverUp = 0;
    };
    std::vector<ExtraSlot> m_extras;
    size_t m_extrasAllowed = NoExtrasLimit;
    ExtraSlot& Extra(size_t slot);
    std::wstring m_inUse;                   // connected to last (the entry's text)
    std::wstring m_attempted;               // the entry of the latest attempt
    std::wstring m_next;                    // the entry to try next, when switching
    std::wstring m_cause;                   // the word of the latest failure
    std::vector<std::wstring> m_candidates; // answered, after m_next
    std::wstring m_switchedTo;
    int m_port = 0;
    int m_failures = 0; // failures in a row on the server in use
    // The failover began at a single attempt, which ends with the failure it
    // held back when no other server will do.
    bool m_single = false;
    ConnectionState m_heldBack = ConnectionState::Stopped;
    bool m_allDownShown = false; // the red look of this spell is shown
    bool m_unseenShown = false;  // the unseen servers of this spell are named
    bool m_cameFromRestore = false;
};
