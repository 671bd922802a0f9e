// launcher.h: starting the SSH client (plinkex.exe) from the stored settings.
// An attempt's settings are checked once, into a LaunchRequest; TunnelPrograms
// launches it with the mechanisms of their own files: the command line
// (command_line.h), the child process (child_process.h), the password pipe
// (password_pipe.h) and the monitor of the client's output
// (output_monitor.h). The first launch also launches the HTTP proxy, which
// is a program of its own (HttpProxy, http_proxy.h) that this object holds.
//
// A TunnelPrograms object holds the latest launches of a run: the connection
// controller owns one, on the UI thread. Other threads learn the latest client
// only through TunnelProcessId() and never touch the handles. A launch of one
// client is LaunchTunnel: the record it makes replaces the latest one.
#pragma once

#include "globals.h"
#include "handles.h"
#include "http_proxy.h"
#include "output_monitor.h"
#include "settings.h"
#include "traffic.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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

    // The HTTP proxy, launched with the first client.
    HttpProxy& Proxy() { return m_proxy; }
    const HttpProxy& Proxy() const { return m_proxy; }

    // Ends the latest SSH client (exit code 0). True when a client was ended.
    bool EndLatestTunnel();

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
    // The traffic of the latest client started by StartTunnelPrograms: null
    // when there was none or its report pipe or reader could not be made
    // (the client then runs and reports nothing).
    std::shared_ptr<const TrafficMeter> LatestTraffic() const { return m_traffic; }

    // The process record of the latest SSH client (empty when its launch
    // failed or there was none).
    const ProcessRecord& TunnelProcess() const { return m_tunnelProcess; }

    // The latest client's process, for waiting on it; null when there is
    // none.
    HANDLE LatestTunnelProcess() const { return TunnelProcess().process.get(); }

private:
    // The tests' one way in (tests/tunnel/helpers.h): the latest monitor and
    // password handover, and LaunchTunnel with a command line of their own.
    friend struct LauncherTestSeam;

    // Starts one SSH client from a full command line (at most 255
    // characters) with its output on a new pipe (that and trafficWrite, when
    // given, are the only handles it inherits; its standard input is none),
    // its monitor, a thread that hands it the password (when given) and a
    // meter that reads trafficRead, under the next launch number. A start
    // that fails for a reason that may pass is tried once more a quarter of
    // a second later, on the calling thread. The new record replaces the
    // latest one before the replaced handles are closed. False when the
    // client could not be started (then the latest record is empty) or its
    // monitor could not (then the client runs unheard and can still be
    // ended).
    bool LaunchTunnel(const wchar_t* commandLine, std::unique_ptr<PasswordHandover> handover, UniqueHandle trafficRead,
                      UniqueHandle trafficWrite);
    // The same without a password or a traffic pipe.
    bool LaunchTunnel(const wchar_t* commandLine);
    void ReplaceTunnelRecord(ProcessRecord latest, UniqueHandle monitor);
    // The latest launch made no client, for this system error: the record
    // is emptied.
    void LaunchFailed(DWORD error);

    TunnelReports m_reports;
    ProcessRecord m_tunnelProcess;
    UniqueHandle m_monitor;
    UniqueHandle m_handover;
    std::shared_ptr<TrafficMeter> m_traffic;
    std::shared_ptr<std::atomic<DWORD>> m_tunnelProcessId = std::make_shared<std::atomic<DWORD>>(0);
    WPARAM m_launchNumber = 0;
    DWORD m_launchError = 0;
    DWORD m_firstStartError = 0;
    HttpProxy m_proxy;
};
