// launcher.cpp: the checks of an attempt's settings and the launches of the
// SSH client and the HTTP proxy. A value that would not fit its buffer or has
// no 8-bit form is never cut or changed into another one; the launch is simply
// not made. Children inherit only what they need: the client its output
// pipe's write end and its traffic pipe's, the proxy its channel's read end
// and its traffic pipe's write end.
#include "launcher.h"

#include "child_process.h"
#include "cipher.h"
#include "command_line.h"
#include "password_pipe.h"
#include "programs.h"
#include "settings.h"
#include "traffic.h"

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
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    UniqueHandle writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 0))
        return ProcessRecord();
    // Only the write end goes to the child; the read end stays with the
    // monitor, so no later child holds a copy of it.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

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

// The pipe through which a client reports its byte counts; both ends empty
// when it could not be made (the client then runs and reports nothing).
void MakeTrafficPipe(UniqueHandle& readEnd, UniqueHandle& writeEnd)
{
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    if (CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 0)) {
        SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
        return;
    }
    readEnd.reset();
    writeEnd.reset();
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

    wchar_t password[PasswordCapacity];
    PasswordResult decrypted = DecryptPassword(storedPassword, password, PasswordCapacity);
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
    if (result == LaunchResult::Started) {
        request.passwordLine.reserve(line.size() + 1);
        request.passwordLine = line;
        request.passwordLine += '\n';
    }
    if (!line.empty())
        SecureZeroMemory(&line[0], line.size());
    return result;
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
    UniqueHandle monitor = StartTunnelMonitor(std::move(readEnd), client.process.get(), m_reports, m_launchNumber);
    if (!monitor)
        m_launchError = GetLastError();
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
    StartProxy();
    return static_cast<bool>(m_proxyProcess);
}

void TunnelPrograms::StartProxy()
{
    // The proxy's channel: a pipe whose read end only the proxy inherits
    // (named with -p) and whose write end only this object holds.
    UniqueHandle readEnd;
    m_proxyChannel.reset();
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    // The mode of the settings from the start, so that no request waits for
    // the channel's first line.
    std::wstring commandLine = m_proxyCommandLine;
    std::wstring withMode = commandLine + L" -m " + ProxyModeKeyText(ReadProxyMode());
    if (withMode.size() <= CommandLineMax)
        commandLine = withMode;
    std::vector<HANDLE> inherit;
    // Room for many lines, so that a write never waits for the proxy.
    if (CreatePipe(readEnd.put(), m_proxyChannel.put(), &inheritable, 64 * 1024)) {
        SetHandleInformation(m_proxyChannel.get(), HANDLE_FLAG_INHERIT, 0);
        std::wstring withChannel = commandLine + L" -p " + std::to_wstring(reinterpret_cast<uintptr_t>(readEnd.get()));
        if (withChannel.size() <= CommandLineMax) {
            commandLine = withChannel;
            inherit.push_back(readEnd.get());
        }
    }
    if (inherit.empty())
        m_proxyChannel.reset(); // no channel: the proxy runs with its defaults
    // The pipe of the proxy's direct traffic (-t): the write end only the
    // proxy inherits, the read end only a meter of this object holds.
    UniqueHandle trafficRead;
    UniqueHandle trafficWrite;
    MakeTrafficPipe(trafficRead, trafficWrite);
    if (trafficWrite) {
        std::wstring withTraffic =
            commandLine + L" -t " + std::to_wstring(reinterpret_cast<uintptr_t>(trafficWrite.get()));
        if (withTraffic.size() <= CommandLineMax) {
            commandLine = withTraffic;
            inherit.push_back(trafficWrite.get());
        } else {
            trafficRead.reset();
            trafficWrite.reset();
        }
    }
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(commandLine.c_str(), line)) {
        m_proxyProcess = ProcessRecord();
        return;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    m_proxyProcess = StartDetached(line, startup, inherit);
    m_proxyStartedAt = GetTickCount64();
    readEnd.reset();
    // The proxy holds the only write end now, so the meter's read ends
    // with the proxy.
    trafficWrite.reset();
    // The counts of a proxy that has ended stay in the sum; the new one's
    // start from 0.
    if (m_proxyTraffic) {
        TrafficSnapshot ended = m_proxyTraffic->Snapshot();
        m_proxyTrafficBefore.up += ended.up;
        m_proxyTrafficBefore.down += ended.down;
        m_proxyTrafficBefore.reported = m_proxyTrafficBefore.reported || ended.reported;
    }
    m_proxyTraffic.reset();
    if (!m_proxyProcess) {
        m_proxyChannel.reset();
        return;
    }
    if (trafficRead)
        m_proxyTraffic = TrafficMeter::Start(std::move(trafficRead));
    // The rules file's path travels on the channel (UTF-8), not on the
    // command line, whose length it could exceed.
    wchar_t rules[PathCapacity];
    if (RulesFilePath(rules)) {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, rules, -1, nullptr, 0, nullptr, nullptr);
        if (bytes > 1) {
            std::string message = "rules ";
            size_t at = message.size();
            message.resize(at + static_cast<size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, rules, -1, &message[at], bytes, nullptr, nullptr);
            message.resize(message.size() - 1); // the terminator
            SendProxyLine(message.c_str());
        }
    }
    if (m_lanShared)
        SendProxyLine("lan on");
}

TrafficSnapshot TunnelPrograms::ProxyTraffic() const
{
    TrafficSnapshot sum = m_proxyTrafficBefore;
    if (m_proxyTraffic) {
        TrafficSnapshot now = m_proxyTraffic->Snapshot();
        sum.up += now.up;
        sum.down += now.down;
        sum.upRate = now.upRate;
        sum.downRate = now.downRate;
        sum.reported = sum.reported || now.reported;
    }
    return sum;
}

bool TunnelPrograms::SendProxyMode(ProxyMode mode)
{
    if (!m_proxyChannel || !m_proxyProcess || WaitForSingleObject(m_proxyProcess.process.get(), 0) != WAIT_TIMEOUT)
        return true;
    return SendProxyLine(mode == ProxyMode::BypassCn ? "bypass_cn" : "global");
}

bool TunnelPrograms::SendProxyLine(const char* line)
{
    if (!m_proxyChannel)
        return false;
    std::string text = std::string(line) + "\n";
    DWORD written = 0;
    if (WriteFile(m_proxyChannel.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size())
        return true;
    m_proxyChannel.reset(); // the proxy has gone
    return false;
}

bool TunnelPrograms::ShareProxyWithLan(bool on)
{
    m_lanShared = on;
    return SendProxyLine(on ? "lan on" : "lan off");
}

ProxyState TunnelPrograms::SuperviseProxy(DWORD settleMs, DWORD& settleLeftMs)
{
    settleLeftMs = 0;
    if (m_proxyCommandLine.empty())
        return ProxyState::NotRunning;
    if (!m_proxyProcess || WaitForSingleObject(m_proxyProcess.process.get(), 0) != WAIT_TIMEOUT) {
        StartProxy();
        if (!m_proxyProcess)
            return ProxyState::NotRunning;
    }
    return JudgeProxy(settleMs, settleLeftMs);
}

ProxyState TunnelPrograms::JudgeProxy(DWORD settleMs, DWORD& settleLeftMs)
{
    settleLeftMs = 0;
    if (!m_proxyProcess)
        return ProxyState::NotRunning;
    if (WaitForSingleObject(m_proxyProcess.process.get(), 0) == WAIT_TIMEOUT) {
        ULONGLONG age = GetTickCount64() - m_proxyStartedAt;
        if (age >= settleMs)
            return ProxyState::Running;
        settleLeftMs = static_cast<DWORD>(settleMs - age);
        return ProxyState::Settling;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_proxyProcess.process.get(), &code);
    return code == static_cast<DWORD>(ProxyExitPortTaken) ? ProxyState::PortTaken : ProxyState::NotRunning;
}

ProxyState TunnelPrograms::SuperviseProxy(DWORD settleMs)
{
    DWORD left = 0;
    ProxyState state = SuperviseProxy(settleMs, left);
    if (state != ProxyState::Settling)
        return state;
    WaitForSingleObject(m_proxyProcess.process.get(), left);
    return JudgeProxy(0, left);
}

LaunchResult TunnelPrograms::StartTunnelPrograms(const LaunchRequest& request)
{
    // The password goes to the client as one line of 8-bit text through a
    // pipe of this launch; only the pipe's name is on the command line.
    auto handover = std::make_unique<PasswordHandover>();
    handover->line = request.passwordLine;
    std::wstring pipeName;
    bool piped = OpenPasswordPipe(*handover, pipeName);
    DWORD pipeError = piped ? 0 : GetLastError();

    std::wstring tunnelLine;
    std::wstring proxyLine;
    if (!TunnelCommandLine(request.host, request.port, request.user, pipeName, tunnelLine) ||
        !ProxyCommandLine(proxyLine))
        return LaunchResult::DoesNotFit;

    UniqueHandle trafficRead;
    UniqueHandle trafficWrite;
    MakeTrafficPipe(trafficRead, trafficWrite);
    bool tunnel = false;
    if (piped) {
        tunnel = LaunchTunnel(tunnelLine.c_str(), std::move(handover), std::move(trafficRead), std::move(trafficWrite));
    } else {
        ++m_launchNumber; // no pipe: no client
        LaunchFailed(pipeError);
    }
    LaunchProxyOnce(proxyLine.c_str());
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

bool TunnelPrograms::EndProxy()
{
    return m_proxyProcess && TerminateProcess(m_proxyProcess.process.get(), 0);
}

bool TunnelPrograms::LatestTunnelRunning() const
{
    return m_tunnelProcess && WaitForSingleObject(m_tunnelProcess.process.get(), 0) == WAIT_TIMEOUT;
}
