// window_messages.h: the private messages and the timers of Pelmar's windows,
// all in one place, each with what its wParam and lParam carry. The threads
// of the tunnel only ever post these to the main window (they are handed the
// numbers, and include nothing of the UI); the window procedure hands them on.
//
// Numbers are fixed once given (tests and saved builds rely on them): a new
// one takes a free number, never an old one's. WM_APP + 50 and up are handed
// out by range: 50-54, 55-59, 60-69, 70-79 and 80-89 belong to the work on
// security, key login, routing updates, several connections and structure.
#pragma once

#include "platform.h"

// ---- the main window's messages -------------------------------------------

// The tray icon's callback (CSystemTray). wParam: the icon's id
// (IDR_TRAY_MENU); lParam: the mouse message (WM_LBUTTONUP, WM_RBUTTONUP, ...).
constexpr UINT WM_TRAY_NOTIFY = WM_APP + 10;
// A watchdog lost its SSH client. wParam: the watchdog's thread id; lParam: 0.
constexpr UINT WM_WATCHDOG_REPORT = WM_APP + 20;
// A client's output monitor read a key word. wParam: the launch number;
// lParam: the TunnelSignal.
constexpr UINT WM_TUNNEL_SIGNAL = WM_APP + 21;
// A client's output ended. wParam: the launch number; lParam: the client's
// exit code (STILL_ACTIVE when it could not be read).
constexpr UINT WM_TUNNEL_ENDED = WM_APP + 22;
// The machine's interfaces or addresses changed. wParam, lParam: 0.
constexpr UINT WM_NETWORK_CHANGED = WM_APP + 23;
// One result of the failover's probes. wParam: MAKEWPARAM(the entry's index,
// the batch number) (ProbeEntryOf, ProbeBatchOf); lParam: PackProbe(result).
constexpr UINT WM_FAILOVER_PROBE_RESULT = WM_APP + 42;
// Every probe of a batch has reported. wParam: the batch number; lParam: 0.
constexpr UINT WM_FAILOVER_PROBE_DONE = WM_APP + 43;
// The output monitor of one of the tunnel's further SSH connections
// (app/tunnel_set.h) read a key word, or the output ended: as
// WM_TUNNEL_SIGNAL and WM_TUNNEL_ENDED, with the connection's slot in the
// launch number's bits from 24 on.
constexpr UINT WM_EXTRA_SIGNAL = WM_APP + 70;
constexpr UINT WM_EXTRA_ENDED = WM_APP + 71;

// Updates and the route query (app/updates.h):
// A look for updates ended. wParam: 0; lParam: a CheckOutcome made with new,
// which the window deletes (a window that is gone leaves it to the thread).
constexpr UINT WM_UPDATE_CHECKED = WM_APP + 60;
// The download of a newer setup ended. wParam: 0; lParam: a SetupOutcome
// made with new, deleted as above.
constexpr UINT WM_UPDATE_SETUP = WM_APP + 61;
// The HTTP proxy answered a line of its channel; the texts wait in
// HttpProxy::TakeAnswers. wParam, lParam: 0.
constexpr UINT WM_PROXY_ANSWER = WM_APP + 62;
// The HTTP proxy has (re)started and been told its first lines. wParam,
// lParam: 0.
constexpr UINT WM_PROXY_STARTED = WM_APP + 63;
// A tunnel is up (a connection or a restore succeeded). wParam, lParam: 0.
constexpr UINT WM_TUNNEL_UP = WM_APP + 64;

// ---- the settings dialog's messages ----------------------------------------

// One result of the "测速" button's probes, packed as WM_FAILOVER_PROBE_RESULT.
constexpr UINT WM_DIALOG_PROBE_RESULT = WM_APP + 40;
// The end of such a batch, packed as WM_FAILOVER_PROBE_DONE.
constexpr UINT WM_DIALOG_PROBE_DONE = WM_APP + 41;

// ---- timers (WM_TIMER's wParam is the id; lParam: none) --------------------

// The main window's:
constexpr UINT ID_TIMER_POLL = 32781;     // once a second while an attempt is pending
constexpr UINT ID_TIMER_RETRY = 32783;    // the pause before the next attempt of a restore
constexpr UINT ID_TIMER_NETWORK = 32784;  // address changes settle before a restore
constexpr UINT ID_TIMER_PROXY = 32786;    // a new HTTP proxy's settling time has passed
constexpr UINT ID_TIMER_FAILOVER = 32793; // the longest wait for the failover's probes
constexpr UINT ID_TIMER_TRAFFIC = 32797;  // the tooltip's traffic, once a second while connected
constexpr UINT ID_TIMER_UPDATE_CHECK = 32960;  // the next look for updates: soon after the first tunnel, then every 24 hours
constexpr UINT ID_TIMER_UPDATE_ANSWER = 32961; // the HTTP proxy's answer about a table is awaited
constexpr UINT ID_TIMER_EXTRAS = 32965;   // once a second while a further SSH connection starts or waits
// The tray icon's hidden window (CSystemTray): a frame of the animation.
constexpr UINT ID_TIMER_ANIMATION = 4567;
