// launcher.cpp: the checks of an attempt's settings and the launch of the SSH
// client. A value that would not fit its buffer or has no 8-bit form is never
// cut or changed into another one; the launch is simply not made. The client
// inherits only its output pipe's write end and its traffic pipe's.
#include "launcher.h"

#include "child_process.h"
#include "cipher.h"
#include "command_line.h"
#include "password_pipe.h"
#include "programs.h"
#include "settings.h"
#include "traffic.h"

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

namespace {

constexpr size_t HostCapacity = 256;
constexpr size_t PasswordCapacity = 256;

// Starts the client of one launch with its output on a new pipe (with
// trafficWrite, when given, the only handles it inherits; its standard input
// is none); readEnd gets the pipe's read end. The record is empty, with
// GetLastError, when it could not start.
ProcessRecord StartClientWithOutputPipe(wchar_t (&line)[PathCapacity], UniqueHandle& readEnd, DWORD& firstStartError,
                                        HANDLE trafficWrite)
{
    // Only the write end goes to the child; the read end stays with the
    // monitor.
    UniqueHandle writeEnd;
    if (!MakeChildPipe(ChildEnd::Writes, readEnd, writeEnd))
        return ProcessRecord();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    std::vector<HANDLE> inherit{writeEnd.get()};
    std::wstring environment;
    if (trafficWrite) {
        // The traffic pipe's write end is named in the client's environment.
        inherit.push_back(trafficWrite);
        environment = EnvironmentWith(TrafficVariable, std::to_wstring(reinterpret_cast<uintptr_t>(trafficWrite)));
    }
    // The write end closes here once the client runs, so the monitor's read
    // ends when the client (and whatever inherited its output) has ended.
    return StartDetached(line, startup, inherit, &firstStartError, environment);
}

} // namespace

LaunchRequest::~LaunchRequest()
{
    if (!passwordLine.empty())
        SecureZeroMemory(&passwordLine[0], passwordLine.size());
}

LaunchResult MakeLaunchRequest(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* serverEntry, int port,
                               LaunchRequest& request)
{
    std::wstring host;
    bool hasHost = ServerEntryHost(serverEntry, host);
    bool hostFits = hasHost && host.size() < HostCapacity;
    if (hostFits)
        request.host = host;
    request.user = user;
    request.port = port;

    // An empty stored text is no password at all: the login is by key.
    request.hasPassword = storedPassword[0] != L'\0';
    wchar_t password[PasswordCapacity] = L"";
    PasswordResult decrypted =
        request.hasPassword ? DecryptPassword(storedPassword, password, PasswordCapacity) : PasswordResult::Ok;
    std::string line;
    line.reserve(PasswordCapacity); // never moved while it holds the password
    bool latin1 = decrypted == PasswordResult::Ok && WideToLatin1(password, line);
    SecureZeroMemory(password, sizeof password);
    std::string scratch;
    LaunchResult result = LaunchResult::Started;
    if (decrypted != PasswordResult::Ok)
        result = decrypted == PasswordResult::DoesNotFit ? LaunchResult::DoesNotFit : LaunchResult::NoPassword;
    else if (!hasHost)
        result = LaunchResult::NoHost;
    else if (!hostFits)
        result = LaunchResult::DoesNotFit;
    else if (host[0] == L'-')
        result = LaunchResult::NoHost; // the client would take it for an option
    else if (wcsnlen(user, UserCapacity) >= static_cast<size_t>(UserCapacity))
        result = LaunchResult::DoesNotFit;
    else if (!latin1 || !WideToLatin1(host.c_str(), scratch) || !WideToLatin1(user, scratch))
        result = LaunchResult::NotLatin1;
    else if (line.find_first_of("\r\n\x1a") != std::string::npos)
        result = LaunchResult::NotOneLine;
    if (result == LaunchResult::Started && request.hasPassword) {
        request.passwordLine.reserve(line.size() + 1);
        request.passwordLine = line;
        request.passwordLine += '\n';
    }
    if (!line.empty())
        SecureZeroMemory(&line[0], line.size());
    return result;
}

LaunchResult AddKeyLogin(const KeyLogin& login, LaunchRequest& request, DWORD& keyFileError, int& badPins)
{
    keyFileError = 0;
    badPins = 0;
    request.useAgent = login.useAgent;
    if (!login.keyFile.empty()) {
        // Opened as plinkex will open it; what the file holds is for
        // plinkex (PuTTY's own code) to judge.
        UniqueFileHandle file(CreateFileW(login.keyFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            keyFileError = GetLastError();
            return keyFileError == ERROR_FILE_NOT_FOUND || keyFileError == ERROR_PATH_NOT_FOUND
                       ? LaunchResult::KeyFileMissing
                       : LaunchResult::KeyFileUnreadable;
        }
        if (GetFileType(file.get()) != FILE_TYPE_DISK) {
            keyFileError = ERROR_INVALID_FUNCTION;
            return LaunchResult::KeyFileUnreadable;
        }
        if (!WideToUtf8(login.keyFile, request.keyFile)) {
            keyFileError = ERROR_NO_UNICODE_TRANSLATION;
            return LaunchResult::KeyFileUnreadable;
        }
    }
    if (login.passphrase)
        request.passphrase = *login.passphrase;
    for (const std::wstring& pin : login.pins) {
        HostKeyDigest digest{};
        if (!ParseFingerprint(pin, digest)) {
            // A digest of zeros: no key has it, so nothing gets through.
            digest.fill(0);
            ++badPins;
        }
        std::wstring text = FingerprintText(digest);
        request.pins.emplace_back(text.begin(), text.end());
    }
    if (login.acceptedKey) {
        std::wstring text = FingerprintText(*login.acceptedKey);
        request.acceptedKey.assign(text.begin(), text.end());
    }
    return LaunchResult::Started;
}

namespace {

// One record of the frame: its letter, its length, ':', its bytes, '\n'.
void AddRecord(SecretString& frame, char letter, const char* data, size_t length)
{
    frame += letter;
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%zu:", length);
    frame.append(digits, static_cast<size_t>(n));
    frame.append(data, length);
    frame += '\n';
}

} // namespace

SecretString HandoverBytes(const LaunchRequest& request)
{
    SecretString bytes;
    bool lineAlone = request.hasPassword && request.keyFile.empty() && request.useAgent && request.pins.empty() &&
                     request.acceptedKey.empty();
    if (lineAlone) {
        bytes.assign(request.passwordLine.data(), request.passwordLine.size());
        return bytes;
    }
    bytes.reserve(256 + request.passwordLine.size() + request.keyFile.size() + request.passphrase.size() +
                  request.pins.size() * 64);
    bytes += '\x1a';
    bytes += "plinkex-handover-1\n";
    if (request.hasPassword) // the line without its line end
        AddRecord(bytes, 'p', request.passwordLine.data(), request.passwordLine.size() - 1);
    if (!request.keyFile.empty())
        AddRecord(bytes, 'k', request.keyFile.data(), request.keyFile.size());
    if (!request.passphrase.empty())
        AddRecord(bytes, 's', request.passphrase.data(), request.passphrase.size());
    if (!request.useAgent)
        AddRecord(bytes, 'g', "0", 1);
    for (const std::string& pin : request.pins)
        AddRecord(bytes, 'h', pin.data(), pin.size());
    if (!request.acceptedKey.empty())
        AddRecord(bytes, 'a', request.acceptedKey.data(), request.acceptedKey.size());
    AddRecord(bytes, '.', "", 0);
    return bytes;
}

TunnelPrograms::TunnelPrograms(TunnelReports reports, WPARAM launchBase)
    : m_reports(reports)
    , m_launchNumber(launchBase)
{
}

TunnelPrograms::~TunnelPrograms() = default;

void TunnelPrograms::ReplaceTunnelRecord(ProcessRecord latest, UniqueHandle monitor)
{
    // The new record goes in and its id is published before the replaced
    // handles are closed (when the old values go out of scope here).
    ProcessRecord replaced = std::move(m_tunnelProcess);
    UniqueHandle replacedMonitor = std::move(m_monitor);
    m_tunnelProcess = std::move(latest);
    m_monitor = std::move(monitor);
    m_tunnelProcessId->store(m_tunnelProcess.processId);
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
    m_hostKeys.reset();
    ++m_launchNumber;
    m_launchError = 0;
    m_firstStartError = 0;
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(commandLine, line)) {
        LaunchFailed(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    UniqueHandle readEnd;
    DWORD firstStartError = 0;
    ProcessRecord client = StartClientWithOutputPipe(line, readEnd, firstStartError, trafficWrite.get());
    if (!client) {
        LaunchFailed(GetLastError());
        return false;
    }
    m_firstStartError = firstStartError;
    // The client holds the only write end of its traffic pipe now, so the
    // meter's read ends when the client does.
    trafficWrite.reset();
    if (trafficRead)
        m_traffic = TrafficMeter::Start(std::move(trafficRead));
    m_handover.reset();
    if (handover)
        m_handover = StartPasswordHandover(std::move(handover), client.process.get(), client.processId);

    // Without a monitor the client runs unheard and the attempt times out.
    m_hostKeys = std::make_shared<HostKeyReports>();
    UniqueHandle monitor =
        StartTunnelMonitor(std::move(readEnd), client.process.get(), m_reports, m_launchNumber, m_hostKeys);
    if (!monitor)
        m_launchError = GetLastError();
    bool monitored = static_cast<bool>(monitor);
    ReplaceTunnelRecord(std::move(client), std::move(monitor));
    return monitored;
}

LaunchResult TunnelPrograms::StartTunnelPrograms(const LaunchRequest& request)
{
    std::wstring proxyLine;
    if (!ProxyCommandLine(proxyLine))
        return LaunchResult::DoesNotFit;
    LaunchResult client = StartTunnelClient(request);
    if (client == LaunchResult::DoesNotFit)
        return client;
    m_proxy.LaunchOnce(proxyLine.c_str());
    return client;
}

LaunchResult TunnelPrograms::StartTunnelClient(const LaunchRequest& request)
{
    // The password (or the frame with the key login) goes to the client
    // through a pipe of this launch; only the pipe's name is on the command
    // line.
    auto handover = std::make_unique<PasswordHandover>();
    handover->line = HandoverBytes(request);
    std::wstring pipeName;
    bool piped = OpenPasswordPipe(*handover, pipeName);
    DWORD pipeError = piped ? 0 : GetLastError();

    std::wstring tunnelLine;
    if (!TunnelCommandLine(request.host, request.port, request.user, pipeName, request.compression, tunnelLine,
                           request.socksPort))
        return LaunchResult::DoesNotFit;

    // The pipe through which the client reports its byte counts (without it
    // the client runs and reports nothing).
    UniqueHandle trafficRead;
    UniqueHandle trafficWrite;
    MakeChildPipe(ChildEnd::Writes, trafficRead, trafficWrite);
    bool tunnel = false;
    if (piped) {
        tunnel = LaunchTunnel(tunnelLine.c_str(), std::move(handover), std::move(trafficRead), std::move(trafficWrite));
    } else {
        ++m_launchNumber; // no pipe: no client
        LaunchFailed(pipeError);
    }
    return tunnel ? LaunchResult::Started : LaunchResult::ClientNotStarted;
}

LaunchResult TunnelPrograms::StartTunnelPrograms(const wchar_t* user, const wchar_t* storedPassword,
                                                 const wchar_t* serverEntry, int port)
{
    LaunchRequest request;
    LaunchResult checked = MakeLaunchRequest(user, storedPassword, serverEntry, port, request);
    return checked == LaunchResult::Started ? StartTunnelPrograms(request) : checked;
}

bool TunnelPrograms::EndLatestTunnel()
{
    return m_tunnelProcess && TerminateProcess(m_tunnelProcess.process.get(), 0);
}

bool TunnelPrograms::LatestTunnelRunning() const
{
    return m_tunnelProcess && WaitForSingleObject(m_tunnelProcess.process.get(), 0) == WAIT_TIMEOUT;
}
