// connection.h: the connection state machine. Connect starts an attempt, the
// main window's poll timer runs OnPollTimer once a second while it is pending,
// the tray menu's Connect and Disconnect land in OnConnectCommand and
// OnDisconnectCommand, and ShowConnectionOutcome shows how an attempt or a
// tunnel ended. Every function here runs on the UI thread: a watchdog that has
// lost its SSH client only posts WM_WATCHDOG_REPORT to MainWindow, whose
// procedure calls OnWatchdogReport.
#pragma once

#include "globals.h"

// Private message of the main window: a watchdog lost its SSH client.
constexpr UINT WM_WATCHDOG_REPORT = WM_APP + 20;

void Connect();
void OnPollTimer();
void OnConnectCommand();
void OnDisconnectCommand();
void ShowConnectionOutcome();

// What the main window runs for WM_WATCHDOG_REPORT. wParam of the message is
// the watchdog's thread handle, released here once the thread has ended.
void OnWatchdogReport(WPARAM watchdogThread);

// Thread entry of the watchdog: polls the latest SSH client every ~2.1 s and
// reports to MainWindow after its third miss.
DWORD WINAPI TunnelWatchdogThread(LPVOID);
