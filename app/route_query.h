// route_query.h: 路由查询, a small dialog for "which way does this host
// take, and why?". The user types a name or an address (a pasted web
// address is cut to its host); the HTTP proxy, asked on its channel ("route
// ID HOST", nothing new listens), answers with the route in the current mode
// and what decided it: the user's rule and its line, the domestic table's
// entry, a CN range, the private ranges. The answer names the table's date
// and whether it is built in or updated. The dialog is modal, so the main
// window's messages still flow while it is open; the answer comes back
// through them.
#pragma once

#include "globals.h"

#include <string>

class Updates;
class HttpProxy;

INT_PTR CALLBACK RouteQueryDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Opens the dialog (once at a time) with the main window as its owner.
void OpenRouteQuery(HWND owner, Updates& updates, HttpProxy& proxy);

// What the user typed, as the host to ask about: blanks around dropped, a
// scheme and what follows the host cut off; empty when nothing is left or
// it holds a character that a host never has (a control character, a blank).
std::wstring RouteQueryHost(const std::wstring& typed);
// The text of an answer of the proxy ("route ID ..."), for the dialog; the
// tables' notes name each table's date and origin.
std::wstring RouteAnswerText(const std::string& answer, const std::wstring& typed, const std::wstring& domesticNote,
                             const std::wstring& cnNote);
