// launcher.h: starting the SSH client (plinkex.exe) and the HTTP proxy
// (polipo.exe) from the stored settings, and reading the client's log.
//
// Every launch of the client gets its own pipe and its own TunnelMonitorThread,
// which classifies each read of the client's output by the four key words and
// writes ConnectionState; the monitor ends when its client ends. The records
// below always describe the latest launch and are written on the UI thread
// only. Other threads learn the latest client through TunnelProcessId and never
// touch the handles in TunnelProcess.
#pragma once

#include "globals.h"

#include <atomic>
#include <cstdint>

// Process records (process handle, thread handle, process id, thread id) of
// the latest SSH client and of the HTTP proxy. TunnelProcess's handles stay
// open while it is the latest record; a replaced launch's handles are closed
// only after the new record is in place. UI thread only.
extern PROCESS_INFORMATION TunnelProcess;
extern PROCESS_INFORMATION ProxyProcess;

// The process id of the latest SSH client (0 when the latest launch failed or
// there was none), for readers on other threads such as the watchdog.
extern std::atomic<DWORD> TunnelProcessId;

// Handle of the latest TunnelMonitorThread (kept, never waited on by the
// client; closed when a later launch replaces it). UI thread only.
extern HANDLE MonitorThread;

// 1 once LaunchProxyOnce has been called in this run, even if the start failed.
extern std::atomic<int32_t> ProxyLaunched;

// What StartTunnelPrograms did.
enum class TunnelLaunch {
    Started,          // client and monitor running; the proxy was started now or before
    ClientNotStarted, // CreateProcessW failed for the client (the proxy was still started)
    NoHost,           // the server entry has fewer than two semicolons, or its host
                      // begins with '-' and would be read as an option: nothing started
    NoPassword,       // the stored password text does not decrypt: nothing started
    DoesNotFit,       // a value or a command line is longer than its buffer: nothing started
    NotLatin1,        // host, user name or password holds a character above U+00FF:
                      // nothing started
};

// The launch step of Connect: decrypts the stored password, takes the host
// out of the server entry "label;host;rest", starts the SSH client with the
// fixed ten arguments and, on the first call of the run, the HTTP proxy.
// Never waits for the outcome, which arrives through ConnectionState.
TunnelLaunch StartTunnelPrograms(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* serverEntry,
                                 int port);

// Starts one SSH client from a full command line (at most 255 characters) with
// its output on a new pipe, and its monitor. 0 when both run, 2 when the
// client could not be started (or the command line does not fit).
int LaunchTunnel(const wchar_t* commandLine);

// Starts the HTTP proxy from a full command line the first time it is called
// in a run; later calls do nothing. 0 when started now or launched before
// (even if that start failed), 2 when this call's start failed.
int LaunchProxyOnce(const wchar_t* commandLine);

// Thread entry of a monitor, started only by LaunchTunnel. Its argument is the
// read end of that launch's pipe, which the monitor owns and closes when the
// client's output ends.
DWORD WINAPI TunnelMonitorThread(LPVOID launch);

// Ends the latest SSH client (TerminateProcess with exit code 0), for
// Disconnect and exit. UI thread only. TRUE when a client was ended.
BOOL EndLatestTunnel();

// Ends the HTTP proxy started in this run, for exit. UI thread only.
BOOL EndProxy();
