// output_monitor.cpp: see output_monitor.h.
#include "output_monitor.h"

#include "log.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr size_t ReadSize = 1999; // one read of the client's output
// How long a monitor waits, after the client's output has ended, for the
// client's exit code.
constexpr DWORD ClientEndWaitMs = 1000;

// What a monitor thread is handed: the read end of its launch's pipe and a
// handle of its client (which it owns), and where and under which number it
// reports.
struct MonitorStart {
    UniqueHandle pipe;
    UniqueHandle client;
    TunnelReports reports;
    WPARAM launchNumber;
    std::shared_ptr<HostKeyReports> hostKeys;
};

// The longest line looked at for a host key report; longer ones are none.
constexpr size_t ReportLineMax = 256;

// Collects the client's lines across reads and hands each finished one to
// the host key reports.
class ReportLines {
public:
    explicit ReportLines(std::shared_ptr<HostKeyReports> reports)
        : m_reports(std::move(reports))
    {
    }
    void Add(const char* bytes, size_t length)
    {
        if (!m_reports)
            return;
        for (size_t i = 0; i < length; ++i) {
            char c = bytes[i];
            if (c == '\n') {
                if (!m_tooLong) {
                    if (!m_line.empty() && m_line.back() == '\r')
                        m_line.pop_back();
                    ReportedHostKey key;
                    if (ParseHostKeyReport(m_line, key))
                        m_reports->Set(key);
                }
                m_line.clear();
                m_tooLong = false;
            } else if (m_line.size() < ReportLineMax) {
                m_line += c;
            } else {
                m_tooLong = true;
            }
        }
    }

private:
    std::shared_ptr<HostKeyReports> m_reports;
    std::string m_line;
    bool m_tooLong = false;
};

} // namespace

bool ClassifyChunk(const char* chunk, TunnelSignal& signal)
{
    if (strstr(chunk, "granted"))
        signal = TunnelSignal::Granted;
    else if (strstr(chunk, "denied"))
        signal = TunnelSignal::Denied;
    else if (strstr(chunk, HostKeyChangedText))
        signal = TunnelSignal::HostKeyChanged;
    else if (strstr(chunk, PassphraseWrongText))
        signal = TunnelSignal::PassphraseWrong;
    else if (strstr(chunk, PassphraseNeededText))
        signal = TunnelSignal::PassphraseNeeded;
    else if (strstr(chunk, KeyUnusableText))
        signal = TunnelSignal::KeyUnusable;
    else if (strstr(chunk, "out"))
        signal = TunnelSignal::TimedOut;
    else if (strstr(chunk, "refused"))
        signal = TunnelSignal::Refused;
    else
        return false;
    return true;
}

bool ParseHostKeyReport(const std::string& line, ReportedHostKey& key)
{
    const size_t start = sizeof HostKeyReportText - 1;
    if (line.compare(0, start, HostKeyReportText) != 0)
        return false;
    size_t digestAt = line.find(HostKeyDigestText, start);
    if (digestAt == std::string::npos || digestAt == start)
        return false;
    std::string type = line.substr(start, digestAt - start);
    // PuTTY's names of key types; anything else is no report of plinkex's.
    if (type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789@.-") != std::string::npos)
        return false;
    if (!ParseHexDigest(line.substr(digestAt + sizeof HostKeyDigestText - 1), key.digest))
        return false;
    key.type.assign(type.begin(), type.end());
    return true;
}

void HostKeyReports::Set(const ReportedHostKey& key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_key = key;
    m_reported = true;
}

bool HostKeyReports::Latest(ReportedHostKey& key) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_reported)
        key = m_key;
    return m_reported;
}

DWORD WINAPI TunnelMonitorThread(LPVOID launch)
{
    std::unique_ptr<MonitorStart> start(static_cast<MonitorStart*>(launch));
    // The client's own lines go to the log as they come (plinkex has
    // already masked the password and the key words from outside).
    LogLineCollector lines(L"plinkex: ");
    ReportLines reportLines(start->hostKeys);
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
        // A report is in place before the word of the chunk that holds it
        // (or of a later one) is posted.
        reportLines.Add(chunk, got);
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

UniqueHandle StartTunnelMonitor(UniqueHandle readEnd, HANDLE client, const TunnelReports& reports, WPARAM launchNumber,
                                std::shared_ptr<HostKeyReports> hostKeys)
{
    UniqueHandle watched;
    DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), watched.put(),
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
    auto start = std::make_unique<MonitorStart>(
        MonitorStart{std::move(readEnd), std::move(watched), reports, launchNumber, std::move(hostKeys)});
    UniqueHandle monitor(CreateThread(nullptr, 0, TunnelMonitorThread, start.get(), 0, nullptr));
    if (monitor)
        start.release(); // the thread owns it now
    return monitor;
}
