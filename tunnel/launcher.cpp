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
//
// The password never travels on a command line: the client reads it with
// -pwfile from a named pipe made for that launch, with a random name and a
// DACL that lets only the current user in. A thread hands it over once, only
// to the launched client's process, then closes the pipe and wipes its copy.
// Children inherit only what they need: the client its output pipe's write
// end (an explicit handle list), the proxy nothing.
#include "launcher.h"
#include "traffic.h"

#include "cipher.h"
#include "log.h"
#include "process_utils.h"
#include "programs.h"
#include "settings.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

void Wipe(std::string& text)
{
    if (!text.empty())
        SecureZeroMemory(&text[0], text.size());
    text.clear();
}

} // namespace

// A password on its way to one client through a named pipe.
struct PasswordHandover {
    UniqueFileHandle pipe; // the server end, overlapped
    std::string line;      // the password's bytes and a line end
    UniqueHandle client;   // the launched client
    DWORD clientId = 0;
    ~PasswordHandover() { Wipe(line); }
};

namespace {

constexpr size_t ReadSize = 1999; // one read of the client's output
constexpr size_t ArgumentTextMax = PathCapacity - 1;
constexpr size_t CommandLineMax = PathCapacity - 1;
constexpr size_t HostCapacity = 256;
constexpr size_t PasswordCapacity = 256;
// How long the password pipe waits for its client to connect, and then to
// read and close its end.
constexpr DWORD PasswordHandoverMs = 60000;
// How long a monitor waits, after the client's output has ended, for the
// client's exit code.
constexpr DWORD ClientEndWaitMs = 1000;
// The pause before a failed start is tried again.
constexpr DWORD StartRetryMs = 250;

// What a monitor thread is handed: the read end of its launch's pipe and a
// handle of its client (which it owns), and where and under which number it
// reports.
struct MonitorStart {
    UniqueHandle pipe;
    UniqueHandle client;
    TunnelReports reports;
    WPARAM launchNumber;
};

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

// This process's environment with name=value in place of any variable of
// that name (compared without case, as Windows does), as a block for
// CreateProcessW: each entry ends with a zero, the block with one more.
std::wstring EnvironmentWith(const wchar_t* name, const std::wstring& value)
{
    std::wstring block;
    size_t nameLength = wcslen(name);
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
            bool same = _wcsnicmp(entry, name, nameLength) == 0 && entry[nameLength] == L'=';
            if (!same) {
                block += entry;
                block += L'\0';
            }
        }
        FreeEnvironmentStringsW(current);
    }
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
    block += L'\0';
    return block;
}

// One try of StartDetached.
ProcessRecord StartOnce(wchar_t (&commandLine)[PathCapacity], STARTUPINFOW& startup, std::vector<HANDLE>& inherit,
                        const std::wstring& environment)
{
    PROCESS_INFORMATION started{};
    void* block = environment.empty() ? nullptr : const_cast<wchar_t*>(environment.data());
    DWORD environmentFlag = environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT;
    if (inherit.empty()) {
        if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, DETACHED_PROCESS | environmentFlag, block,
                            nullptr, &startup, &started))
            return ProcessRecord();
        return ProcessRecord(started);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return ProcessRecord();
    bool started_ok = false;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW extended{};
        extended.StartupInfo = startup;
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = attributes;
        started_ok = CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE,
                                    DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT | environmentFlag, block, nullptr,
                                    &extended.StartupInfo, &started) != FALSE;
    }
    DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    return started_ok ? ProcessRecord(started) : ProcessRecord();
}

// Starts a program without a console. It inherits exactly the handles in
// inherit (none when empty); the record is empty when it could not be started,
// and GetLastError then tells why. A start that failed for a reason that may
// pass (a scanner holding the file a moment, a new process that died in its
// own start-up) is tried once more after a moment, and firstError (when
// given) gets why the first try failed; a missing file or one that is no
// program is not tried again.
ProcessRecord StartDetached(wchar_t (&commandLine)[PathCapacity], STARTUPINFOW& startup,
                            std::vector<HANDLE> inherit = {}, DWORD* firstError = nullptr,
                            const std::wstring& environment = std::wstring())
{
    ProcessRecord started = StartOnce(commandLine, startup, inherit, environment);
    if (started)
        return started;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT)
        return started;
    if (firstError)
        *firstError = error;
    Sleep(StartRetryMs);
    return StartOnce(commandLine, startup, inherit, environment);
}

// Waits for an overlapped operation on the pipe, at most until the client
// ends or the hand-over's time is up; cancels it when it did not complete.
bool AwaitPipe(PasswordHandover& handover, OVERLAPPED& pending, DWORD& transferred)
{
    HANDLE waits[] = {pending.hEvent, handover.client.get()};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, PasswordHandoverMs);
    if (woke != WAIT_OBJECT_0) {
        CancelIo(handover.pipe.get());
        GetOverlappedResult(handover.pipe.get(), &pending, &transferred, TRUE);
        return false;
    }
    return GetOverlappedResult(handover.pipe.get(), &pending, &transferred, FALSE) != FALSE;
}

// Hands the password to the first connection that comes from the launched
// client; any other connection is dropped unanswered. Then waits until the
// client has read it and closed its end, closes the pipe and wipes the copy.
DWORD WINAPI PasswordHandoverThread(LPVOID parameter)
{
    std::unique_ptr<PasswordHandover> handover(static_cast<PasswordHandover*>(parameter));
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE pipe = handover->pipe.get();
    bool served = false;
    while (event && !served) {
        OVERLAPPED pending{};
        pending.hEvent = event.get();
        DWORD transferred = 0;
        bool connected = ConnectNamedPipe(pipe, &pending) != FALSE;
        if (!connected) {
            DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED)
                connected = true;
            else if (error == ERROR_IO_PENDING)
                connected = AwaitPipe(*handover, pending, transferred);
        }
        if (!connected)
            break;
        ULONG peer = 0;
        if (!GetNamedPipeClientProcessId(pipe, &peer) || peer != handover->clientId) {
            DisconnectNamedPipe(pipe);
            continue;
        }
        ResetEvent(event.get());
        pending = OVERLAPPED{};
        pending.hEvent = event.get();
        bool wrote = WriteFile(pipe, handover->line.data(), static_cast<DWORD>(handover->line.size()), nullptr,
                               &pending) != FALSE;
        if (!wrote && GetLastError() == ERROR_IO_PENDING)
            wrote = AwaitPipe(*handover, pending, transferred);
        served = true;
        if (wrote) {
            // The client reads its line and closes its end: the read below
            // then fails, and only then is the pipe closed (closing it first
            // could drop what was written but not yet read).
            char ignored;
            ResetEvent(event.get());
            pending = OVERLAPPED{};
            pending.hEvent = event.get();
            if (ReadFile(pipe, &ignored, 1, nullptr, &pending) || GetLastError() == ERROR_IO_PENDING)
                AwaitPipe(*handover, pending, transferred);
        }
        DisconnectNamedPipe(pipe);
    }
    return 0; // the hand-over's end wipes the password
}

// A named pipe for one password hand-over: a random name, one instance that
// nobody else may have made first, only the current user allowed in, no
// remote clients. Empty handle when it could not be made.
UniqueFileHandle CreatePasswordPipe(std::wstring& name)
{
    unsigned char random[16];
    if (!RandomBytes(random, sizeof random))
        return UniqueFileHandle();
    static const wchar_t hex[] = L"0123456789abcdef";
    name = L"\\\\.\\pipe\\pelmar-";
    for (unsigned char b : random) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    SecureZeroMemory(random, sizeof random);

    std::vector<unsigned char> user;
    if (!CurrentUserSid(user))
        return UniqueFileHandle();
    PSID sid = user.data();
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<unsigned char> aclStorage(aclSize);
    auto* acl = reinterpret_cast<PACL>(aclStorage.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
        return UniqueFileHandle();
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return UniqueFileHandle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 512, 512, 0, &attributes));
}

} // namespace

bool ClassifyChunk(const char* chunk, TunnelSignal& signal)
{
    if (strstr(chunk, "granted"))
        signal = TunnelSignal::Granted;
    else if (strstr(chunk, "denied"))
        signal = TunnelSignal::Denied;
    else if (strstr(chunk, HostKeyChangedText))
        signal = TunnelSignal::HostKeyChanged;
    else if (strstr(chunk, "out"))
        signal = TunnelSignal::TimedOut;
    else if (strstr(chunk, "refused"))
        signal = TunnelSignal::Refused;
    else
        return false;
    return true;
}

DWORD WINAPI TunnelMonitorThread(LPVOID launch)
{
    std::unique_ptr<MonitorStart> start(static_cast<MonitorStart*>(launch));
    // The client's own lines go to the log as they come (plinkex has
    // already masked the password and the key words from outside).
    LogLineCollector lines(L"plinkex: ");
    char chunk[ReadSize + 1];
    for (;;) {
        DWORD got = 0;
        // A failing read is the end of the client's output (or a broken
        // pipe): either way nothing more will come, so the monitor ends.
        if (!ReadFile(start->pipe.get(), chunk, ReadSize, &got, nullptr))
            break;
        if (got == 0)
            continue;
        lines.Add(chunk, got);
        chunk[got] = '\0';
        TunnelSignal signal;
        if (ClassifyChunk(chunk, signal))
            PostMessageW(start->reports.window, start->reports.message, start->launchNumber,
                         static_cast<LPARAM>(signal));
    }
    lines.Flush();
    // The output ends as the client ends; its exit code follows at once.
    DWORD exitCode = STILL_ACTIVE;
    bool ended = start->client && WaitForSingleObject(start->client.get(), ClientEndWaitMs) == WAIT_OBJECT_0;
    if (!ended || !GetExitCodeProcess(start->client.get(), &exitCode))
        exitCode = STILL_ACTIVE;
    // Posted after every signal of this launch, so the window hears the
    // last word before the end.
    if (start->reports.endedMessage != 0)
        PostMessageW(start->reports.window, start->reports.endedMessage, start->launchNumber,
                     static_cast<LPARAM>(exitCode));
    return 0;
}

TunnelPrograms::TunnelPrograms(TunnelReports reports)
    : m_reports(reports)
{
}

TunnelPrograms::~TunnelPrograms() = default;

void TunnelPrograms::ReplaceTunnelRecord(ProcessRecord latest, UniqueHandle monitor)
{
    // The new record goes in and its id is published before the replaced
    // handles are closed (when the old values go out of scope here).
    ProcessRecord replaced = std::move(m_tunnel);
    UniqueHandle replacedMonitor = std::move(m_monitor);
    m_tunnel = std::move(latest);
    m_monitor = std::move(monitor);
    m_tunnelProcessId->store(m_tunnel.processId);
}

void TunnelPrograms::LaunchFailed(DWORD error)
{
    m_launchError = error;
    ReplaceTunnelRecord(ProcessRecord(), UniqueHandle());
}

bool TunnelPrograms::LaunchTunnel(const wchar_t* commandLine)
{
    return LaunchTunnel(commandLine, nullptr, UniqueHandle(), UniqueHandle());
}

bool TunnelPrograms::LaunchTunnel(const wchar_t* commandLine, std::unique_ptr<PasswordHandover> handover,
                                  UniqueHandle trafficRead, UniqueHandle trafficWrite)
{
    m_traffic.reset();
    ++m_launchNumber;
    m_launchError = 0;
    m_firstStartError = 0;
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(commandLine, line)) {
        LaunchFailed(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    UniqueHandle readEnd;
    UniqueHandle writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 0)) {
        LaunchFailed(GetLastError());
        return false;
    }
    // Only the write end goes to the child; the read end stays with the
    // monitor, so no later child holds a copy of it.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

    // Standard input is nobody's: the client never gets the tray's.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    DWORD firstStartError = 0;
    std::vector<HANDLE> inherit{writeEnd.get()};
    std::wstring environment;
    if (trafficWrite) {
        inherit.push_back(trafficWrite.get());
        environment =
            EnvironmentWith(TrafficVariable, std::to_wstring(reinterpret_cast<uintptr_t>(trafficWrite.get())));
    }
    ProcessRecord client = StartDetached(line, startup, inherit, &firstStartError, environment);
    if (!client) {
        LaunchFailed(GetLastError());
        return false;
    }
    m_firstStartError = firstStartError;
    writeEnd.reset();
    // The client holds the only write end of its traffic pipe now, so the
    // meter's read ends when the client does.
    trafficWrite.reset();
    if (trafficRead)
        m_traffic = TrafficMeter::Start(std::move(trafficRead));
    m_handover.reset();
    if (handover) {
        handover->clientId = client.processId;
        if (DuplicateHandle(GetCurrentProcess(), client.process.get(), GetCurrentProcess(), handover->client.put(),
                            SYNCHRONIZE, FALSE, 0)) {
            m_handover.reset(CreateThread(nullptr, 0, PasswordHandoverThread, handover.get(), 0, nullptr));
            if (m_handover)
                handover.release(); // the thread owns it now
        }
        // Without the thread the pipe closes here: the client finds no
        // password and its attempt fails.
        handover.reset();
    }

    UniqueHandle watched;
    DuplicateHandle(GetCurrentProcess(), client.process.get(), GetCurrentProcess(), watched.put(),
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
    auto start =
        std::make_unique<MonitorStart>(MonitorStart{std::move(readEnd), std::move(watched), m_reports, m_launchNumber});
    UniqueHandle monitor(CreateThread(nullptr, 0, TunnelMonitorThread, start.get(), 0, nullptr));
    if (monitor)
        start.release(); // the thread owns it now
    else
        m_launchError = GetLastError();
    // Without a monitor the client runs unheard and the attempt times out;
    // the pipe closes with `start`.
    bool monitored = static_cast<bool>(monitor);
    ReplaceTunnelRecord(std::move(client), std::move(monitor));
    return monitored;
}

bool TunnelPrograms::LaunchProxyOnce(const wchar_t* commandLine)
{
    if (std::exchange(m_proxyLaunched, true))
        return true;
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(commandLine, line))
        return false;
    m_proxyCommandLine = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    m_proxy = StartDetached(line, startup); // inherits nothing
    m_proxyStartedAt = GetTickCount64();
    return static_cast<bool>(m_proxy);
}

ProxyState TunnelPrograms::SuperviseProxy(DWORD settleMs, DWORD& settleLeftMs)
{
    settleLeftMs = 0;
    if (m_proxyCommandLine.empty())
        return ProxyState::NotRunning;
    if (!m_proxy || WaitForSingleObject(m_proxy.process.get(), 0) != WAIT_TIMEOUT) {
        wchar_t line[PathCapacity];
        if (!CopyCommandLine(m_proxyCommandLine.c_str(), line))
            return ProxyState::NotRunning;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        m_proxy = StartDetached(line, startup);
        m_proxyStartedAt = GetTickCount64();
    }
    return JudgeProxy(settleMs, settleLeftMs);
}

ProxyState TunnelPrograms::JudgeProxy(DWORD settleMs, DWORD& settleLeftMs)
{
    settleLeftMs = 0;
    if (!m_proxy)
        return ProxyState::NotRunning;
    if (WaitForSingleObject(m_proxy.process.get(), 0) == WAIT_TIMEOUT) {
        ULONGLONG age = GetTickCount64() - m_proxyStartedAt;
        if (age >= settleMs)
            return ProxyState::Running;
        settleLeftMs = static_cast<DWORD>(settleMs - age);
        return ProxyState::Settling;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_proxy.process.get(), &code);
    return code == static_cast<DWORD>(ProxyExitPortTaken) ? ProxyState::PortTaken : ProxyState::NotRunning;
}

ProxyState TunnelPrograms::SuperviseProxy(DWORD settleMs)
{
    DWORD left = 0;
    ProxyState state = SuperviseProxy(settleMs, left);
    if (state != ProxyState::Settling)
        return state;
    WaitForSingleObject(m_proxy.process.get(), left);
    return JudgeProxy(0, left);
}

LaunchResult TunnelPrograms::StartTunnelPrograms(const wchar_t* user, const wchar_t* storedPassword,
                                                 const wchar_t* serverEntry, int port)
{
    wchar_t password[PasswordCapacity];
    PasswordResult decrypted = DecryptPassword(storedPassword, password, PasswordCapacity);
    if (decrypted != PasswordResult::Ok) {
        SecureZeroMemory(password, sizeof password);
        return decrypted == PasswordResult::DoesNotFit ? LaunchResult::DoesNotFit : LaunchResult::NoPassword;
    }

    LaunchResult problem = LaunchResult::Started;
    wchar_t host[HostCapacity];
    const wchar_t* first = wcschr(serverEntry, L';');
    if (!first || !wcschr(first + 1, L';'))
        problem = LaunchResult::NoHost;
    else if (!ServerEntryHost(serverEntry, host, HostCapacity))
        problem = LaunchResult::DoesNotFit;
    else if (host[0] == L'-')
        problem = LaunchResult::NoHost; // the client would take it for an option
    else if (wcsnlen(user, UserCapacity) >= static_cast<size_t>(UserCapacity))
        problem = LaunchResult::DoesNotFit;
    else if (!IsLatin1(host) || !IsLatin1(user) || !IsLatin1(password))
        problem = LaunchResult::NotLatin1;
    else if (wcspbrk(password, L"\r\n\x1a"))
        problem = LaunchResult::NotOneLine;
    if (problem != LaunchResult::Started) {
        SecureZeroMemory(password, sizeof password);
        return problem;
    }

    // The password goes to the client as one line of 8-bit text through a
    // pipe of this launch; only the pipe's name is on the command line.
    auto handover = std::make_unique<PasswordHandover>();
    handover->line.reserve(wcslen(password) + 1);
    for (const wchar_t* p = password; *p; ++p)
        handover->line += static_cast<char>(static_cast<unsigned char>(*p));
    handover->line += '\n';
    SecureZeroMemory(password, sizeof password);
    std::wstring pipeName;
    handover->pipe = CreatePasswordPipe(pipeName);
    DWORD pipeError = handover->pipe ? 0 : GetLastError();

    std::wstring arguments = L" " + QuoteArgument(host) + L" -N -ssh -2 -P " + std::to_wstring(port) + L" -l " +
                             QuoteArgument(user) + L" -C -D " + std::to_wstring(SocksPort) + L" -v -pwfile " +
                             QuoteArgument(pipeName.c_str());
    // The client's byte counts come back through a pipe of their own, named
    // in its environment; without one the client runs and reports nothing.
    UniqueHandle trafficRead;
    UniqueHandle trafficWrite;
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    if (CreatePipe(trafficRead.put(), trafficWrite.put(), &inheritable, 0))
        SetHandleInformation(trafficRead.get(), HANDLE_FLAG_INHERIT, 0);
    else {
        trafficRead.reset();
        trafficWrite.reset();
    }

    size_t directoryLength = wcsnlen(StartDirectory, PathCapacity);
    std::wstring directory(StartDirectory, directoryLength < PathCapacity ? directoryLength : 0);
    std::wstring tunnelLine = QuoteArgument((directory + L"\\" + TunnelProgramName).c_str()) + arguments;
    std::wstring proxyLine = QuoteArgument((directory + L"\\" + ProxyProgramName).c_str()) + L" -c " + ProxyConfigName;
    bool fits = directoryLength < PathCapacity && arguments.size() <= ArgumentTextMax &&
                tunnelLine.size() <= CommandLineMax && proxyLine.size() <= CommandLineMax;
    if (!fits)
        return LaunchResult::DoesNotFit;

    bool tunnel = false;
    if (handover->pipe)
        tunnel = LaunchTunnel(tunnelLine.c_str(), std::move(handover), std::move(trafficRead), std::move(trafficWrite));
    else {
        ++m_launchNumber; // no pipe: no client
        LaunchFailed(pipeError);
    }
    handover.reset();
    LaunchProxyOnce(proxyLine.c_str());
    return tunnel ? LaunchResult::Started : LaunchResult::ClientNotStarted;
}

bool TunnelPrograms::EndLatestTunnel()
{
    return m_tunnel && TerminateProcess(m_tunnel.process.get(), 0);
}

bool TunnelPrograms::EndProxy()
{
    return m_proxy && TerminateProcess(m_proxy.process.get(), 0);
}

bool TunnelPrograms::LatestTunnelRunning() const
{
    return m_tunnel && WaitForSingleObject(m_tunnel.process.get(), 0) == WAIT_TIMEOUT;
}
