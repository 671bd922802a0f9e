// DiskSystem.cpp: see DiskSystem.h. The errno values are those of the
// Windows C runtime (ENOENT 2, EACCES 13, EEXIST 17, ENOTEMPTY 41, ...).
#include "DiskSystem.h"
#include "handles.h"

#include <cerrno>
#include <vector>

namespace disk_system {

// Translates Windows error codes to errno numbers and answers questions about paths: their full
// form, whether they are links and whether two of them lead to one file. The error translation
// both sets errno and returns the number; the path functions leave errno alone and report failure
// through their result. IsSameFile builds on the others, comparing full paths as text before it
// opens anything, and IsLink strips a trailing separator before it asks about the name.
int SetErrnoFromSystemError(DWORD error)
{
    int number;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        number = ENOENT;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        number = EMFILE;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    // A file another process holds open gets the same number as one the user may not touch, so
    // callers cannot tell the two apart by errno.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_NOT_READY:
        number = EACCES;
        break;
    case ERROR_INVALID_HANDLE:
        number = EBADF;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        number = ENOMEM;
        break;
    case ERROR_NOT_SAME_DEVICE:
        number = EXDEV;
        break;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
        number = ENOSPC;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        number = EEXIST;
        break;
    case ERROR_INVALID_PARAMETER:
        number = EINVAL;
        break;
    case ERROR_DIR_NOT_EMPTY:
        number = ENOTEMPTY;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        number = ENAMETOOLONG;
        break;
    case ERROR_DIRECTORY:
        number = ENOTDIR;
        break;
    // Codes without a case become EIO, so a failure is never reported as 0.
    default:
        number = EIO;
        break;
    }
    errno = number;
    return number;
}

bool ReadWorkingDirectory(std::wstring& directory, size_t limit)
{
    std::vector<wchar_t> buffer(limit + 1);
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, terminator included. With limit 3, "C:\" returns 3 and passes, while "C:\a" returns
    // 5 and fails.
    if (length == 0 || length > limit)
        return false;
    directory.assign(buffer.data(), length);
    return true;
}

std::wstring WithoutTrailingSeparator(const std::wstring& path)
{
    // "C:\" keeps its separator because "C:" means the current directory of that drive, and a lone
    // "\" stays as well. "C:\a\" becomes "C:\a". Just one backslash is removed, and a forward
    // slash is left.
    if (path.size() > 1 && path.back() == L'\\' && !(path.size() == 3 && path[1] == L':'))
        return path.substr(0, path.size() - 1);
    return path;
}

bool IsLinkEntry(DWORD attributes, DWORD reparseTag)
{
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // Symbolic links and junctions carry the name-surrogate bit. Other reparse points, such as
    // files kept by a storage filter, hold their own data and are not links. A tag of zero tells
    // nothing, so it counts as a link.
    return reparseTag == IO_REPARSE_TAG_RESERVED_ZERO || IsReparseTagNameSurrogate(reparseTag);
}

bool IsLink(const std::wstring& path)
{
    // Without the trailing separator the attributes are those of the link
    // itself, not of the directory it leads to.
    std::wstring name = WithoutTrailingSeparator(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    // A path that does not exist is no link. Ordinary files and directories end here too, without
    // the cost of a search.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // Only a search tells the tag. Where the name cannot be searched for (a
    // share's root), the kind is unknown: taken as a link, never followed.
    WIN32_FIND_DATAW data;
    UniqueFindHandle find(FindFirstFileW(name.c_str(), &data));
    if (!find)
        return true;
    return IsLinkEntry(data);
}

namespace {

bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // Backup semantics are needed to open a directory. Without the flag for opening a reparse
    // point itself, a link is followed, so the identity is that of its target. Asking for
    // attributes only and sharing everything keeps the open from disturbing other users of the
    // file.
    UniqueFileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && GetFileInformationByHandle(file.get(), &info) != FALSE;
}

} // namespace

bool IsSameFile(const std::wstring& first, const std::wstring& second)
{
    std::wstring fullFirst, fullSecond;
    // Equal lengths turn the prefix test into a full comparison. This also finds two spellings of
    // a file that does not exist yet, such as "C:\a\..\b" and "c:\B".
    if (FullPath(first, fullFirst) && FullPath(second, fullSecond) && fullFirst.size() == fullSecond.size() &&
        StartsWithIgnoringCase(fullFirst, fullSecond))
        return true;
    BY_HANDLE_FILE_INFORMATION a, b;
    // False also covers a file that could not be opened, so it does not prove that the two differ.
    if (!FileIdentity(first, a) || !FileIdentity(second, b))
        return false;
    // A file index is unique only within its volume, so the serial number has to match too. Hard
    // links to one file compare as the same.
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool FullPath(const std::wstring& path, std::wstring& full)
{
    // Asked with no buffer, the call returns the size needed with the terminator. The path is
    // worked out as text, so the file need not exist.
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    std::vector<wchar_t> buffer(needed + 1);
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // The current directory can change between the two calls and make a relative path longer; the
    // result is then refused.
    if (length == 0 || length >= buffer.size())
        return false;
    full.assign(buffer.data(), length);
    return true;
}

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix)
{
    if (prefix.size() > text.size())
        return false;
    if (prefix.empty())
        return true;
    // Ordinal comparison does not depend on the user's language. It compares characters, not path
    // parts: "C:\Foobar" starts with "c:\foo", so a caller testing for a folder has to include the
    // separator.
    return CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

} // namespace disk_system
