// StdDiskListing.cpp: the listings and removals of CStdDiskObject.
//
// File names of one directory are merged into the caller's list in code-unit
// order (capitals before small letters); directories come in the order the
// system's search returns them, and the recursive listing is in pre-order.
// A link (symbolic link, junction; see IsLinkEntry) inside a tree is listed
// as a directory but never descended into, so a link loop cannot make the
// walk endless and a removal deletes the link itself, never the files it
// leads to. Other reparse points, such as cloud-file placeholders, are walked
// like any folder. The file removals refuse a link as the directory they were
// given: its files are not its own. The walk keeps its open searches on a
// list of its own rather than on the call stack, so a deep tree cannot
// exhaust the stack.
#include "StdDiskObject.h"

#include "DiskSystem.h"
#include "handles.h"

#include <cerrno>
#include <utility>

using namespace disk_system;

namespace {

const wchar_t AllNames[] = L"*.*";

bool IsDotEntry(const wchar_t* name)
{
    return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

bool IsDirectoryEntry(const WIN32_FIND_DATAW& data)
{
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Inserts entry before the first entry it sorts below, else at the end.
// std::wstring compares code unit by code unit, and a text sorts below any
// longer text that begins with it.
void InsertSorted(PathList& list, const std::wstring& entry)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (entry < *it) {
            list.insert(it, entry);
            return;
        }
    }
    list.push_back(entry);
}

// A search that finds nothing at all in a directory that exists (a drive
// root has no "." entry) is an empty directory, not a failure.
bool IsEmptyDirectory(DWORD error, const std::wstring& directory)
{
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES)
        return false;
    DWORD attributes = GetFileAttributesW(directory.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A pattern names entries inside the one directory: no separators, no drive
// or stream colon.
bool IsValidPattern(const std::wstring& pattern)
{
    return !pattern.empty() && pattern.find_first_of(std::wstring(L"\\/:\0", 4)) == std::wstring::npos;
}

// One open directory search, closed with the object; the first entry is held
// until asked for.
struct Search {
    UniqueFindHandle handle;
    WIN32_FIND_DATAW data{};
    bool firstPending = false;
    std::wstring directory;

    bool Open(const std::wstring& dir)
    {
        directory = dir;
        handle.reset(FindFirstFileW((dir + AllNames).c_str(), &data));
        firstPending = static_cast<bool>(handle);
        return firstPending;
    }
    bool Next()
    {
        if (firstPending) {
            firstPending = false;
            return true;
        }
        return FindNextFileW(handle.get(), &data) != FALSE;
    }
};

// Relative forms of the recursive listings: entries that begin with the
// listed directory lose it; entries the caller put there that do not begin
// with it are left as they are.
void MakeRelative(PathList& list, const std::wstring& directory, bool dropTrailingSeparator)
{
    for (std::wstring& entry : list) {
        if (entry.size() <= directory.size() || entry.compare(0, directory.size(), directory) != 0)
            continue;
        entry.erase(0, directory.size());
        if (dropTrailingSeparator && !entry.empty() && entry.back() == L'\\')
            entry.pop_back();
    }
}

} // namespace

bool CStdDiskObject::BeginListing(const std::wstring& pattern, const std::wstring& directory, std::wstring& path)
{
    ClearError();
    if (!IsValidPattern(pattern)) {
        ReportInternalError();
        return false;
    }
    path = directory;
    return ResolveDirectoryPath(path);
}

bool CStdDiskObject::ListFiles(const std::wstring& directory, PathList& list, int fullPaths)
{
    return ListFiles(AllNames, directory, list, fullPaths);
}

bool CStdDiskObject::ListFiles(const std::wstring& pattern, const std::wstring& directory, PathList& list,
                               int fullPaths)
{
    std::wstring path;
    if (!BeginListing(pattern, directory, path))
        return false;
    if (!DirectoryExists(path)) {
        int number = errno;
        ReportSystemError(number, directory);
        return false;
    }
    std::wstring search = path + pattern;
    WIN32_FIND_DATAW data;
    UniqueFindHandle find(FindFirstFileW(search.c_str(), &data));
    if (!find) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES)
            return true; // nothing matches
        int number = SetErrnoFromSystemError(error);
        ReportSystemError(number, search);
        return false;
    }
    do {
        if (IsDirectoryEntry(data))
            continue;
        std::wstring entry = fullPaths == 1 ? path + data.cFileName : std::wstring(data.cFileName);
        InsertSorted(list, entry);
        ShowFeedback(entry);
    } while (FindNextFileW(find.get(), &data));
    return true;
}

// The answer of a listing whose search of directory could not be opened: a
// directory that merely holds nothing is listed without error; any other
// failure is reported with the search's text.
bool CStdDiskObject::EndFailedSearch(const std::wstring& directory)
{
    DWORD error = GetLastError();
    if (IsEmptyDirectory(error, directory))
        return true;
    int number = SetErrnoFromSystemError(error);
    ReportSystemError(number, directory + AllNames);
    return false;
}

bool CStdDiskObject::ListDirectories(const std::wstring& directory, PathList& list, int fullPaths)
{
    ClearError();
    std::wstring path = directory;
    if (!ResolveDirectoryPath(path))
        return false;
    Search search;
    if (!search.Open(path))
        return EndFailedSearch(path);
    while (search.Next()) {
        if (!IsDirectoryEntry(search.data) || IsDotEntry(search.data.cFileName))
            continue;
        list.push_back(fullPaths ? path + search.data.cFileName : std::wstring(search.data.cFileName));
        ShowFeedback(search.data.cFileName);
    }
    return true;
}

bool CStdDiskObject::CollectSubdirectories(const std::wstring& directory, PathList& list)
{
    ClearError();
    std::wstring path = directory;
    if (!ResolveDirectoryPath(path))
        return false;
    std::vector<Search> open(1);
    if (!open.back().Open(path))
        return EndFailedSearch(path);
    while (!open.empty()) {
        Search& current = open.back();
        if (!current.Next()) {
            open.pop_back();
            continue;
        }
        if (!IsDirectoryEntry(current.data) || IsDotEntry(current.data.cFileName))
            continue;
        std::wstring sub = current.directory + current.data.cFileName + L'\\';
        list.push_back(sub);
        ShowFeedback(current.data.cFileName);
        if (IsLinkEntry(current.data))
            continue; // a link: listed, never entered
        Search inner;
        if (!inner.Open(sub)) {
            int number = SetErrnoFromLastError();
            ReportSystemError(number, sub + AllNames);
            return false; // the searches still open close with the list
        }
        open.push_back(std::move(inner));
    }
    return true;
}

bool CStdDiskObject::ListDirectoriesRecursive(const std::wstring& directory, PathList& list, int fullPaths)
{
    ClearError();
    std::wstring path = directory;
    if (!ResolveDirectoryPath(path))
        return false;
    bool ok = CollectSubdirectories(path, list);
    if (!fullPaths)
        MakeRelative(list, path, true);
    return ok;
}

bool CStdDiskObject::CollectFiles(const std::wstring& pattern, const std::wstring& directory, PathList& list)
{
    PathList found;
    if (ListFiles(pattern, directory, found, 1)) {
        for (const std::wstring& entry : found) {
            list.push_back(entry);
            ShowFeedback(entry);
        }
    }
    PathList directories;
    if (!ListDirectoriesRecursive(directory, directories, 1))
        return false;
    for (std::wstring& sub : directories) {
        if (IsLink(sub))
            continue; // its files belong to the place the link leads to
        found.clear();
        ResolveDirectoryPath(sub);
        if (!ListFiles(pattern, sub, found, 1))
            continue;
        for (const std::wstring& entry : found) {
            list.push_back(entry);
            ShowFeedback(entry);
        }
    }
    return true;
}

bool CStdDiskObject::ListFilesRecursive(const std::wstring& directory, PathList& list, int fullPaths)
{
    return ListFilesRecursive(AllNames, directory, list, fullPaths);
}

bool CStdDiskObject::ListFilesRecursive(const std::wstring& pattern, const std::wstring& directory, PathList& list,
                                        int fullPaths)
{
    std::wstring path;
    if (!BeginListing(pattern, directory, path))
        return false;
    bool ok = CollectFiles(pattern, path, list);
    if (!fullPaths)
        MakeRelative(list, path, false);
    return ok;
}

bool CStdDiskObject::DeleteOneFile(const std::wstring& file)
{
    if (!DeleteFileW(file.c_str())) {
        int number = SetErrnoFromLastError();
        ReportSystemError(number, file);
        return false;
    }
    return true;
}

// Applies action to every directory below directory, deepest first, then to
// directory itself; stops at the first that fails.
bool CStdDiskObject::ForEachDirectoryDeepestFirst(const std::wstring& directory,
                                                  bool (CStdDiskObject::*action)(const std::wstring&))
{
    PathList directories;
    if (!ListDirectoriesRecursive(directory, directories, 1))
        return false;
    // Pre-order walked backwards reaches every directory after its descendants.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        if (!(this->*action)(*it))
            return false;
    }
    return (this->*action)(directory);
}

bool CStdDiskObject::RemoveFile(const std::wstring& filePath)
{
    std::wstring path;
    if (!BeginFileOperation(filePath, path))
        return false;
    return DeleteOneFile(path);
}

bool CStdDiskObject::RemoveDirectoryFiles(const std::wstring& directory)
{
    std::wstring path;
    if (!BeginDirectoryOperation(directory, path))
        return false;
    if (IsLink(path)) {
        ReportInternalError(); // the files behind a link are not its own
        return false;
    }
    return DeleteDirectoryFiles(path);
}

// The files of one directory of a tree being emptied; a link inside the tree
// has none of its own.
bool CStdDiskObject::RemoveTreeDirectoryFiles(const std::wstring& directory)
{
    ClearError();
    return IsLink(directory) || DeleteDirectoryFiles(directory);
}

bool CStdDiskObject::DeleteDirectoryFiles(const std::wstring& path)
{
    PathList names;
    if (!ListFiles(AllNames, path, names, 0))
        return false;
    for (const std::wstring& name : names) {
        ShowFeedback(name);
        if (!DeleteOneFile(path + name))
            return false;
    }
    return true;
}

bool CStdDiskObject::RemoveTreeFiles(const std::wstring& directory)
{
    std::wstring path;
    if (!BeginDirectoryOperation(directory, path))
        return false;
    if (IsLink(path)) {
        ReportInternalError();
        return false;
    }
    return ForEachDirectoryDeepestFirst(path, &CStdDiskObject::RemoveTreeDirectoryFiles);
}

bool CStdDiskObject::RemoveSingleDirectory(const std::wstring& directory)
{
    std::wstring path;
    if (!BeginDirectoryOperation(directory, path))
        return false;
    if (!IsLink(path) && !DeleteDirectoryFiles(path))
        return false;
    ShowFeedback(path);
    if (!RemoveDirectoryW(WithoutTrailingSeparator(path).c_str())) {
        int number = SetErrnoFromLastError();
        ReportSystemError(number, path);
        return false;
    }
    return true;
}

bool CStdDiskObject::RemoveDirectoryTree(const std::wstring& directory)
{
    std::wstring path;
    if (!BeginDirectoryOperation(directory, path))
        return false;
    if (IsLink(path))
        return RemoveSingleDirectory(path); // the link goes, its target stays
    return ForEachDirectoryDeepestFirst(path, &CStdDiskObject::RemoveSingleDirectory);
}
