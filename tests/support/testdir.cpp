// testdir.cpp: see testdir.h.
#include "testdir.h"

#include <atomic>
#include <stdexcept>

// Gives tests scratch folders, whole-file reads and writes, and a way to hold a file locked.
// TempDir makes a uniquely named folder, and its destructor passes it to RemoveTree, which works
// from the leaves up. WriteBytes and AppendBytes share PutBytes and differ only in access, sharing
// and disposition. TempDir throws when it gets no folder, while the file helpers report failure
// through their return value.
TempDir::TempDir()
{
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, base);
    if (n == 0 || n >= MAX_PATH)
        throw std::runtime_error("no temp path");
    for (;;) {
        m_path = std::wstring(base) + L"pelmar-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(counter++);
        if (CreateDirectoryW(m_path.c_str(), nullptr))
            break;
        // Only a name collision is retried, with the next counter value; other errors would repeat
        // forever.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create temp dir");
    }
}

TempDir::~TempDir()
{
    RemoveTree(m_path);
}

void RemoveTree(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // A directory link is not entered, since recursing through it would delete the target's
    // contents.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name != L"." && name != L"..")
                    RemoveTree(path + L"\\" + name);
            } while (FindNextFileW(find, &data));
            // Closed before the removal below, because an open search handle can keep the folder
            // in place.
            FindClose(find);
        }
        // A read-only attribute would make the removal fail.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        RemoveDirectoryW(path.c_str());
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(path.c_str());
    } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

namespace {

bool PutBytes(const std::wstring& path, const std::string& bytes, DWORD access, DWORD share, DWORD disposition)
{
    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

} // namespace

bool WriteBytes(const std::wstring& path, const std::string& bytes)
{
    return PutBytes(path, bytes, GENERIC_WRITE, 0, CREATE_ALWAYS);
}

bool AppendBytes(const std::wstring& path, const std::string& bytes)
{
    // Append access without general write access puts each write at the current end of file, so
    // concurrent appenders do not overwrite each other.
    return PutBytes(path, bytes, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
}

// A file that cannot be opened and an empty file both give an empty string.
std::string ReadBytes(const std::wstring& path)
{
    std::string bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[4096];
    DWORD got = 0;
    // End of file is a successful read of 0 bytes: 5000 bytes arrive as 4096, 904, then 0.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

std::wstring ProgramDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring result(path, n);
    size_t slash = result.find_last_of(L"\\/");
    return slash == std::wstring::npos ? result : result.substr(0, slash);
}

HeldFile::HeldFile(const std::wstring& path, DWORD ms)
    : m_file(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    , m_opened(static_cast<bool>(m_file))
{
    if (m_opened && ms != INFINITE)
        m_release = std::thread([this, ms] {
            Sleep(ms);
            m_file.reset();
        });
}

HeldFile::~HeldFile()
{
    // The thread uses m_file, so it must finish before the members go; destroying a joinable
    // std::thread would also terminate the program.
    if (m_release.joinable())
        m_release.join();
}
