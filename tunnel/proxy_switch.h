// proxy_switch.h: pointing the current user's Internet settings at the local
// HTTP proxy (127.0.0.1:8123) and giving the user's own settings back, and
// opening the start and home pages.
//
// Four values under HKCU\Software\Microsoft\Windows\CurrentVersion\Internet
// Settings are ours while the proxy is on: ProxyEnable (1), ProxyServer
// ("127.0.0.1:8123"), ProxyOverride (the user's entries plus <local>,
// localhost, 127.* and [::1]) and AutoConfigURL (removed, since a script
// address would win over the proxy). Before the first change, the values they
// held are written to a journal in the registry
// (HKCU\Software\Pelmar\SavedProxySettings) and flushed, so that a crash, a
// kill or a log-off never loses them: switching off, or the next start, puts
// them back exactly (type and bytes; absent stays absent) and removes the
// journal. A value that no longer holds what we wrote was changed by the user
// or another program meanwhile and is left as it is. The journal is the only
// record of whether our proxy is on; nothing is kept in memory. The same state
// is also set through InternetSetOptionW's per-connection options, which is how
// Windows keeps Connections\DefaultConnectionSettings in step with the values;
// after each change running programs are told (settings changed, refresh).
#pragma once

#include "platform.h"

// The two writers. Neither changes a value without the journal behind it: the
// first of them in a run (that is, while no journal exists) saves the user's
// values first; a later one first takes every value that no longer holds what
// we wrote (the user changed it meanwhile) as the user's newest, rewriting the
// journal, so switching off gives back the newest. A journal that exists but
// cannot be read is never overwritten: the writer then changes nothing and
// reports JournalUnreadable. Both return false, with nothing changed, when the
// settings key cannot be opened or the journal cannot be written or read.

// Writes ProxyServer, ProxyOverride and AutoConfigURL of our proxy. Running
// programs hear of it with the SetProxyEnable that follows.
bool SetProxyServer();

// 1 (any value but 0): writes ProxyEnable 1, sets the same through the
// per-connection options and tells running programs. 0: gives the user's
// values back (options too) and removes the journal; does nothing when none
// exists, and is false when a value could not be written back (the journal
// stays for the next attempt).
bool SetProxyEnable(DWORD value);

// At start: the values in the journal of a run that did not end cleanly
// are given back as SetProxyEnable(0) does. True when one was found.
bool GiveBackLeftoverSystemProxy();

// True while a readable journal exists: our proxy is on.
bool SystemProxyIsOurs();

// SetProxyServer, then SetProxyEnable(1); only if both worked, opens the start
// page in iexplore.exe.
void OpenStartPage();

// The same two writers; only if both worked, opens the home page with the
// user's handler for web addresses.
void OpenHomePage();

// Something that wants to hear of each change (a log) registers here; it is
// called on the thread that made the change, after the change.
enum class SystemProxyChange {
    SwitchedOn,        // our values are in place (first time or again)
    GivenBack,         // the user's values are back, the journal is gone
    LeftoverGivenBack, // the same, for a journal left by an earlier run
    // The user's values are back and the journal is gone, but the
    // per-connection options could not be set to them: programs that read
    // the options rather than the values may still see ours.
    GivenBackWithoutOptions,
    Failed,            // the switch could not save or give back; see above
    JournalUnreadable, // a journal exists that cannot be read: nothing changed
};
using SystemProxyChangeListener = void (*)(SystemProxyChange change);
void SetSystemProxyChangeListener(SystemProxyChangeListener listener);

// How the per-connection options are set: InternetSetOptionW with
// INTERNET_OPTION_PER_CONNECTION_OPTION and the list given, unless a test
// puts a setter of its own in its place (whose failure the system does not
// otherwise offer). Null puts InternetSetOptionW back.
using ConnectionOptionsSetter = bool (*)(void* optionList, unsigned long size);
void SetConnectionOptionsSetter(ConnectionOptionsSetter setter);
