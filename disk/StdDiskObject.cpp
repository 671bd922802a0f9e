// StdDiskObject.cpp: the core of CStdDiskObject: construction, error texts,
// the feedback window, qualifying and taking paths apart, the existence tests,
// level-by-level directory creation and the copy of one file into a directory.
//
// Paths are qualified on the text alone; the working directory is only read.
// A path without a drive is made absolute against it: leading "..\" steps
// climb from it (a root stays a root), a leading '\' takes its drive, anything
// else is put below it. Network paths (\\server\share\...) are left as they
// are, which is the form the file system accepts.
#include "StdDiskObject.h"

#include "DiskSystem.h"
#include "handles.h"

#include <algorithm>
#include <cerrno>

using namespace disk_system;

namespace {

const wchar_t InternalErrorText[] = L"CStdDiskObject internal error - check call parameters";

// A path taken apart the way the runtime's _wsplitpath does it.
struct PathParts {
    std::wstring drive;
    std::wstring directory;
    std::wstring name;
    std::wstring extension;
};

PathParts SplitPath(const std::wstring& path)
{
    PathParts parts;
    size_t position = 0;
    if (path.size() >= 2 && path[1] == L':') {
        parts.drive = path.substr(0, 2);
        position = 2;
    }
    size_t lastSeparator = path.find_last_of(L"\\/");
    if (lastSeparator != std::wstring::npos && lastSeparator >= position) {
        parts.directory = path.substr(position, lastSeparator + 1 - position);
        position = lastSeparator + 1;
    }
    std::wstring rest = path.substr(position);
    size_t dot = rest.rfind(L'.');
    if (dot == std::wstring::npos) {
        parts.name = rest;
    } else {
        parts.name = rest.substr(0, dot);
        parts.extension = rest.substr(dot);
    }
    return parts;
}

bool IsNetworkPath(const std::wstring& path)
{
    return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

// Length of the part of an absolute directory that going up never leaves:
// "E:\" (or "E:"), or "\\server\share".
size_t RootLength(const std::wstring& directory)
{
    if (directory.size() >= 2 && directory[1] == L':')
        return directory.size() >= 3 && directory[2] == L'\\' ? 3 : 2;
    if (IsNetworkPath(directory)) {
        size_t server = directory.find(L'\\', 2);
        if (server == std::wstring::npos)
            return directory.size();
        size_t share = directory.find(L'\\', server + 1);
        return share == std::wstring::npos ? directory.size() : share;
    }
    return 0;
}

// The drive of a working directory ("E:"), or its "\\server\share".
std::wstring DriveOf(const std::wstring& directory)
{
    if (directory.size() >= 2 && directory[1] == L':')
        return directory.substr(0, 2);
    return directory.substr(0, RootLength(directory));
}

std::wstring ParentOf(const std::wstring& directory)
{
    size_t root = RootLength(directory);
    if (directory.size() <= root)
        return directory;
    size_t separator = directory.rfind(L'\\');
    if (separator == std::wstring::npos || separator < root)
        return directory.substr(0, root);
    if (separator + 1 == root) // the separator of "E:\"
        return directory.substr(0, root);
    return directory.substr(0, separator);
}

std::wstring Join(const std::wstring& directory, const std::wstring& rest)
{
    if (!directory.empty() && directory.back() == L'\\')
        return directory + rest;
    return directory + L'\\' + rest;
}

// True when directory exists and is a directory; otherwise errno says why.
bool IsExistingDirectory(const std::wstring& directory)
{
    DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        SetErrnoFromLastError();
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace

CStdDiskObject::CStdDiskObject()
    : m_feedbackWindow(nullptr)
{
}

CStdDiskObject::CStdDiskObject(HWND feedbackWindow)
    : m_feedbackWindow(feedbackWindow)
{
}

CStdDiskObject::~CStdDiskObject() = default;

std::wstring CStdDiskObject::GetErrorText()
{
    return m_errorText;
}

void CStdDiskObject::ReportSystemError(int32_t errorNumber, const std::wstring& item)
{
    m_errorText = L"errno: " + std::to_wstring(errorNumber);
    if (!item.empty()) {
        m_errorText += L' ';
        m_errorText += item;
    }
    ShowFeedback(m_errorText);
}

void CStdDiskObject::ReportInternalError()
{
    m_errorText = InternalErrorText;
    ShowFeedback(m_errorText);
}

void CStdDiskObject::ClearError()
{
    m_errorText.clear();
}

void CStdDiskObject::ShowFeedback(const std::wstring& text)
{
    if (m_feedbackWindow)
        SetWindowTextW(m_feedbackWindow, text.c_str());
}

bool CStdDiskObject::BeginFileOperation(const std::wstring& filePath, std::wstring& path)
{
    ClearError();
    if (filePath.empty()) {
        ReportInternalError();
        return false;
    }
    path = filePath;
    return ResolveFilePath(path);
}

bool CStdDiskObject::BeginDirectoryOperation(const std::wstring& directory, std::wstring& path)
{
    ClearError();
    if (directory.empty()) {
        ReportInternalError();
        return false;
    }
    path = directory;
    return ResolveDirectoryPath(path);
}

bool CStdDiskObject::IsValidPathPart(const std::wstring& text)
{
    return text.find_first_of(L":*?") == std::wstring::npos;
}

bool CStdDiskObject::ResolveFilePath(std::wstring& path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    // A NUL would end the path early for the system: another path than asked.
    if (path.find(L'\0') != std::wstring::npos) {
        ReportInternalError();
        return false;
    }
    PathParts parts = SplitPath(path);
    if (parts.directory.size() > PathPartLimit || parts.name.size() > PathPartLimit ||
        parts.extension.size() > PathPartLimit || !IsValidPathPart(parts.directory) || !IsValidPathPart(parts.name) ||
        !IsValidPathPart(parts.extension)) {
        ReportInternalError();
        return false;
    }
    if (!parts.drive.empty() || IsNetworkPath(path))
        return true;

    std::wstring working;
    if (!ReadWorkingDirectory(working, WorkingDirectoryLimit)) {
        ReportInternalError();
        return false;
    }
    const std::wstring& directory = parts.directory;
    if (directory.size() > 2 && directory.compare(0, 3, L"..\\") == 0) {
        std::wstring position = working;
        size_t skipped = 0;
        while (directory.size() - skipped > 2 && directory.compare(skipped, 3, L"..\\") == 0) {
            position = ParentOf(position);
            skipped += 3;
        }
        path = Join(position, directory.substr(skipped) + parts.name + parts.extension);
    } else if (!directory.empty() && directory[0] == L'\\') {
        path = DriveOf(working) + path;
    } else {
        path = Join(working, path);
    }
    return true;
}

bool CStdDiskObject::ResolveDirectoryPath(std::wstring& path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.find(L'\0') != std::wstring::npos) {
        ReportInternalError();
        return false;
    }
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    if (path.size() < 2)
        return ResolveFilePath(path);
    return true;
}

std::wstring CStdDiskObject::GetFileNamePart(const std::wstring& filePath)
{
    std::wstring path = filePath;
    if (!ResolveFilePath(path))
        return std::wstring();
    size_t separator = path.rfind(L'\\');
    return separator == std::wstring::npos ? std::wstring() : path.substr(separator + 1);
}

std::wstring CStdDiskObject::GetDirectoryPart(const std::wstring& filePath)
{
    std::wstring path = filePath;
    if (!ResolveFilePath(path))
        return std::wstring();
    size_t separator = path.rfind(L'\\');
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

bool CStdDiskObject::FileExists(const std::wstring& filePath)
{
    std::wstring path;
    if (!BeginFileOperation(filePath, path))
        return false;
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        SetErrnoFromLastError();
        return false;
    }
    return true;
}

bool CStdDiskObject::DirectoryExists(const std::wstring& directory)
{
    std::wstring path;
    if (!BeginDirectoryOperation(directory, path))
        return false;
    return IsExistingDirectory(path);
}

bool CStdDiskObject::CreateDirectoryPath(const std::wstring& directory)
{
    std::wstring path;
    if (!BeginDirectoryOperation(directory, path))
        return false;
    // A plain relative path is created below the working directory, where
    // every other operation looks for it, not below the drive's root.
    bool rooted = (path.size() >= 2 && path[1] == L':') || (!path.empty() && path[0] == L'\\');
    if (!rooted && !ResolveFilePath(path))
        return false;

    PathParts parts = SplitPath(path);
    std::wstring root = parts.drive;
    std::wstring rest = parts.directory;
    if (rest.size() > 2 && rest.compare(0, 2, L"\\\\") == 0) {
        std::wstring left = rest.substr(2);
        size_t separator = left.find(L'\\');
        if (separator != std::wstring::npos) {
            root = L"\\\\" + left.substr(0, separator);
            rest = left.substr(separator);
            rest.pop_back();
        }
    }

    std::wstring level = root;
    size_t start = rest.find_first_not_of(L'\\');
    while (start != std::wstring::npos && start < rest.size()) {
        size_t end = rest.find(L'\\', start);
        std::wstring component = rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!component.empty()) {
            level += L'\\';
            level += component;
            ShowFeedback(level);
            // A level that exists already, or a share, cannot be created: the
            // final test decides.
            CreateDirectoryW(level.c_str(), nullptr);
        }
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }

    if (level.size() == 2 && level[1] == L':')
        level += L'\\';
    if (level.empty())
        return false;
    return IsExistingDirectory(level);
}

bool CStdDiskObject::CopyFileInto(const std::wstring& sourceFile, const std::wstring& targetDirectory)
{
    std::wstring source;
    if (!BeginFileOperation(sourceFile, source))
        return false;
    std::wstring target = targetDirectory;
    if (!ResolveDirectoryPath(target))
        return false;
    if (!FileExists(source))
        return false;
    if (!CreateDirectoryPath(target))
        return false;
    std::wstring name = GetFileNamePart(source);
    ShowFeedback(name);
    return CopyOneFile(source, target + name);
}

bool CStdDiskObject::CopyOneFile(const std::wstring& source, const std::wstring& target)
{
    // Copying a file onto itself would at best fail and at worst empty it;
    // the callers that delete the source afterwards would lose it.
    if (IsSameFile(source, target)) {
        ReportInternalError();
        return false;
    }
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        int number = SetErrnoFromLastError();
        ReportSystemError(number, source);
        return false;
    }
    return true;
}
