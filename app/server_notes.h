// server_notes.h: the settings dialog's "测速" button, which probes every
// listed server and writes each result beside its entry in the server
// drop-down ("87 ms", "超时", "拒绝连接", ...; ProbeNoteText, failover.h).
//
// The drop-down is drawn by its owner for that: each item keeps the entry's
// own text (which is what the edit field shows and what a save stores as
// default_server) and carries its latest result in the item data, which
// only the drawing reads. Probes run off the UI thread (ServerProbes) and
// post their results to the dialog.
#pragma once

#include "globals.h"
#include "server_probe.h"
#include "window_messages.h"

// The item data of a drop-down entry whose probe is under way; 0 is an entry
// not probed yet, anything else PackProbe of its result.
constexpr LPARAM ProbeNotePending = MAKELONG(0, 0xFF);

// The settings dialog's side. Its opening also sets the failover's check
// box (auto_failover; the save writes it). ServerNotesMessage handles the messages of the
// server drop-down's drawing, the "测速" button and the probes' reports;
// true when the message was one of those (result: what the dialog procedure
// returns). The dialog's end (WM_DESTROY) stops the probes; EndServerNotes
// does the same.
bool ServerNotesMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);
void EndServerNotes();
