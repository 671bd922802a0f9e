// StdDiskCopy.cpp: copying, moving and renaming with CStdDiskObject, the
// empty-file creation and the file status record.
//
// Moving and renaming a file, and moving a tree, copy first and delete the
// source only after the copy succeeded. A copy onto the source itself is
// refused (a rename that only changes the case of a name included), so such a
// move can never delete the only copy. A tree is never moved into itself or
// onto itself: besides the paths as the caller wrote them (one beginning with
// the other is refused), the nesting test compares the fully qualified paths,
// whatever separators, case or relative form the caller used. Links inside a
// source tree are not copied through.
#include "StdDiskObject.h"

#include "DiskSystem.h"
#include "handles.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

using namespace disk_system;

bool CStdDiskObject::CopyFileAs(const std::wstring& sourceFile, const std::wstring& targetDirectory,
                                const std::wstring& newName)
{
    std::wstring source;
    if (!BeginFileOperation(sourceFile, source))
        return false;
    std::wstring directory = targetDirectory;
    if (!ResolveDirectoryPath(directory))
        return false;
    // A stream name or wildcard in the new name would write somewhere else.
    if (newName.find(L'\0') != std::wstring::npos || !IsValidPathPart(newName)) {
        ReportInternalError();
        return false;
    }
    std::wstring target = directory + newName;
    if (!FileExists(source))
        return false;
    if (!CreateDirectoryPath(directory))
        return false;
    ShowFeedback(target);
    return CopyOneFile(source, target);
}

bool CStdDiskObject::CopyFilesInto(const PathList& sourceFiles, const std::wstring& targetDirectory)
{
    ClearError();
    if (sourceFiles.empty()) {
        ReportInternalError();
        return false;
    }
    std::wstring directory = targetDirectory;
    if (!ResolveDirectoryPath(directory))
        return false;
    if (!CreateDirectoryPath(directory))
        return false;
    bool copied = true;
    for (const std::wstring& entry : sourceFiles) {
        if (entry.empty())
            continue;
        ShowFeedback(entry);
        std::wstring source = entry;
        ResolveFilePath(source);
        std::wstring name = GetFileNamePart(source);
        copied = CopyFileInto(source, directory);
        if (!copied) {
            int number = errno;
            ReportSystemError(number, source + L" -> " + directory + name);
            break;
        }
    }
    return copied;
}

bool CStdDiskObject::CopyDirectoryFiles(const std::wstring& sourceDirectory, const std::wstring& targetDirectory)
{
    ClearError();
    std::wstring source = sourceDirectory;
    std::wstring target = targetDirectory;
    if (!ResolveDirectoryPath(source) || !ResolveDirectoryPath(target))
        return false;
    PathList names;
    if (!ListFiles(L"*.*", source, names, 0))
        return false;
    if (!CreateDirectoryPath(target))
        return false;
    for (const std::wstring& name : names) {
        ShowFeedback(name);
        if (!CopyFileInto(source + name, target)) {
            int number = errno;
            ReportSystemError(number, source + name + L" -> " + target + name);
            return false;
        }
    }
    return true;
}

bool CStdDiskObject::CopyDirectory(const std::wstring& sourceDirectory, const std::wstring& targetDirectory)
{
    ClearError();
    std::wstring source = sourceDirectory;
    std::wstring target = targetDirectory;
    if (!ResolveDirectoryPath(source) || !ResolveDirectoryPath(target))
        return false;
    ShowFeedback(target);
    CreateDirectoryPath(target); // made even when the source cannot be listed
    return CopyDirectoryFiles(source, target);
}

bool CStdDiskObject::CopyDirectoryTree(const std::wstring& sourceDirectory, const std::wstring& targetDirectory)
{
    ClearError();
    std::wstring source = sourceDirectory;
    std::wstring target = targetDirectory;
    if (!ResolveDirectoryPath(source) || !ResolveDirectoryPath(target))
        return false;
    PathList directories{source};
    if (!ListDirectoriesRecursive(source, directories, 1))
        return false;
    bool copied = true;
    for (const std::wstring& directory : directories) {
        if (directory != source && IsLink(directory))
            continue;
        copied = CopyDirectoryFiles(directory, target + directory.substr(source.size()));
        if (!copied)
            break;
    }
    return copied;
}

bool CStdDiskObject::MoveFileTo(const std::wstring& sourceFile, const std::wstring& targetFile)
{
    ClearError();
    if (sourceFile.empty() || targetFile.empty())
        return false;
    std::wstring source = sourceFile;
    if (!ResolveFilePath(source))
        return false;
    std::wstring directory = GetDirectoryPart(targetFile);
    std::wstring name = GetFileNamePart(targetFile);
    if (directory.empty() || name.empty()) {
        ReportInternalError();
        return false;
    }
    if (CopyFileAs(source, directory, name))
        return RemoveFile(source);
    return false;
}

bool CStdDiskObject::RenameFile(const std::wstring& filePath, const std::wstring& newName)
{
    ClearError();
    if (filePath.empty() || newName.empty())
        return false;
    std::wstring path = filePath;
    if (!ResolveFilePath(path))
        return false;
    std::wstring directory = GetDirectoryPart(path);
    if (CopyFileAs(path, directory, newName))
        return RemoveFile(path);
    return false;
}

bool CStdDiskObject::RenameDirectory(const std::wstring& directory, const std::wstring& newName)
{
    // A new name is one name in the same parent, nothing that leads elsewhere.
    if (newName.empty() || newName.find_first_of(L"\\/") != std::wstring::npos || newName == L"." || newName == L"..")
        return false;
    if (newName.find(L'\0') != std::wstring::npos || !IsValidPathPart(newName)) {
        ReportInternalError();
        return false;
    }
    std::wstring path = directory;
    if (!ResolveDirectoryPath(path))
        return false;
    std::wstring source = path.substr(0, path.size() - 1);
    if (source.empty() || (source.size() == 2 && source[1] == L':')) {
        ReportInternalError(); // a drive root has no name to change
        return false;
    }
    size_t separator = source.rfind(L'\\');
    std::wstring parent = separator == std::wstring::npos ? std::wstring() : source.substr(0, separator + 1);
    std::wstring renamed = parent + newName;
    if (!MoveFileExW(source.c_str(), renamed.c_str(), MOVEFILE_COPY_ALLOWED)) {
        int number = SetErrnoFromLastError();
        ReportSystemError(number, path + L" -> " + renamed);
        return false;
    }
    return true;
}

namespace {

// The fully qualified, normalised form of a directory, ending in '\'.
bool QualifiedDirectory(CStdDiskObject& disk, const std::wstring& directory, std::wstring& qualified)
{
    qualified = directory;
    if (!disk.ResolveDirectoryPath(qualified))
        return false;
    bool rooted = (qualified.size() >= 2 && qualified[1] == L':') || qualified[0] == L'\\';
    if (!rooted && !disk.ResolveFilePath(qualified))
        return false;
    std::wstring full;
    if (!FullPath(qualified, full))
        return false;
    if (full.empty() || full.back() != L'\\')
        full += L'\\';
    qualified = full;
    return true;
}

} // namespace

bool CStdDiskObject::MoveDirectoryTree(const std::wstring& sourceDirectory, const std::wstring& targetDirectory)
{
    ClearError();
    // Refused: a target whose text begins with the source's or the other way
    // round (D:\a and D:\ab), and, however the paths are written, a tree
    // inside the other or the same tree (D:/data and D:\data\backup).
    std::wstring source, target;
    if (sourceDirectory.empty() || targetDirectory.empty() ||
        StartsWithIgnoringCase(sourceDirectory, targetDirectory) ||
        StartsWithIgnoringCase(targetDirectory, sourceDirectory) ||
        !QualifiedDirectory(*this, sourceDirectory, source) || !QualifiedDirectory(*this, targetDirectory, target) ||
        StartsWithIgnoringCase(source, target) || StartsWithIgnoringCase(target, source)) {
        ReportInternalError();
        return false;
    }
    if (CopyDirectoryTree(sourceDirectory, targetDirectory))
        return RemoveDirectoryTree(sourceDirectory);
    return false;
}

bool CStdDiskObject::CreateEmptyFile(const std::wstring& filePath)
{
    std::wstring path;
    if (!BeginFileOperation(filePath, path))
        return false;
    if (!CreateDirectoryPath(GetDirectoryPart(path)))
        return false;
    ShowFeedback(filePath);
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Freshly opened, the file position is 0: this cuts an old file to empty.
    if (!file || !SetEndOfFile(file.get())) {
        SetErrnoFromLastError();
        return false;
    }
    return true;
}

bool CStdDiskObject::GetFileStatus(const std::wstring& filePath, FileStatus& status)
{
    std::wstring path;
    if (!BeginFileOperation(filePath, path))
        return false;
    int descriptor = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
    if (descriptor < 0)
        return false;
    struct _stat64 record;
    // A size that does not fit the record's 32-bit field is refused, not cut.
    bool ok = _fstat64(descriptor, &record) == 0 && record.st_size >= 0 && record.st_size <= INT32_MAX;
    if (ok) {
        status.device = static_cast<uint32_t>(record.st_dev);
        status.inode = static_cast<uint16_t>(record.st_ino);
        status.mode = static_cast<uint16_t>(record.st_mode);
        status.linkCount = static_cast<int16_t>(record.st_nlink);
        status.userId = static_cast<int16_t>(record.st_uid);
        status.groupId = static_cast<int16_t>(record.st_gid);
        status.specialDevice = static_cast<uint32_t>(record.st_rdev);
        status.size = static_cast<int32_t>(record.st_size);
        status.accessTime = record.st_atime;
        status.modificationTime = record.st_mtime;
        status.creationTime = record.st_ctime;
    } else {
        ReportInternalError();
    }
    _close(descriptor);
    return ok;
}
