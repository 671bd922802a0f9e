// child_process.h: starting a helper program without a console, with exactly
// the handles it is meant to inherit.
#pragma once

#include "globals.h"
#include "handles.h"

#include <string>
#include <vector>

// This process's environment with name=value in place of any variable of
// that name (compared without case, as Windows does), as a block for
// CreateProcessW: each entry ends with a zero, the block with one more.
std::wstring EnvironmentWith(const wchar_t* name, const std::wstring& value);

// Which end of a pipe a child gets.
enum class ChildEnd { Reads, Writes };

// A pipe between this process and a child: childs is the child's end
// (inheritable: hand it to StartDetached), ours is not inheritable, so no
// later child holds a copy of it. bytes: the pipe's buffer (0: the system's).
// False, with both empty, when it could not be made.
bool MakeChildPipe(ChildEnd child, UniqueHandle& ours, UniqueHandle& childs, DWORD bytes = 0);

// Starts a program without a console. It inherits exactly the handles in
// inherit (none when empty); the record is empty when it could not be started,
// and GetLastError then tells why. A start that failed for a reason that may
// pass (a scanner holding the file a moment, a new process that died in its
// own start-up) is tried once more after a moment, and firstError (when
// given) gets why the first try failed; a missing file or one that is no
// program is not tried again. environment, when not empty, is the child's
// whole environment block (EnvironmentWith).
ProcessRecord StartDetached(wchar_t (&commandLine)[PathCapacity], STARTUPINFOW& startup,
                            std::vector<HANDLE> inherit = {}, DWORD* firstError = nullptr,
                            const std::wstring& environment = std::wstring());
