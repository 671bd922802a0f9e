// server_probe.h: how fast each server of the list answers, measured the way
// a client's first connection begins and no further: a TCP connection to the
// host and port, and the server's identification line ("SSH-...") read. The
// figure is the time from the start of the connection to that line. Nothing
// is sent: an SSH server speaks first, so the probe never logs in and never
// even names itself. A probe gives up after 3 seconds.
//
// ServerProbes runs the probes of a list on threads of their own, a few at a
// time, and posts each entry's result to a window; the window's thread does
// whatever it likes with them. An entry without a host, and a port that is no
// port, are not probed: their result is posted at once. Name resolution is
// the system's and is not part of the figure (nor of the 3 seconds).
#pragma once

#include "platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a probe found. The values are carried in messages: never renumber.
enum class ProbeResult : uint8_t {
    Answered = 1,     // the server's "SSH-" line came; the figure is valid
    NoAnswer = 2,     // no connection, or no line, within the limit
    Refused = 3,      // the host refused the connection (nothing listens there)
    NotSsh = 4,       // something answered, but not an SSH server (other text,
                      // or the connection closed without an SSH line)
    NameNotFound = 5, // the host name does not resolve
    Unreachable = 6,  // no route to the host, or another network error
    NoHost = 7,       // the entry has no host (fewer than two semicolons, or empty)
    BadPort = 8,      // the port is not between 1 and 65535
};

struct ProbeOutcome {
    ProbeResult result = ProbeResult::NoAnswer;
    DWORD ms = 0; // time to the "SSH-" line; only for Answered
};

constexpr DWORD ProbeLimitMs = 3000;
// How many probes of one batch run at the same time.
constexpr size_t ProbesAtOnce = 6;

// One probe, on the calling thread; it blocks for up to limitMs after the
// name has been resolved. When cancel is given and becomes true the probe
// ends within a tenth of a second (as NoAnswer).
ProbeOutcome ProbeServer(const wchar_t* host, int port, DWORD limitMs = ProbeLimitMs,
                         const std::atomic<bool>* cancel = nullptr);

// The result as a message's lParam and back: the result in the high word,
// the figure (at most 65535 ms) in the low word.
LPARAM PackProbe(ProbeOutcome outcome);
ProbeOutcome UnpackProbe(LPARAM packed);

// The batch and entry of a result message's wParam.
inline WORD ProbeBatchOf(WPARAM wParam)
{
    return HIWORD(static_cast<DWORD>(wParam));
}
inline WORD ProbeEntryOf(WPARAM wParam)
{
    return LOWORD(static_cast<DWORD>(wParam));
}

// The probes of a list of server entries ("label;host;rest") at one port.
// For every entry resultMessage is posted to window with wParam
// MAKEWPARAM(entry's index, batch number) and lParam PackProbe(result); once
// every entry has its result, doneMessage with wParam the batch number. Two
// entries with the same host (letter case aside) share one connection.
class ServerProbes {
public:
    ServerProbes(HWND window, UINT resultMessage, UINT doneMessage);
    // Cancels what runs and gives the threads a moment to end; threads that
    // are still resolving a name end later on their own, posting nothing.
    ~ServerProbes();
    ServerProbes(const ServerProbes&) = delete;
    ServerProbes& operator=(const ServerProbes&) = delete;

    // Starts a batch (a running one is cancelled first: its results are no
    // longer posted). Returns the new batch number, never 0. When no thread
    // at all can be made, every entry is posted as NoAnswer at once.
    WORD Start(const std::vector<std::wstring>& entries, int port);
    // Stops posting the running batch's results.
    void Cancel();
    // The number of the latest batch (0 before the first).
    WORD Batch() const { return m_batch; }

    // Shared with the batch's threads (defined in the source file).
    struct Run;

private:
    HWND m_window;
    UINT m_resultMessage;
    UINT m_doneMessage;
    WORD m_batch = 0;
    std::shared_ptr<Run> m_run;
    std::vector<HANDLE> m_threads;
};
