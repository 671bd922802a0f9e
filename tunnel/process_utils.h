// process_utils.h: finding and ending processes by image name (the programs an
// earlier run left among them), where their image lies in Pelmar's folder or
// they hold Pelmar's ports, and asking whether a process id is still in the
// system's process list.
#pragma once

#include "platform.h"

#include <vector>

#include <string>

// Which processes of a name are ours to end: those whose image lies in one
// of the folders (compared whole, case-insensitively), and those that
// listen on one of the TCP ports (IPv4 or IPv6, any local address). A
// program of the same name elsewhere, a copy the user runs for something
// else, is not ours.
struct ProgramOwner {
    std::vector<std::wstring> folders;
    std::vector<int> ports;
};

// Pelmar's: the folder of this program and StartDirectory (where the helpers
// are started from), and the SOCKS and HTTP proxy ports.
ProgramOwner PelmarsPrograms();

// Ends the first process of the current user in a process snapshot whose
// image name equals name exactly (case-sensitive) and that owner takes for
// its own (by default Pelmar's); a process whose user cannot be read, or is
// another, is left alone. True when none was found or the one found was
// ended; false when the process list or the current user could not be read
// or the process could not be opened or ended. Only the first match is
// ended per call.
bool KillProcessByName(const wchar_t* name);
bool KillProcessByName(const wchar_t* name, const ProgramOwner& owner);

// Ends up to most processes of the current user named name that owner takes
// for its own, one at a time as KillProcessByName does, and waits up to
// waitMs for each to be gone: one that is still ending holds its port and
// would be found again by the next look at the process list. Returns as soon
// as none is left.
void EndProcessesByName(const wchar_t* name, int most, DWORD waitMs);
void EndProcessesByName(const wchar_t* name, int most, DWORD waitMs, const ProgramOwner& owner);

// At start: the SSH clients (up to three) and the HTTP proxy that an earlier
// run, crashed or killed, left running: Pelmar's only.
void EndLeftoverPrograms();

// Waits 600 ms, then looks for processId among the first 1024 entries of the
// system's process list. True when found or when the list cannot be read.
bool IsProcessAlive(DWORD processId);

// The SID of the user this process runs as (from its token), as bytes.
bool CurrentUserSid(std::vector<unsigned char>& sid);

// The SID of the user process runs as; false when it cannot be read.
bool ProcessUserSid(HANDLE process, std::vector<unsigned char>& sid);

// Fills buffer with bytes from the system's random number generator.
bool RandomBytes(void* buffer, unsigned long size);
