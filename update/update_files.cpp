// update_files.cpp: the updates' folder and files; see update_files.h.
#include "update_files.h"

#include "latin1.h"

#include <cwchar>

namespace {

// Builds the paths of the updated, previous and built-in tables and changes the files behind them
// through temporary names and renames. A download starts in NewDownloadFile under a .part name, is
// moved over the table in use by PutTableInUse, and is undone by FallBackToPrevious if the table
// does not load. No state is kept between calls; callers pass the folder that UpdatesFolder gave.
// A file opened here without FILE_SHARE_DELETE has to be closed before it can be renamed or
// deleted.
constexpr DWORD MoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

} // namespace

// The same word is the manifest's item name, the file's stem and the prefix of the state's keys,
// as in "cn-ranges.sha256", so changing it would lose track of files and state already on disk.
const char* TableItemName(TableKind kind)
{
    return kind == TableKind::Domestic ? "domestic-domains" : "cn-ranges";
}

const char* TableChannelName(TableKind kind)
{
    return kind == TableKind::Domestic ? "domestic" : "cn";
}

bool UpdatesFolder(std::wstring& folder)
{
    if (!DataDirectory[0])
        return false;
    folder = std::wstring(DataDirectory) + L"\\updates";
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
        // ERROR_ALREADY_EXISTS also comes back when a plain file has that name, so the attributes
        // decide.
        DWORD attributes = GetFileAttributesW(folder.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    return false;
}

std::wstring UpdatedTablePath(const std::wstring& folder, TableKind kind)
{
    return folder + L"\\" + WideOfUtf8(TableItemName(kind)) + L".dat";
}

std::wstring PreviousTablePath(const std::wstring& folder, TableKind kind)
{
    return UpdatedTablePath(folder, kind) + L".previous";
}

std::wstring BuiltInTablePath(TableKind kind)
{
    return std::wstring(StartDirectory) + L"\\" + WideOfUtf8(TableItemName(kind)) + L".dat";
}

bool FileExists(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PutTableInUse(const std::wstring& download, const std::wstring& inUse, const std::wstring& previous, DWORD& error)
{
    error = 0;
    if (FileExists(inUse)) {
        // A copy, so that a file in use is there at every moment.
        std::wstring copy = previous + L".tmp";
        // The copy is finished under .tmp first, so an older previous version is replaced only by
        // a complete one.
        if (!CopyFileW(inUse.c_str(), copy.c_str(), FALSE) || !MoveFileExW(copy.c_str(), previous.c_str(), MoveFlags)) {
            // Saved before DeleteFileW, which can overwrite the thread's last error.
            error = GetLastError();
            DeleteFileW(copy.c_str());
            return false;
        }
    } else {
        // Nothing updated in use yet: an older previous one is no fallback
        // for this download (the one beside the program is).
        DeleteFileW(previous.c_str());
    }
    if (!MoveFileExW(download.c_str(), inUse.c_str(), MoveFlags)) {
        error = GetLastError();
        return false;
    }
    return true;
}

bool FallBackToPrevious(const std::wstring& inUse, const std::wstring& previous)
{
    // The move uses up the previous version: after a second failure none is left, and the updated
    // file is deleted instead.
    if (FileExists(previous) && MoveFileExW(previous.c_str(), inUse.c_str(), MoveFlags))
        return true;
    DeleteFileW(inUse.c_str());
    return false;
}

HANDLE NewDownloadFile(const std::wstring& folder, const wchar_t* stem, std::wstring& path)
{
    // A name no earlier run used: a leftover of any name never blocks this.
    for (int tries = 0; tries < 16; ++tries) {
        wchar_t number[48];
        // For the stem cn-ranges, process 812 and tick 5000, the first try is
        // cn-ranges.812.5000.0.part; the try number tells apart names made within one tick.
        swprintf(number, 48, L".%lu.%llu.%d.part", GetCurrentProcessId(),
                 static_cast<unsigned long long>(GetTickCount64()), tries);
        path = folder + L"\\" + stem + number;
        // CREATE_NEW fails on an existing name instead of emptying that file.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        // Only a taken name is worth another number; denied access, say, would fail the same way
        // again.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    path.clear();
    return INVALID_HANDLE_VALUE;
}

int RemoveLeftoverDownloads(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*.part").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    int removed = 0;
    do {
        // In a do-while, continue goes on to the FindNextFileW condition, so a skipped directory
        // does not stall the loop.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        std::wstring path = folder + L"\\" + found.cFileName;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); // a read-only leftover goes too
        if (DeleteFileW(path.c_str()))
            ++removed;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return removed;
}

bool WriteFileWhole(const std::wstring& path, const std::string& bytes)
{
    std::wstring tmp = path + L".tmp";
    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // A short write counts as a failure, and the flush comes before the rename so that the
    // contents reach the disk before the final name does.
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    // Opened with no sharing, so the rename below would fail while the handle is open.
    CloseHandle(file);
    if (ok && MoveFileExW(tmp.c_str(), path.c_str(), MoveFlags))
        return true;
    DeleteFileW(tmp.c_str());
    return false;
}

bool ReadFileWhole(const std::wstring& path, size_t limit, std::string& bytes)
{
    // Sharing deletion lets another thread rename or delete the file during the read; this handle
    // keeps the old contents.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    bool ok = GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) <= limit;
    if (ok) {
        bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
        DWORD got = 0;
        ok = bytes.empty() ||
             (ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size());
    }
    CloseHandle(file);
    return ok;
}

std::string TableDateOf(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    char head[4096];
    DWORD got = 0;
    bool read = ReadFile(file, head, sizeof head, &got, nullptr);
    CloseHandle(file);
    if (!read)
        return {};
    std::string text(head, got);
    size_t end = text.find("\n\n");
    size_t at = text.find("\ndate ");
    // The date needs 6 + 10 characters before the empty line. In "table\ndate 2024-05-01\n\n", at
    // is 5 and end is 21, so 5 + 16 just fits; a date one character shorter gives end 20 and no
    // date. The newline searched for in front means the date cannot be the very first line.
    if (end == std::string::npos || at == std::string::npos || at > end || at + 16 > end)
        return {};
    std::string date = text.substr(at + 6, 10);
    for (size_t i = 0; i < date.size(); ++i)
        if (!((date[i] >= '0' && date[i] <= '9') || ((i == 4 || i == 7) && date[i] == '-')))
            return {};
    return date;
}
