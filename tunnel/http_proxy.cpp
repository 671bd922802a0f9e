// http_proxy.cpp: see http_proxy.h.
#include "http_proxy.h"

#include "child_process.h"
#include "command_line.h"
#include "programs.h"

#include <utility>
#include <vector>

namespace {

// Room for many lines, so that a write to the channel never waits for the
// proxy.
constexpr DWORD ChannelBytes = 64 * 1024;

} // namespace

bool HttpProxy::LaunchOnce(const wchar_t* baseLine)
{
    m_lastStart = ProxyStart::None;
    if (std::exchange(m_launched, true))
        return true;
    wchar_t line[PathCapacity];
    if (!CopyCommandLine(baseLine, line)) {
        m_lastStart = ProxyStart::DoesNotFit;
        return false;
    }
    m_baseLine = line;
    Start();
    return static_cast<bool>(m_process);
}

void HttpProxy::Start()
{
    // The channel's write end and the traffic pipe's read end stay with this
    // object; the proxy inherits the other two ends, and nothing else.
    UniqueHandle channelRead;
    MakeChildPipe(ChildEnd::Reads, m_channel, channelRead, ChannelBytes);
    UniqueHandle trafficRead;
    UniqueHandle trafficWrite;
    MakeChildPipe(ChildEnd::Writes, trafficRead, trafficWrite);
    // The mode of the settings from the start, so that no request waits for
    // the channel's first line.
    ProxyStartArguments arguments;
    arguments.mode = ProxyModeKeyText(ReadProxyMode());
    arguments.channel = reinterpret_cast<uintptr_t>(channelRead.get());
    arguments.traffic = reinterpret_cast<uintptr_t>(trafficWrite.get());
    std::wstring commandLine;
    wchar_t line[PathCapacity];
    if (!ProxyStartCommandLine(m_baseLine, arguments, commandLine) || !CopyCommandLine(commandLine.c_str(), line)) {
        m_process = ProcessRecord();
        m_channel.reset();
        m_lastStart = ProxyStart::DoesNotFit;
        return;
    }
    std::vector<HANDLE> inherit;
    for (HANDLE end : {channelRead.get(), trafficWrite.get()})
        if (end != nullptr)
            inherit.push_back(end);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    m_process = StartDetached(line, startup, inherit);
    m_startedAt = GetTickCount64();
    // The proxy holds the only write end of its traffic pipe now, so the
    // meter's read ends with the proxy.
    channelRead.reset();
    trafficWrite.reset();
    KeepEndedTraffic();
    if (!m_process) {
        m_channel.reset();
        m_lastStart = ProxyStart::Failed;
        return;
    }
    m_lastStart = ProxyStart::Started;
    if (trafficRead) {
        std::shared_ptr<Answers> answers = m_answers;
        m_traffic = TrafficMeter::Start(std::move(trafficRead), [answers](std::string text) {
            std::lock_guard<std::mutex> lock(answers->lock);
            if (answers->texts.size() >= 64)
                answers->texts.erase(answers->texts.begin());
            answers->texts.push_back(std::move(text));
            if (answers->window)
                PostMessageW(answers->window, answers->message, 0, 0);
        });
    }
    Greet();
    if (m_answers->window && m_startedMessage)
        PostMessageW(m_answers->window, m_startedMessage, 0, 0);
}

void HttpProxy::KeepEndedTraffic()
{
    // The counts of a proxy that has ended stay in the sum; the new one's
    // start from 0.
    if (m_traffic) {
        TrafficSnapshot ended = m_traffic->Snapshot();
        m_trafficBefore.up += ended.up;
        m_trafficBefore.down += ended.down;
        m_trafficBefore.reported = m_trafficBefore.reported || ended.reported;
    }
    m_traffic.reset();
}

void HttpProxy::Greet()
{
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
            SendLine(message.c_str());
        }
    }
    if (m_lanShared)
        SendLine("lan on");
    if (m_blocked)
        SendLine("block on");
    // Its configuration names 10060 alone.
    if (!m_parents.empty() && m_parents != "127.0.0.1:" + std::to_string(SocksPort))
        SendLine(("parents " + m_parents).c_str());
}

bool HttpProxy::SetParents(const std::vector<int>& socksPorts)
{
    std::string list;
    for (int port : socksPorts)
        list += (list.empty() ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(port);
    if (list.empty() || list == m_parents)
        return true;
    m_parents = list;
    return SendLine(("parents " + list).c_str());
}

bool HttpProxy::Runs() const
{
    return m_process && WaitForSingleObject(m_process.process.get(), 0) == WAIT_TIMEOUT;
}

TrafficSnapshot HttpProxy::Traffic() const
{
    TrafficSnapshot sum = m_trafficBefore;
    if (m_traffic) {
        TrafficSnapshot now = m_traffic->Snapshot();
        sum.up += now.up;
        sum.down += now.down;
        sum.upRate = now.upRate;
        sum.downRate = now.downRate;
        sum.reported = sum.reported || now.reported;
    }
    return sum;
}

bool HttpProxy::SendMode(ProxyMode mode)
{
    if (!m_channel || !Runs())
        return true;
    return SendLine(mode == ProxyMode::BypassCn ? "bypass_cn" : "global");
}

bool HttpProxy::SendLine(const char* line)
{
    if (!m_channel)
        return false;
    std::string text = std::string(line) + "\n";
    DWORD written = 0;
    if (WriteFile(m_channel.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size())
        return true;
    m_channel.reset(); // the proxy has gone
    return false;
}

bool HttpProxy::BlockTunnel(bool on)
{
    if (on == m_blocked)
        return true;
    m_blocked = on;
    return SendLine(on ? "block on" : "block off");
}

void HttpProxy::TellAnswersTo(HWND window, UINT answerMessage, UINT startedMessage)
{
    std::lock_guard<std::mutex> lock(m_answers->lock);
    m_answers->window = window;
    m_answers->message = answerMessage;
    m_startedMessage = startedMessage;
}

std::vector<std::string> HttpProxy::TakeAnswers()
{
    std::lock_guard<std::mutex> lock(m_answers->lock);
    return std::exchange(m_answers->texts, {});
}

bool HttpProxy::ShareWithLan(bool on)
{
    m_lanShared = on;
    return SendLine(on ? "lan on" : "lan off");
}

ProxyState HttpProxy::Supervise(DWORD settleMs, DWORD& settleLeftMs)
{
    settleLeftMs = 0;
    m_lastStart = ProxyStart::None;
    if (m_baseLine.empty())
        return ProxyState::NotRunning;
    if (!Runs()) {
        Start();
        if (!m_process)
            return ProxyState::NotRunning;
    }
    return Judge(settleMs, settleLeftMs);
}

ProxyState HttpProxy::Judge(DWORD settleMs, DWORD& settleLeftMs)
{
    settleLeftMs = 0;
    if (!m_process)
        return ProxyState::NotRunning;
    if (Runs()) {
        ULONGLONG age = GetTickCount64() - m_startedAt;
        if (age >= settleMs)
            return ProxyState::Running;
        settleLeftMs = static_cast<DWORD>(settleMs - age);
        return ProxyState::Settling;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_process.process.get(), &code);
    return code == static_cast<DWORD>(ProxyExitPortTaken) ? ProxyState::PortTaken : ProxyState::NotRunning;
}

ProxyState HttpProxy::Supervise(DWORD settleMs)
{
    DWORD left = 0;
    ProxyState state = Supervise(settleMs, left);
    if (state != ProxyState::Settling)
        return state;
    WaitForSingleObject(m_process.process.get(), left);
    return Judge(0, left);
}

bool HttpProxy::End()
{
    return m_process && TerminateProcess(m_process.process.get(), 0);
}
