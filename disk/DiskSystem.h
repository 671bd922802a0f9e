// DiskSystem.h: the few file-system helpers that the parts of CStdDiskObject
// share and that are not part of its interface: turning a system error into
// the matching errno value, reading the working directory within its limit,
// telling a link (reparse point) from a plain directory, and telling whether
// two paths name the same file. Used only inside disk/.
#pragma once

#include "platform.h"

#include <string>

namespace disk_system {

// Maps a Win32 error code to the errno value that names the same cause, sets
// errno to it and returns it. Unknown codes become EIO.
int SetErrnoFromSystemError(DWORD error);
inline int SetErrnoFromLastError() { return SetErrnoFromSystemError(GetLastError()); }

// The process's working directory when it fits in limit characters.
bool ReadWorkingDirectory(std::wstring& directory, size_t limit);

// path without its trailing backslash, except for a root such as E:\ .
std::wstring WithoutTrailingSeparator(const std::wstring& path);

// True when path (with or without a trailing backslash) is itself a reparse
// point: a junction, a symbolic link or a mount point.
bool IsLink(const std::wstring& path);

// True when both paths name one existing file (same volume, same file index,
// or the same full path ignoring case).
bool IsSameFile(const std::wstring& first, const std::wstring& second);

// The full, normalised form of an absolute path ("." and ".." steps and
// repeated separators resolved); false when the system cannot form it.
bool FullPath(const std::wstring& path, std::wstring& full);

// Case-insensitive test whether text begins with prefix.
bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix);

} // namespace disk_system
