// server_notes.h: the results of the server probes as the user sees them and
// as the log keeps them, and the settings dialog's "测速" button, which probes
// every listed server and writes each result beside its entry in the server
// drop-down ("87 ms", "超时", "拒绝连接", ...).
//
// The drop-down is drawn by its owner for that: each item keeps the entry's
// own text (which is what the edit field shows and what a save stores as
// default_server) and carries its latest result in the item data, which
// only the drawing reads. Probes run off the UI thread (ServerProbes) and
// post their results to the dialog.
#pragma once

#include "globals.h"
#include "server_probe.h"

// Private messages of the settings dialog: one probe result (wParam, lParam
// as ServerProbes posts them) and the end of a batch.
constexpr UINT WM_DIALOG_PROBE_RESULT = WM_APP + 40;
constexpr UINT WM_DIALOG_PROBE_DONE = WM_APP + 41;

// The item data of a drop-down entry whose probe is under way; 0 is an entry
// not probed yet, anything else PackProbe of its result.
constexpr LPARAM ProbeNotePending = MAKELONG(0, 0xFF);

constexpr int ProbeNoteCapacity = 32;

// The short text of a result: "87 ms", "超时", ... (the string table).
void ProbeNoteText(ProbeOutcome outcome, wchar_t (&text)[ProbeNoteCapacity]);

// The log's line for one probe: the entry's host (the whole entry when it has
// none), the port and the result's text.
void LogProbe(const wchar_t* entry, int port, ProbeOutcome outcome);

// The settings dialog's side. Its opening also sets the failover's check
// box (auto_failover; the save writes it). ServerNotesMessage handles the messages of the
// server drop-down's drawing, the "测速" button and the probes' reports;
// true when the message was one of those (result: what the dialog procedure
// returns). The dialog's end (WM_DESTROY) stops the probes; EndServerNotes
// does the same.
bool ServerNotesMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);
void EndServerNotes();

// The About dialog's line with the server in use ("当前服务器：…", or not
// connected).
void ShowServerInUse(HWND aboutDialog);
