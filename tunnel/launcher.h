// launcher.h: starting the SSH client (plinkex.exe) and the HTTP proxy
// (polipo.exe) from the stored settings, and reading the client's log.
//
// Every launch of the client gets its own pipe and its own TunnelMonitorThread,
// which classifies each read of the client's output by the four key words (and
// the client's line about a changed host key) and posts what it found to the
// window named in TunnelReports; when the client's output ends the monitor
// posts that too, and ends. A TunnelPrograms object holds the latest launches of a
// run: the connection controller owns one, on the UI thread. Other threads learn
// the latest client only through TunnelProcessId() and never touch the handles.
#pragma once

#include "globals.h"
#include "handles.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// What a read of the client's log says, by its key word.
enum class TunnelSignal : int32_t {
    Granted,        // "granted": logged in, the SOCKS listener is up
    Denied,         // "denied": the server refused the credentials
    TimedOut,       // "out": a time-out (any text holding these three letters)
    Refused,        // "refused": the connection was refused
    HostKeyChanged, // the server's host key differs from the stored one
};

// The client's line when the server's host key differs from the stored one.
constexpr char HostKeyChangedText[] = "The server's host key has changed";

// The key word of one chunk of the client's output, by priority: "granted",
// then "denied", HostKeyChangedText, "out", "refused". False when it holds
// none of them. The search is case-sensitive and stops at the first zero byte.
bool ClassifyChunk(const char* chunk, TunnelSignal& signal);

// Where a monitor reports: for every read that holds a key word it posts
// message to window with wParam the launch's number and lParam the signal;
// when the client's output ends (the client and every program that inherited
// its output have ended) it posts endedMessage, when not 0, with wParam the
// launch's number and lParam the client's exit code (STILL_ACTIVE when the
// client had not ended a second after its output, or its code was not known).
struct TunnelReports {
    HWND window = nullptr;
    UINT message = 0;
    UINT endedMessage = 0;
};

// What SuperviseProxy found.
enum class ProxyState {
    Running,    // the HTTP proxy runs (it ran already, or was started again)
    PortTaken,  // started again, it ended at once: another program holds its port
    NotRunning, // it could not be started, or ended for another reason
    Settling,   // it runs but is still inside its settling time: look again later
};

// What StartTunnelPrograms did.
enum class LaunchResult {
    Started,          // client and monitor running; the proxy was started now or before
    ClientNotStarted, // the client could not be started (the proxy was still started)
    NoHost,           // the server entry has fewer than two semicolons, or its host
                      // begins with '-' and would be read as an option: nothing started
    NoPassword,       // the stored password text does not decrypt: nothing started
    DoesNotFit,       // a value or a command line is longer than its buffer: nothing started
    NotLatin1,        // host, user name or password holds a character above U+00FF:
                      // nothing started
    NotOneLine,       // the password holds a line break or Ctrl+Z, which the one line
                      // the client reads it as cannot carry: nothing started
};

// A password on its way to one client (launcher.cpp).
struct PasswordHandover;
// The byte counts one client reports (traffic.h).
class TrafficMeter;

class TunnelPrograms {
public:
    explicit TunnelPrograms(TunnelReports reports);
    // Closes the records; the programs themselves keep running (EndLatestTunnel
    // and EndProxy end them).
    ~TunnelPrograms();
    TunnelPrograms(const TunnelPrograms&) = delete;
    TunnelPrograms& operator=(const TunnelPrograms&) = delete;

    // The launch step of an attempt: decrypts the stored password, takes the
    // host out of the server entry "label;host;rest", starts the SSH client with
    // the fixed ten arguments and, the first time in this object's life, the
    // HTTP proxy. The password is not among the arguments: "-pwfile" names a
    // named pipe of this launch that hands it to this client once. Never waits
    // for the outcome, which arrives as reports.
    LaunchResult StartTunnelPrograms(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* serverEntry,
                                     int port);

    // Starts one SSH client from a full command line (at most 255 characters)
    // with its output on a new pipe (the only handle it inherits; its standard
    // input is none), and its monitor, under the next launch
    // number. A start that fails for a reason that may pass is tried once
    // more a quarter of a second later, on the calling thread. The new record
    // replaces the latest one before the replaced handles are closed. False
    // when the client could not be started (then
    // the latest record is empty) or its monitor could not (then the client
    // runs unheard and can still be ended).
    bool LaunchTunnel(const wchar_t* commandLine);

    // Starts the HTTP proxy from a full command line the first time it is
    // called; later calls do nothing. True when started now or launched
    // before (even if that start failed), false when this call's start failed.
    bool LaunchProxyOnce(const wchar_t* commandLine);

    // Makes sure the HTTP proxy runs once the tunnel is up, without waiting:
    // when it was never launched nothing is done (NotRunning); when it has
    // ended, it is started again from the command line of its first launch.
    // A proxy started less than settleMs ago (now or earlier) that still runs
    // is Settling, and settleLeftMs says when to JudgeProxy again; one that
    // ended with ProxyExitPortTaken is PortTaken.
    ProxyState SuperviseProxy(DWORD settleMs, DWORD& settleLeftMs);
    // The same look at the running proxy, never starting it again.
    ProxyState JudgeProxy(DWORD settleMs, DWORD& settleLeftMs);
    // SuperviseProxy that waits out the settling time on the calling thread
    // (not for the UI thread).
    ProxyState SuperviseProxy(DWORD settleMs);

    // Ends the latest SSH client (exit code 0). True when a client was ended.
    bool EndLatestTunnel();
    // Ends the HTTP proxy. True when it was ended.
    bool EndProxy();

    // True while the latest SSH client runs.
    bool LatestTunnelRunning() const;
    // The system's error code of the latest launch when it returned false
    // (the client, its pipes or its monitor could not be made); 0 after a
    // launch that worked.
    DWORD LatestLaunchError() const { return m_launchError; }
    // The system's error code of the latest client's first start when that
    // failed and the second try started it; 0 otherwise.
    DWORD LatestFirstStartError() const { return m_firstStartError; }
    // The number of the latest launch (0 before the first); a monitor's
    // reports carry the number of its own launch.
    WPARAM LatestLaunch() const { return m_launchNumber; }
    // The latest client's process id, 0 when the latest launch failed or there
    // was none. Any thread may read it; a watchdog shares it.
    std::shared_ptr<const std::atomic<DWORD>> TunnelProcessId() const { return m_tunnelProcessId; }
    bool ProxyLaunched() const { return m_proxyLaunched; }
    // The traffic of the latest client started by StartTunnelPrograms: null
    // when there was none or its report pipe or reader could not be made
    // (the client then runs and reports nothing).
    std::shared_ptr<const TrafficMeter> LatestTraffic() const { return m_traffic; }

    // For tests: the latest records.
    HANDLE LatestTunnelProcess() const { return m_tunnel.process.get(); }
    HANDLE LatestMonitor() const { return m_monitor.get(); }
    // The thread that hands the latest client its password; it ends once the
    // client has taken it (or has ended, or a minute has passed).
    HANDLE LatestHandover() const { return m_handover.get(); }
    HANDLE ProxyProcess() const { return m_proxy.process.get(); }

private:
    // LaunchTunnel, and a thread that hands the password to this client;
    // trafficWrite (when given) is inherited too, and a meter reads trafficRead.
    bool LaunchTunnel(const wchar_t* commandLine, std::unique_ptr<PasswordHandover> handover, UniqueHandle trafficRead,
                      UniqueHandle trafficWrite);
    void ReplaceTunnelRecord(ProcessRecord latest, UniqueHandle monitor);
    // The latest launch made no client, for this system error: the record
    // is emptied.
    void LaunchFailed(DWORD error);

    TunnelReports m_reports;
    ProcessRecord m_tunnel;
    UniqueHandle m_monitor;
    UniqueHandle m_handover;
    std::shared_ptr<TrafficMeter> m_traffic;
    std::shared_ptr<std::atomic<DWORD>> m_tunnelProcessId = std::make_shared<std::atomic<DWORD>>(0);
    WPARAM m_launchNumber = 0;
    DWORD m_launchError = 0;
    DWORD m_firstStartError = 0;
    ProcessRecord m_proxy;
    bool m_proxyLaunched = false;
    std::wstring m_proxyCommandLine;
    ULONGLONG m_proxyStartedAt = 0;
};

// Thread entry of a monitor, started only by LaunchTunnel.
DWORD WINAPI TunnelMonitorThread(LPVOID launch);
