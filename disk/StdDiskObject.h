// StdDiskObject.h: CStdDiskObject, the client's small set of file and directory
// operations on UTF-16 paths: qualifying paths against the working directory,
// creating directory paths level by level, copying, listing, removing, moving
// and renaming. Each operation answers true or false and leaves the text of a
// failure in the object; an optional feedback window is shown the item being
// worked on and every failure text.
//
// Assumptions: one thread at a time uses an object. The process's working
// directory is read but never changed, so it is the same after every call.
// Paths are worked on as text: nothing is cut to a fixed size; a path whose
// parts are longer than the limits below, or that holds a NUL, is refused with
// the internal-error text instead of being shortened into another path.
// Links (symbolic links, junctions: reparse points that stand for another
// name) inside a tree are never descended into; removing a tree removes such
// a link itself, never what it points to, and the file removals refuse a
// link as their directory. Other reparse points (cloud-file placeholders,
// deduplicated files) are ordinary files and folders.
#pragma once

#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

// The status record of an open file, as the runtime library's status call
// fills it (times in seconds since 1970-01-01 UTC).
struct FileStatus {
    uint32_t device;
    uint16_t inode;
    uint16_t mode;
    int16_t linkCount;
    int16_t userId;
    int16_t groupId;
    uint32_t specialDevice;
    int32_t size;
    int64_t accessTime;
    int64_t modificationTime;
    int64_t creationTime;
};

using PathList = std::vector<std::wstring>;

class CStdDiskObject {
public:
    // Longest drive, directory, name and extension part of a path, and the
    // longest working directory, in characters.
    static constexpr size_t DrivePartLimit = 2;
    static constexpr size_t PathPartLimit = 255;
    static constexpr size_t WorkingDirectoryLimit = 259;

    CStdDiskObject();
    explicit CStdDiskObject(HWND feedbackWindow);
    ~CStdDiskObject();

    CStdDiskObject(const CStdDiskObject&) = delete;
    CStdDiskObject& operator=(const CStdDiskObject&) = delete;

    // Error reporting. The text is "errno: N" (and a space and the item when
    // there is one), or the internal-error text for a rejected argument.
    virtual std::wstring GetErrorText();
    virtual void ReportSystemError(int32_t errorNumber, const std::wstring& item);
    virtual void ReportInternalError();
    void ClearError();

    // Path handling. The two Resolve operations rewrite the string in place:
    // forward slashes become backslashes; a file path without a drive is made
    // absolute against the working directory; a directory path gets its
    // trailing backslash (and stays relative when it was).
    bool ResolveFilePath(std::wstring& path);
    bool ResolveDirectoryPath(std::wstring& path);
    static bool IsValidPathPart(const std::wstring& text);
    std::wstring GetFileNamePart(const std::wstring& filePath);
    std::wstring GetDirectoryPart(const std::wstring& filePath);

    bool FileExists(const std::wstring& filePath);
    bool DirectoryExists(const std::wstring& directory);
    bool CreateDirectoryPath(const std::wstring& directory);
    bool CopyFileInto(const std::wstring& sourceFile, const std::wstring& targetDirectory);

    // Listings add to the caller's list and never empty it. File names of one
    // directory are merged in code-unit order; directories come in the order
    // the search returns them; recursive listings are in pre-order.
    bool ListFiles(const std::wstring& directory, PathList& list, int fullPaths);
    bool ListFiles(const std::wstring& pattern, const std::wstring& directory, PathList& list, int fullPaths);
    bool ListFilesRecursive(const std::wstring& directory, PathList& list, int fullPaths);
    bool ListFilesRecursive(const std::wstring& pattern, const std::wstring& directory, PathList& list, int fullPaths);
    bool ListDirectories(const std::wstring& directory, PathList& list, int fullPaths);
    bool ListDirectoriesRecursive(const std::wstring& directory, PathList& list, int fullPaths);

    // Removals stop at the first item that cannot be removed.
    bool RemoveFile(const std::wstring& filePath);
    bool RemoveDirectoryFiles(const std::wstring& directory);
    bool RemoveTreeFiles(const std::wstring& directory);
    bool RemoveSingleDirectory(const std::wstring& directory);
    bool RemoveDirectoryTree(const std::wstring& directory);

    // Copies replace existing targets; moves and file renames copy, then
    // delete the source.
    bool CopyFileAs(const std::wstring& sourceFile, const std::wstring& targetDirectory, const std::wstring& newName);
    bool CopyFilesInto(const PathList& sourceFiles, const std::wstring& targetDirectory);
    bool CopyDirectoryFiles(const std::wstring& sourceDirectory, const std::wstring& targetDirectory);
    bool CopyDirectory(const std::wstring& sourceDirectory, const std::wstring& targetDirectory);
    bool CopyDirectoryTree(const std::wstring& sourceDirectory, const std::wstring& targetDirectory);
    bool MoveFileTo(const std::wstring& sourceFile, const std::wstring& targetFile);
    bool RenameFile(const std::wstring& filePath, const std::wstring& newName);
    bool RenameDirectory(const std::wstring& directory, const std::wstring& newName);
    bool MoveDirectoryTree(const std::wstring& sourceDirectory, const std::wstring& targetDirectory);
    bool CreateEmptyFile(const std::wstring& filePath);
    bool GetFileStatus(const std::wstring& filePath, FileStatus& status);

private:
    void ShowFeedback(const std::wstring& text);
    // The common start of an operation on one named file or directory: the
    // error is cleared, an empty argument is refused with the internal-error
    // text, and path receives the argument's resolved form.
    bool BeginFileOperation(const std::wstring& filePath, std::wstring& path);
    bool BeginDirectoryOperation(const std::wstring& directory, std::wstring& path);
    // The same for a listing: a pattern that is not a plain name pattern is
    // refused with the internal-error text.
    bool BeginListing(const std::wstring& pattern, const std::wstring& directory, std::wstring& path);
    bool DeleteOneFile(const std::wstring& file);
    bool DeleteDirectoryFiles(const std::wstring& path);
    bool RemoveTreeDirectoryFiles(const std::wstring& directory);
    bool ForEachDirectoryDeepestFirst(const std::wstring& directory,
                                      bool (CStdDiskObject::*action)(const std::wstring&));
    bool EndFailedSearch(const std::wstring& directory);
    bool CollectSubdirectories(const std::wstring& directory, PathList& list);
    bool CollectFiles(const std::wstring& pattern, const std::wstring& directory, PathList& list);
    bool CopyOneFile(const std::wstring& source, const std::wstring& target);

    std::wstring m_errorText;
    HWND m_feedbackWindow;
};
