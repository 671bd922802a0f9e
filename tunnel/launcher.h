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

#include "cipher.h"
#include "globals.h"
#include "handles.h"
#include "host_keys.h"
#include "http_proxy.h"
#include "output_monitor.h"
#include "programs.h"
#include "settings.h"
#include "traffic.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What StartTunnelPrograms did.
enum class LaunchResult {
    Started,           // client and monitor running; the proxy was started now or before
    ClientNotStarted,  // the client could not be started (the proxy was still started)
    NoHost,            // the server entry has fewer than two semicolons, or its host
                       // begins with '-' and would be read as an option: nothing started
    NoPassword,        // the stored password text does not decrypt: nothing started
    DoesNotFit,        // a value or a command line is longer than its buffer: nothing started
    NotLatin1,         // host, user name or password holds a character above U+00FF:
                       // nothing started
    NotOneLine,        // the password holds a line break or Ctrl+Z, which the one line
                       // the client reads it as cannot carry: nothing started
    KeyFileMissing,    // the private key file does not exist: nothing started
    KeyFileUnreadable, // the private key file cannot be opened for reading (or
                       // its path has no UTF-8 form): nothing started
};

// One launch of the SSH client, made once from an attempt's settings by
// MakeLaunchRequest (and AddKeyLogin) and checked there: the host taken out of
// the server entry, every value with an 8-bit form, the password one line,
// the private key file there to be read.
struct LaunchRequest {
    std::wstring host; // from the server entry "label;host;rest"
    std::wstring user;
    int port = 0;
    bool hasPassword = true;  // false: key login alone (the stored text was empty)
    std::string passwordLine; // the password's 8-bit bytes and a line end
    // Key login and host keys (AddKeyLogin); the defaults hand over the
    // password alone, as PuTTY's own plink reads it.
    std::string keyFile;           // the private key file's path, UTF-8; "" for none
    SecretString passphrase;       // its passphrase, UTF-8; empty for none
    bool useAgent = true;          // Pageant is asked first
    std::vector<std::string> pins; // the host's pinned fingerprints ("SHA256:...")
    std::string acceptedKey;       // a new host key the user accepted; "" for none
    int socksPort = SocksPort;     // the client's SOCKS listener on 127.0.0.1
    bool compression = true;       // the client's -C (the setting compression)

    LaunchRequest() = default;
    ~LaunchRequest(); // wipes the password
    LaunchRequest(const LaunchRequest&) = delete;
    LaunchRequest& operator=(const LaunchRequest&) = delete;
};

// Decrypts the stored password and checks the settings of one attempt into
// request. Started when the request can be launched; otherwise why not (a
// result other than ClientNotStarted). An empty stored text is no password
// (key login alone; the caller decides whether that may be). request.host
// holds the entry's host whenever it has one that fits 255 characters, even
// when another check failed (the log names it).
LaunchResult MakeLaunchRequest(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* serverEntry, int port,
                               LaunchRequest& request);

// What a login needs besides the password, from the settings and the
// connection.
struct KeyLogin {
    std::wstring keyFile;                       // key_file; "" for none
    const SecretString* passphrase = nullptr;   // the key's passphrase, UTF-8, when known
    bool useAgent = true;                       // use_agent
    std::vector<std::wstring> pins;             // the host's pins as the settings write them
    const HostKeyDigest* acceptedKey = nullptr; // a new host key the user accepted
};

// Adds them to a request that MakeLaunchRequest passed. The key file must
// exist and open for reading (what it holds is plinkex's to judge, before it
// connects): KeyFileMissing or KeyFileUnreadable otherwise, with the system's
// error code in keyFileError. A pin that is no fingerprint is kept as one no
// key matches (the server is then not trusted); badPins counts them.
LaunchResult AddKeyLogin(const KeyLogin& login, LaunchRequest& request, DWORD& keyFileError, int& badPins);

// What the client reads from -pwfile (plinkex/src/handover.h): the password
// line when the request needs nothing more (PuTTY's own plink reads it so),
// else the frame with its records.
SecretString HandoverBytes(const LaunchRequest& request);

struct PasswordHandover;

class TunnelPrograms {
public:
    // Launch numbers follow launchBase (0: 1, 2, ...); an object that runs
    // beside another gives a base of its own, so that the reports tell them
    // apart.
    explicit TunnelPrograms(TunnelReports reports, WPARAM launchBase = 0);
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
    // The same for the SSH client alone (a further connection of a tunnel
    // whose HTTP proxy runs already): Started, ClientNotStarted or DoesNotFit.
    LaunchResult StartTunnelClient(const LaunchRequest& request);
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
    // The host key the latest client reported for its server (the one it
    // logged in with, or a changed one it refused); false while none came.
    bool LatestHostKey(ReportedHostKey& key) const { return m_hostKeys && m_hostKeys->Latest(key); }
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
    std::shared_ptr<HostKeyReports> m_hostKeys;
    std::shared_ptr<std::atomic<DWORD>> m_tunnelProcessId = std::make_shared<std::atomic<DWORD>>(0);
    WPARAM m_launchNumber = 0;
    DWORD m_launchError = 0;
    DWORD m_firstStartError = 0;
    HttpProxy m_proxy;
};
