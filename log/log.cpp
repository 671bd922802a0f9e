// log.cpp: the appending, the size limit and the turning of another program's
// output into lines. One SRW lock serialises every write and rotation of this
// process; only one Pelmar runs at a time, so no other writer exists.
#include "log.h"

#include "handles.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

SRWLOCK LogLock = SRWLOCK_INIT;

constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t ByteOrderMarkSize = 3;

class LockedLog {
public:
    LockedLog() { AcquireSRWLockExclusive(&LogLock); }
    ~LockedLog() { ReleaseSRWLockExclusive(&LogLock); }
    LockedLog(const LockedLog&) = delete;
    LockedLog& operator=(const LockedLog&) = delete;
};

// The text as it goes in the file: control characters as spaces, cut to
// LogLineMaxChars with a mark, UTF-8.
std::string LineBytes(const wchar_t* text)
{
    std::wstring clean;
    for (const wchar_t* p = text; *p; ++p) {
        if (clean.size() >= LogLineMaxChars) {
            clean += L'\x2026';
            break;
        }
        wchar_t c = *p;
        // A lone half of a surrogate pair cannot be written as UTF-8.
        bool high = c >= 0xD800 && c <= 0xDBFF;
        bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            clean += c;
            clean += *++p;
            continue;
        }
        if (high || low)
            c = 0xFFFD;
        else if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029 || c == 0x85)
            c = L' ';
        clean += c;
    }
    std::string out;
    if (clean.empty())
        return out;
    int size =
        WideCharToMultiByte(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return out;
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::string Timestamp()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds);
    return stamp;
}

// The size of the file, 0 when it does not exist.
bool FileSize(const wchar_t* path, unsigned long long& size)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        size = 0;
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// Moves the log aside as the older file. A reader that holds the log open
// without sharing deletion (an editor) blocks the move: then the log is
// copied aside and emptied in place instead.
bool RotateLog(const wchar_t* path)
{
    wchar_t older[PathCapacity];
    if (!JoinPath(DataDirectory, OlderLogFileName, older))
        return false;
    if (MoveFileExW(path, older, MOVEFILE_REPLACE_EXISTING))
        return true;
    if (!CopyFileW(path, older, FALSE))
        return false;
    UniqueFileHandle file(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(file);
}

bool AppendLocked(const std::string& line)
{
    wchar_t path[PathCapacity];
    if (!LogFilePath(path))
        return false;
    unsigned long long size = 0;
    if (!FileSize(path, size))
        return false;
    if (size > 0 && size + line.size() > LogSizeLimit) {
        if (!RotateLog(path))
            return false;
        size = 0;
    }
    UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    // The size may have changed since it was read (the user emptied the
    // file); the mark belongs only at the start of an empty file.
    LARGE_INTEGER now{};
    if (GetFileSizeEx(file.get(), &now))
        size = static_cast<unsigned long long>(now.QuadPart);
    std::string bytes = size == 0 ? std::string(ByteOrderMark, ByteOrderMarkSize) + line : line;
    if (size + bytes.size() > LogSizeLimit)
        return false; // a single line larger than the whole log
    DWORD written = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::wstring WideFromOutput(const char* bytes, size_t length)
{
    std::wstring out;
    if (length == 0)
        return out;
    int count = static_cast<int>(length);
    UINT codePage = CP_UTF8;
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, count, nullptr, 0);
    if (size <= 0) {
        codePage = CP_ACP;
        size = MultiByteToWideChar(CP_ACP, 0, bytes, count, nullptr, 0);
    }
    if (size <= 0)
        return out;
    out.resize(static_cast<size_t>(size));
    MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, bytes, count, &out[0], size);
    return out;
}

// Where a piece of output can be cut without splitting a UTF-8 character:
// before a lead byte whose sequence the piece does not complete, else at its
// end. Text that is not UTF-8 is cut at most three bytes early.
size_t CharacterBoundary(const std::string& bytes)
{
    size_t end = bytes.size();
    size_t at = end;
    while (at > 0 && end - at < 3 && (static_cast<unsigned char>(bytes[at - 1]) & 0xC0) == 0x80)
        --at;
    if (at == 0)
        return end;
    unsigned char lead = static_cast<unsigned char>(bytes[at - 1]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    bool incomplete = length > end - (at - 1);
    return incomplete && at > 1 ? at - 1 : end;
}

} // namespace

bool LogFilePath(wchar_t (&path)[PathCapacity])
{
    return JoinPath(DataDirectory, LogFileName, path);
}

bool LogText(const wchar_t* text)
{
    std::string line = Timestamp() + LineBytes(text) + "\r\n";
    LockedLog lock;
    return AppendLocked(line);
}

bool LogFormat(unsigned int formatId, ...)
{
    wchar_t format[256];
    if (LoadStringW(AppInstance, formatId, format, 256) <= 0)
        return false;
    wchar_t text[LogLineMaxChars + 2] = L"";
    va_list arguments;
    va_start(arguments, formatId);
    int length = vswprintf(text, LogLineMaxChars + 2, format, arguments);
    va_end(arguments);
    if (length < 0) {
        // Longer than a line may be: what fitted, marked as cut.
        text[LogLineMaxChars] = L'\x2026';
        text[LogLineMaxChars + 1] = L'\0';
    }
    return LogText(text);
}

bool EnsureLogFile()
{
    wchar_t path[PathCapacity];
    if (!LogFilePath(path))
        return false;
    LockedLog lock;
    UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size))
        return false;
    if (size.QuadPart != 0)
        return true;
    DWORD written = 0;
    return WriteFile(file.get(), ByteOrderMark, ByteOrderMarkSize, &written, nullptr) && written == ByteOrderMarkSize;
}

// An unfinished line of another program's output is written once it holds as
// many bytes as fit in a log line after the prefix (up to its last whole
// character), so a stream without line ends cannot grow without bound and none
// of it is cut away.
LogLineCollector::LogLineCollector(const wchar_t* prefix)
    : m_prefix(prefix)
    , m_pendingMax(m_prefix.size() + 1 < LogLineMaxChars ? LogLineMaxChars - m_prefix.size() : 1)
{
}

LogLineCollector::~LogLineCollector() = default;

void LogLineCollector::Add(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char c = bytes[i];
        if (c == '\n' || c == '\r' || c == '\0') {
            WriteLine(m_pending.data(), m_pending.size());
            m_pending.clear();
            continue;
        }
        m_pending += c;
        if (m_pending.size() >= m_pendingMax) {
            size_t cut = CharacterBoundary(m_pending);
            WriteLine(m_pending.data(), cut);
            m_pending.erase(0, cut);
        }
    }
}

void LogLineCollector::Flush()
{
    WriteLine(m_pending.data(), m_pending.size());
    m_pending.clear();
}

void LogLineCollector::WriteLine(const char* bytes, size_t length)
{
    std::wstring text = WideFromOutput(bytes, length);
    if (text.find_first_not_of(L" \t") == std::wstring::npos)
        return;
    LogText((m_prefix + text).c_str());
}
