// output_monitor.h: reading one SSH client's output. Every launch of the
// client gets its own pipe and its own monitor thread, which classifies each
// read by the four key words (and the client's line about a changed host key),
// passes the client's lines to the log, keeps the client's report of the
// server's host key, and posts what it found to the window named in
// TunnelReports; when the client's output ends the monitor posts that too,
// and ends.
//
// Each monitor owns the read end of its launch's pipe and closes it when it
// ends, so a closed handle value can never be reused under a running monitor
// and no monitor ever reads a later launch's output. The launcher closes its
// copy of the write end as soon as the client runs, so the monitor's read fails
// (end of file) once the client has ended, and the monitor ends too.
#pragma once

#include "globals.h"
#include "handles.h"
#include "host_keys.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// What a read of the client's log says, by its key word or one of the
// client's own lines.
enum class TunnelSignal : int32_t {
    Granted,          // "granted": logged in, the SOCKS listener is up
    Denied,           // "denied": the server refused the credentials
    TimedOut,         // "out": a time-out (any text holding these three letters)
    Refused,          // "refused": the connection was refused
    HostKeyChanged,   // the server's host key differs from the stored or pinned one
    PassphraseWrong,  // the passphrase does not open the private key
    PassphraseNeeded, // the private key needs a passphrase and none was given
    KeyUnusable,      // the private key file cannot be used (damaged, no key)
};

// The client's lines (plinkex writes them itself; the same text from outside
// reaches the log masked).
constexpr char HostKeyChangedText[] = "The server's host key has changed";
constexpr char PassphraseWrongText[] = "The passphrase does not open the private key";
constexpr char PassphraseNeededText[] = "The private key needs its passphrase and none was given";
constexpr char KeyUnusableText[] = "The private key file cannot be used";
// The line with the type and SHA-256 digest of the host key a server offers:
// this, the type's name, HostKeyDigestText and 64 hex digits.
constexpr char HostKeyReportText[] = "The server's host key is ";
constexpr char HostKeyDigestText[] = ", SHA-256 digest ";

// The key word of one chunk of the client's output, by priority: "granted",
// then "denied", HostKeyChangedText, the three lines of a private key, "out",
// "refused". False when it holds none of them. The search is case-sensitive
// and stops at the first zero byte.
bool ClassifyChunk(const char* chunk, TunnelSignal& signal);

// The host key a server offered, as its client reported it.
struct ReportedHostKey {
    std::wstring type; // the SSH name ("ssh-ed25519", ...)
    HostKeyDigest digest{};
};

// Reads one line of the client's output (no line end) as a report of the
// host key; false when it is none.
bool ParseHostKeyReport(const std::string& line, ReportedHostKey& key);

// The latest host key report of one launch, written by its monitor and read
// by the UI thread.
class HostKeyReports {
public:
    void Set(const ReportedHostKey& key);
    // False while no report came.
    bool Latest(ReportedHostKey& key) const;

private:
    mutable std::mutex m_lock;
    ReportedHostKey m_key;
    bool m_reported = false;
};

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

// Starts the monitor of one launch: it owns readEnd, watches a duplicate of
// client for its exit code, reports under launchNumber and puts the host key
// reports into hostKeys (when given) before it posts the word of the chunk
// after them. An empty handle, with GetLastError, when the thread could not
// be started (readEnd is closed then).
UniqueHandle StartTunnelMonitor(UniqueHandle readEnd, HANDLE client, const TunnelReports& reports, WPARAM launchNumber,
                                std::shared_ptr<HostKeyReports> hostKeys = nullptr);

// Thread entry of a monitor, started only by StartTunnelMonitor.
DWORD WINAPI TunnelMonitorThread(LPVOID launch);
