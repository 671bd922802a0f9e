// DiskSystem.h: the few file-system helpers that the parts of CStdDiskObject
// share and that are not part of its interface: turning a system error into
// the matching errno value, reading the working directory within its limit,
// telling a link from a plain directory, and telling whether two paths name
// the same file. Used only inside disk/ and by its tests.
#pragma once

#include "platform.h"

#include <string>

namespace disk_system {

// Maps a Win32 error code to the errno value that names the same cause, sets
// errno to it and returns it. Unknown codes become EIO.
int SetErrnoFromSystemError(DWORD error);
inline int SetErrnoFromLastError()
{
    return SetErrnoFromSystemError(GetLastError());
}

// The process's working directory when it fits in limit characters.
bool ReadWorkingDirectory(std::wstring& directory, size_t limit);

// path without its trailing backslash, except for a root such as E:\ .
std::wstring WithoutTrailingSeparator(const std::wstring& path);

// A link is a reparse point that stands for another name (a symbolic link,
// a junction or mount point, a WSL symbolic link): the tag says so
// (IsReparseTagNameSurrogate). Other reparse points are ordinary entries:
// cloud-file placeholders (a synced OneDrive folder), deduplicated and
// compressed (WOF) files, app execution aliases, AF_UNIX sockets. Wine marks
// a Unix symbolic link to a folder as a reparse point with tag 0, a value
// Windows never reports; that counts as a link, the side that never follows
// it. reparseTag is read only when the attributes hold
// FILE_ATTRIBUTE_REPARSE_POINT (the find data's dwReserved0).
bool IsLinkEntry(DWORD attributes, DWORD reparseTag);
inline bool IsLinkEntry(const WIN32_FIND_DATAW& data)
{
    return IsLinkEntry(data.dwFileAttributes, data.dwReserved0);
}

// True when path (with or without a trailing backslash) is itself a link.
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
