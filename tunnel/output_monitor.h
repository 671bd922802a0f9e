// output_monitor.h: reading one SSH client's output. Every launch of the
// client gets its own pipe and its own monitor thread, which classifies each
// read by the four key words (and the client's line about a changed host key),
// passes the client's lines to the log, and posts what it found to the window
// named in TunnelReports; when the client's output ends the monitor posts that
// too, and ends.
//
// Each monitor owns the read end of its launch's pipe and closes it when it
// ends, so a closed handle value can never be reused under a running monitor
// and no monitor ever reads a later launch's output. The launcher closes its
// copy of the write end as soon as the client runs, so the monitor's read fails
// (end of file) once the client has ended, and the monitor ends too.
#pragma once

#include "globals.h"
#include "handles.h"

#include <cstdint>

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

// Starts the monitor of one launch: it owns readEnd, watches a duplicate of
// client for its exit code, and reports under launchNumber. An empty handle,
// with GetLastError, when the thread could not be started (readEnd is closed
// then).
UniqueHandle StartTunnelMonitor(UniqueHandle readEnd, HANDLE client, const TunnelReports& reports, WPARAM launchNumber);

// Thread entry of a monitor, started only by StartTunnelMonitor.
DWORD WINAPI TunnelMonitorThread(LPVOID launch);
