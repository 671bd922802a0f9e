// launcher.h: starting the SSH client (plinkex.exe) and the HTTP proxy
// (polipo.exe) from the stored settings. An attempt's settings are checked
// once, into a LaunchRequest; TunnelPrograms launches it with the mechanisms
// of their own files: the command lines (command_line.h), the child process
// (child_process.h), the password pipe (password_pipe.h) and the monitor of
// the client's output (output_monitor.h).
//
// A TunnelPrograms object holds the latest launches of a run: the connection
// controller owns one, on the UI thread. Other threads learn the latest client
// only through TunnelProcessId() and never touch the handles.
#pragma once

#include "globals.h"
#include "handles.h"
#include "output_monitor.h"
#include "settings.h"
#include "traffic.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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

// One launch of the SSH client, made once from an attempt's settings by
// MakeLaunchRequest and checked there: the host taken out of the server entry,
// every value with an 8-bit form, the password one line.
struct LaunchRequest {
    std::wstring host; // from the server entry "label;host;rest"
    std::wstring user;
    int port = 0;
    std::string passwordLine; // the password's 8-bit bytes and a line end

    LaunchRequest() = default;
    ~LaunchRequest(); // wipes the password
    LaunchRequest(const LaunchRequest&) = delete;
    LaunchRequest& operator=(const LaunchRequest&) = delete;
};

// Decrypts the stored password and checks the settings of one attempt into
// request. Started when the request can be launched; otherwise why not (a
// result other than ClientNotStarted). request.host holds the entry's host
// whenever it has one that fits 255 characters, even when another check
// failed (the log names it).
LaunchResult MakeLaunchRequest(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* serverEntry, int port,
                               LaunchRequest& request);

struct PasswordHandover;

class TunnelPrograms {
public:
    explicit TunnelPrograms(TunnelReports reports);
    // Closes the records; the programs themselves keep running (EndLatestTunnel
    // and EndProxy end them).
    ~TunnelPrograms();
    TunnelPrograms(const TunnelPrograms&) = delete;
    TunnelPrograms& operator=(const TunnelPrograms&) = delete;

    // The launch step of an attempt: starts the SSH client of the request
    // with the fixed ten arguments and, the first time in this object's life,
    // the HTTP proxy. The password is not among the arguments: "-pwfile"
    // names a named pipe of this launch that hands it to this client once.
    // Never waits for the outcome, which arrives as reports. DoesNotFit when
    // a command line would be too long (nothing started).
    LaunchResult StartTunnelPrograms(const LaunchRequest& request);
    // MakeLaunchRequest and, when it passed, StartTunnelPrograms.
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
    // Each start adds the proxy mode of the settings ("-m"), the proxy's
    // channel ("-p", below), on which it is told the rules file's path at
    // once and a changed mode later (SendProxyMode): no other program can
    // change its mode; and the pipe of its direct traffic ("-t", read by a
    // meter of this object: ProxyTraffic).
    bool LaunchProxyOnce(const wchar_t* commandLine);
    // Tells the running HTTP proxy a new mode, for its next requests. True
    // when told or when no proxy runs with a channel (its next start takes
    // the mode from the settings); false when the write failed.
    bool SendProxyMode(ProxyMode mode);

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

    // Shares the HTTP proxy with the local network or stops sharing it, at
    // once through the proxy's channel ("lan on", "lan off"), and again at
    // each later start of the proxy. False when no proxy runs with a channel
    // now (the choice still holds for the next start).
    bool ShareProxyWithLan(bool on);
    bool ProxySharedWithLan() const { return m_lanShared; }
    // Writes one line to the running proxy's channel (-p); false when there
    // is none or the proxy has gone.
    bool SendProxyLine(const char* line);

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
    // The HTTP proxy's direct traffic (the requests it sends to their
    // origin without the tunnel), counted from its first start in this
    // object's life, over every start since: a proxy started again adds its
    // counts to those of the ones before. The rates are the running proxy's.
    // Not reported when no proxy ever reported.
    TrafficSnapshot ProxyTraffic() const;
    // The traffic of the latest client started by StartTunnelPrograms: null
    // when there was none or its report pipe or reader could not be made
    // (the client then runs and reports nothing).
    std::shared_ptr<const TrafficMeter> LatestTraffic() const { return m_traffic; }

    // The process record of the latest SSH client (empty when its launch
    // failed or there was none).
    const ProcessRecord& TunnelProcess() const { return m_tunnelProcess; }

    // For tests: the latest records' handles.
    HANDLE LatestTunnelProcess() const { return TunnelProcess().process.get(); }
    HANDLE LatestMonitor() const { return m_monitor.get(); }
    // The thread that hands the latest client its password; it ends once the
    // client has taken it (or has ended, or a minute has passed).
    HANDLE LatestHandover() const { return m_handover.get(); }
    HANDLE ProxyProcess() const { return m_proxyProcess.process.get(); }

private:
    // LaunchTunnel, and a thread that hands the password to this client;
    // trafficWrite (when given) is inherited too, and a meter reads trafficRead.
    bool LaunchTunnel(const wchar_t* commandLine, std::unique_ptr<PasswordHandover> handover, UniqueHandle trafficRead,
                      UniqueHandle trafficWrite);
    void ReplaceTunnelRecord(ProcessRecord latest, UniqueHandle monitor);
    // The latest launch made no client, for this system error: the record
    // is emptied.
    void LaunchFailed(DWORD error);
    // Starts the HTTP proxy from m_proxyCommandLine with a new channel.
    void StartProxy();

    TunnelReports m_reports;
    ProcessRecord m_tunnelProcess;
    UniqueHandle m_monitor;
    UniqueHandle m_handover;
    std::shared_ptr<TrafficMeter> m_traffic;
    std::shared_ptr<std::atomic<DWORD>> m_tunnelProcessId = std::make_shared<std::atomic<DWORD>>(0);
    WPARAM m_launchNumber = 0;
    DWORD m_launchError = 0;
    DWORD m_firstStartError = 0;
    ProcessRecord m_proxyProcess;
    bool m_proxyLaunched = false;
    std::wstring m_proxyCommandLine;
    // The write end of the running proxy's channel, and what it was told.
    UniqueHandle m_proxyChannel;
    bool m_lanShared = false;
    ULONGLONG m_proxyStartedAt = 0;
    // The running proxy's direct traffic, and the sum of the ones before.
    std::shared_ptr<TrafficMeter> m_proxyTraffic;
    TrafficSnapshot m_proxyTrafficBefore;
};
