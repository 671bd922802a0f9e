// tunnel_set.h: the tunnel's further SSH connections to the server beside
// the first (ssh_connections above 1). Under loss one TCP connection keeps
// a small window and every channel on it waits for each lost segment; the
// HTTP proxy spreads its connections over all the SSH connections that are
// up instead (its "parents").
//
// The first connection is the tunnel as the tray shows it: the further ones
// start once it is up, each with a SOCKS listener on a loopback port the
// system hands out, its own password hand-over and its own monitor, and they
// all end when it ends (lost, disconnected, Exit). They log in one at a
// time, the next once the one before is up or has ended, so a server that
// limits the account's logins refuses one login, not several at once. One
// that is lost while
// the first stays up comes back at the restore's pace, quietly (the log
// says so; no balloon); a server that allows this account no more logins
// leaves the tunnel with the connections it has (RestorePlan decides both).
// The connections' traffic adds to the first one's in the tooltip.
//
// UI thread only: the monitors post their reports (WM_EXTRA_SIGNAL,
// WM_EXTRA_ENDED, the slot in the launch number's high bits) to the main
// window, which hands them here through the controller.
#pragma once

#include "globals.h"
#include "window_messages.h"
#include "launcher.h"
#include "restore_plan.h"
#include "traffic.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TunnelSet {
public:
    // first: the first connection's programs (its HTTP proxy is told the
    // parents); plan decides what follows the end of a further one;
    // connectLimitMs: how long one may take to be up.
    TunnelSet(HWND window, TunnelPrograms& first, RestorePlan& plan, DWORD connectLimitMs);
    ~TunnelSet();
    TunnelSet(const TunnelSet&) = delete;
    TunnelSet& operator=(const TunnelSet&) = delete;

    // The first connection is up on the server entry server (the one in
    // use, also after a failover): the further ones start, as many as
    // ssh_connections asks for and the server allows.
    void Start(const std::wstring& server);
    // The first connection's tunnel has ended: every further client ends and
    // the HTTP proxy goes back to the first alone.
    void Stop();

    // What completes each further connection's request beyond the settings
    // MakeLaunchRequest reads: the controller's key login (the key file, the
    // passphrase kept for the connection, the host's pins), as for the
    // first. A further connection whose request it refuses is not started.
    using RequestCompleter = std::function<LaunchResult(LaunchRequest&)>;
    void CompleteRequestsWith(RequestCompleter completer) { m_complete = std::move(completer); }

    void OnSignal(WPARAM launchNumber, LPARAM signal);
    void OnEnded(WPARAM launchNumber, LPARAM exitCode);
    void OnTimer();

    // Connections of the tunnel, the first included: asked for, and up now
    // (the first counts as up while the set runs).
    int Wanted() const { return m_running ? m_wanted : 1; }
    int Up() const;
    // The further connections' traffic since Start.
    TrafficSnapshot Traffic() const;
    // The SOCKS port of the further connection of slot (1 ..) while it is
    // up, 0 otherwise (for tests).
    int PortUp(size_t slot) const;

private:
    enum class SlotState {
        Off,      // not wanted (or the account's limit holds it back)
        Pending,  // to start, once no other is starting
        Starting, // launched, no word yet; its deadline runs
        Up,       // "granted": its port is among the HTTP proxy's parents
        Waiting,  // to start again once its pause is over
    };
    struct Slot {
        std::unique_ptr<TunnelPrograms> programs;
        SlotState state = SlotState::Off;
        int port = 0;
        ULONGLONG due = 0; // Starting: its deadline; Waiting: its next start
    };

    Slot* SlotOf(WPARAM launchNumber, size_t& index);
    void Launch(size_t index);
    // Starts the next slot that may start now, if no other is starting.
    void LaunchNext();
    // A further connection ended: how, with its last word for the log.
    void Ended(size_t index, ExtraEnd how, const wchar_t* word);
    void EndClient(Slot& slot);
    size_t Running() const;
    void TellProxy();
    void ArmTimer();

    HWND m_window;
    TunnelPrograms& m_first;
    RestorePlan& m_plan;
    DWORD m_connectLimitMs;
    bool m_running = false;
    int m_wanted = 1;
    std::wstring m_server;
    std::vector<Slot> m_slots; // [0] stands for the first connection, unused
    TrafficSnapshot m_endedTraffic;
    RequestCompleter m_complete;
};
