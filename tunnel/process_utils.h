// process_utils.h: finding and ending processes by image name, and asking
// whether a process id is still in the system's process list.
#pragma once

#include "platform.h"

// Ends the first process in a process snapshot whose image name equals name
// exactly (case-sensitive). True when none was found or the one found was
// ended; false when the process list could not be read or the process could
// not be opened or ended. Only the first match is ended per call.
bool KillProcessByName(const wchar_t* name);

// Waits 600 ms, then looks for processId among the first 1024 entries of the
// system's process list. True when found or when the list cannot be read.
bool IsProcessAlive(DWORD processId);
