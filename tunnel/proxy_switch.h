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
// kill or a log-off never loses them: switching off, or the next start, puts them back exactly (type
// and bytes; absent stays absent) and removes the journal. A value that no
// longer holds what we wrote was changed by the user or another program
// meanwhile and is left as it is. The journal is the only record of whether
// our proxy is on; nothing is kept in memory. After each change running
// programs are told through InternetSetOptionW (settings changed, refresh).
#pragma once

#include "platform.h"

// Points the settings at the local proxy. The first call of a run (that is,
// while no journal exists) saves the user's values first; a later one writes
// our values again and keeps the journal. False, with nothing changed, when
// the settings key cannot be opened or the journal cannot be written.
bool SwitchProxyOn();

// Gives the user's values back and removes the journal; does nothing when
// none exists. False when a value could not be written back (the journal
// stays for the next attempt).
bool SwitchProxyOff();

// At start: the journal of a run that did not end cleanly is restored as
// SwitchProxyOff does. True when one was found.
bool RestoreLeftoverProxySettings();

// True while a journal exists: our proxy is on.
bool ProxyIsOurs();

// Switches the proxy on; only if that worked, opens the start page in
// iexplore.exe.
void OpenStartPage();

// Switches the proxy on; only if that worked, opens the home page with the
// user's handler for web addresses.
void OpenHomePage();

// Something that wants to hear of each change (a log) registers here; it is
// called on the thread that made the change, after the change.
enum class ProxyChange {
    SwitchedOn,       // our values are in place (first time or again)
    Restored,         // the user's values are back, the journal is gone
    LeftoverRestored, // the same, for a journal left by an earlier run
    Failed,           // the switch could not save or restore; see above
};
using ProxyChangeListener = void (*)(ProxyChange change);
void SetProxyChangeListener(ProxyChangeListener listener);
