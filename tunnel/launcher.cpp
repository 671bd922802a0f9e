// launcher.cpp: the SSH client's and the HTTP proxy's launches and the output
// monitor. Command lines are built as whole checked texts before anything
// starts: a value that would not fit its buffer or has no 8-bit form is never
// cut or changed into another one; the launch is simply not made.
//
// Each monitor owns the read end of its launch's pipe and closes it when it
// ends, so a closed handle value can never be reused under a running monitor
// and no monitor ever reads a later launch's output. The launcher closes its
// copy of the write end as soon as the client runs, so the monitor's read fails
// (end of file) once the client has ended, and the monitor ends too.
#include "launcher.h"

#include "cipher.h"
#include "settings.h"

#include <cwchar>
#include <string>

PROCESS_INFORMATION TunnelProcess;
PROCESS_INFORMATION ProxyProcess;
std::atomic<DWORD> TunnelProcessId{0};
HANDLE MonitorThread;
std::atomic<int32_t> ProxyLaunched{0};

namespace {

constexpr size_t ReadSize = 1999; // one read of the client's output
constexpr size_t ArgumentTextMax = PathCapacity - 1;
constexpr size_t CommandLineMax = PathCapacity - 1;
constexpr size_t HostCapacity = 256;
constexpr size_t PasswordCapacity = 256;

void CloseIfOpen(HANDLE handle)
{
    if (handle)
        CloseHandle(handle);
}

// Puts the new launch's record in place, publishes its process id, and only
// then closes the handles of the launch it replaces.
void ReplaceTunnelRecord(const PROCESS_INFORMATION& latest, HANDLE monitor)
{
    PROCESS_INFORMATION replaced = TunnelProcess;
    HANDLE replacedMonitor = MonitorThread;
    TunnelProcess = latest;
    MonitorThread = monitor;
    TunnelProcessId.store(latest.dwProcessId);
    CloseIfOpen(replaced.hProcess);
    CloseIfOpen(replaced.hThread);
    CloseIfOpen(replacedMonitor);
}

// ConnectionState for one chunk, or -1 when it holds none of the key words.
int32_t ClassifyChunk(const char* chunk)
{
    if (strstr(chunk, "granted"))
        return Connected;
    if (strstr(chunk, "denied"))
        return AccessDenied;
    if (strstr(chunk, "out"))
        return TimedOut;
    if (strstr(chunk, "refused"))
        return Refused;
    return -1;
}

bool IsLatin1(const wchar_t* text)
{
    for (; *text; ++text)
        if (static_cast<unsigned>(*text) > 0xFF)
            return false;
    return true;
}

// One argument by the Windows command-line rules: in double quotes, an inner
// quote escaped by a backslash, and backslashes doubled where they precede a
// quote (an inner one or the closing one).
std::wstring QuoteArgument(const wchar_t* value)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t* p = value; *p; ++p) {
        if (*p == L'\\') {
            ++backslashes;
            continue;
        }
        if (*p == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(backslashes, L'\\');
            out += *p;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// Copies text into a command-line buffer; false when it does not fit.
bool CopyCommandLine(const wchar_t* text, wchar_t (&buffer)[PathCapacity])
{
    size_t length = wcsnlen(text, PathCapacity);
    if (length > CommandLineMax)
        return false;
    wmemcpy(buffer, text, length);
    buffer[length] = L'\0';
    return true;
}

void Wipe(std::wstring& text)
{
    if (!text.empty())
        SecureZeroMemory(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}

} // namespace

DWORD WINAPI TunnelMonitorThread(LPVOID launch)
{
    HANDLE pipe = static_cast<HANDLE>(launch);
    char chunk[ReadSize + 1];
    for (;;) {
        DWORD got = 0;
        // A failing read is the end of the client's output (or a broken
        // pipe): either way nothing more will come, so the monitor ends.
        if (!ReadFile(pipe, chunk, ReadSize, &got, nullptr))
            break;
        if (got == 0)
            continue;
        chunk[got] = '\0';
        int32_t state = ClassifyChunk(chunk);
        if (state >= 0)
            ConnectionState.store(state);
    }
    CloseHandle(pipe);
    return 0;
}

int LaunchTunnel(const wchar_t* commandLine)
{
    static const PROCESS_INFORMATION none{};
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(commandLine, line)) {
        ReplaceTunnelRecord(none, nullptr);
        return 2;
    }

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        ReplaceTunnelRecord(none, nullptr);
        return 2;
    }
    // Only the write end goes to the child; the read end stays with the
    // monitor, so no later child holds a copy of it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                                  &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        ReplaceTunnelRecord(none, nullptr);
        return 2;
    }

    HANDLE monitor = CreateThread(nullptr, 0, TunnelMonitorThread, readEnd, 0, nullptr);
    if (!monitor)
        CloseHandle(readEnd); // the client runs unheard; the attempt times out
    ReplaceTunnelRecord(process, monitor);
    return monitor ? 0 : 2;
}

int LaunchProxyOnce(const wchar_t* commandLine)
{
    if (ProxyLaunched.exchange(1) == 1)
        return 0;
    ProxyProcess = PROCESS_INFORMATION{};
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(commandLine, line))
        return 2;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &process))
        return 2;
    ProxyProcess = process;
    return 0;
}

TunnelLaunch StartTunnelPrograms(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* serverEntry,
                                 int port)
{
    wchar_t password[PasswordCapacity];
    PasswordResult decrypted = DecryptPassword(storedPassword, password, PasswordCapacity);
    if (decrypted != PasswordResult::Ok) {
        SecureZeroMemory(password, sizeof password);
        return decrypted == PasswordResult::DoesNotFit ? TunnelLaunch::DoesNotFit : TunnelLaunch::NoPassword;
    }

    TunnelLaunch problem = TunnelLaunch::Started;
    wchar_t host[HostCapacity];
    const wchar_t* first = wcschr(serverEntry, L';');
    if (!first || !wcschr(first + 1, L';'))
        problem = TunnelLaunch::NoHost;
    else if (!ServerEntryHost(serverEntry, host, HostCapacity))
        problem = TunnelLaunch::DoesNotFit;
    else if (host[0] == L'-')
        problem = TunnelLaunch::NoHost; // the client would take it for an option
    else if (wcsnlen(user, UserCapacity) >= static_cast<size_t>(UserCapacity))
        problem = TunnelLaunch::DoesNotFit;
    else if (!IsLatin1(host) || !IsLatin1(user) || !IsLatin1(password))
        problem = TunnelLaunch::NotLatin1;
    if (problem != TunnelLaunch::Started) {
        SecureZeroMemory(password, sizeof password);
        return problem;
    }

    std::wstring arguments = L" " + QuoteArgument(host) + L" -N -ssh -2 -P " + std::to_wstring(port) + L" -l " +
                             QuoteArgument(user) + L" -C -D 10060 -v -pw " + QuoteArgument(password);
    SecureZeroMemory(password, sizeof password);

    size_t directoryLength = wcsnlen(StartDirectory, PathCapacity);
    std::wstring directory(StartDirectory, directoryLength < PathCapacity ? directoryLength : 0);
    std::wstring tunnelLine = QuoteArgument((directory + L"\\plinkex.exe").c_str()) + arguments;
    std::wstring proxyLine = QuoteArgument((directory + L"\\polipo.exe").c_str()) + L" -c pconfig";
    bool fits = directoryLength < PathCapacity && arguments.size() <= ArgumentTextMax &&
                tunnelLine.size() <= CommandLineMax && proxyLine.size() <= CommandLineMax;
    Wipe(arguments);
    if (!fits) {
        Wipe(tunnelLine);
        return TunnelLaunch::DoesNotFit;
    }

    int tunnel = LaunchTunnel(tunnelLine.c_str());
    Wipe(tunnelLine);
    LaunchProxyOnce(proxyLine.c_str());
    return tunnel == 0 ? TunnelLaunch::Started : TunnelLaunch::ClientNotStarted;
}

BOOL EndLatestTunnel()
{
    return TunnelProcess.hProcess ? TerminateProcess(TunnelProcess.hProcess, 0) : FALSE;
}

BOOL EndProxy()
{
    return ProxyProcess.hProcess ? TerminateProcess(ProxyProcess.hProcess, 0) : FALSE;
}
