// http_proxy.h: the HTTP proxy (polipo.exe) as the tray client runs it:
// launched once with the SSH client's first launch, supervised at each
// connection (started again when it has gone), judged (a proxy that ended at
// once because another program holds its port), told lines on its channel
// (the mode, sharing with the local network, the rules file), its direct
// traffic counted, and ended.
//
// Each start hands the proxy the mode of the settings ("-m"), the read end
// of its channel ("-p") and the write end of its traffic pipe ("-t"); the
// whole command line is built by ProxyStartCommandLine (command_line.h), and
// a line that does not fit starts nothing (LastStart says so, for the log).
// The proxy inherits those two handles and nothing else. The proxy's
// answers to lines of its channel (a table loaded or not, why a host takes
// its route) come back on the traffic pipe; they are kept for TakeAnswers
// and announced to the window given to TellAnswersTo, as is each start.
//
// One HttpProxy per run, owned by the launcher (TunnelPrograms::Proxy()) on
// the UI thread.
#pragma once

#include "globals.h"
#include "handles.h"
#include "settings.h"
#include "traffic.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What Supervise and Judge found.
enum class ProxyState {
    Running,    // the HTTP proxy runs (it ran already, or was started again)
    PortTaken,  // started again, it ended at once: another program holds its port
    NotRunning, // it could not be started, or ended for another reason
    Settling,   // it runs but is still inside its settling time: look again later
};

// What the latest call that may start the proxy (LaunchOnce, Supervise) did.
enum class ProxyStart {
    None,       // it started nothing (launched before, or still running)
    Started,    // the proxy was started
    Failed,     // the system could not start it
    DoesNotFit, // its command line would be longer than a command line may be:
                // nothing was started
};

class HttpProxy {
public:
    HttpProxy() = default;
    // Closes the records; the proxy itself keeps running (End ends it).
    ~HttpProxy() = default;
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    // Starts the proxy from baseLine (its program and configuration) the
    // first time it is called; later calls do nothing. True when started now
    // or launched before (even if that start failed), false when this call's
    // start failed.
    bool LaunchOnce(const wchar_t* baseLine);
    bool Launched() const { return m_launched; }
    ProxyStart LastStart() const { return m_lastStart; }

    // Makes sure the proxy runs once the tunnel is up, without waiting: when
    // it was never launched nothing is done (NotRunning); when it has ended,
    // it is started again from the line of its first launch. A proxy started
    // less than settleMs ago (now or earlier) that still runs is Settling,
    // and settleLeftMs says when to Judge again; one that ended with
    // ProxyExitPortTaken is PortTaken.
    ProxyState Supervise(DWORD settleMs, DWORD& settleLeftMs);
    // The same look at the running proxy, never starting it again.
    ProxyState Judge(DWORD settleMs, DWORD& settleLeftMs);
    // Supervise that waits out the settling time on the calling thread (not
    // for the UI thread).
    ProxyState Supervise(DWORD settleMs);

    // Tells the running proxy a new mode, for its next requests. True when
    // told or when no proxy runs with a channel (its next start takes the
    // mode from the settings); false when the write failed.
    bool SendMode(ProxyMode mode);
    // Shares the proxy with the local network or stops sharing it, at once
    // ("lan on", "lan off") and again at each later start. False when no
    // proxy runs with a channel now (the choice still holds for the next
    // start).
    bool ShareWithLan(bool on);
    bool SharedWithLan() const { return m_lanShared; }
    // The tunnel is down and the user would rather have nothing than the
    // open network (断网保护): the proxy answers every request routed through
    // the tunnel itself ("block on"), or sends them to it again ("block
    // off"); told when it changes and again at each later start. False when
    // no proxy runs with a channel now.
    bool BlockTunnel(bool on);
    // The SOCKS listeners of the tunnel's SSH connections that are up (the
    // first one's 10060 first): the proxy spreads its connections over them,
    // told at once ("parents ...") and again at each later start. Nothing is
    // sent when the list did not change. False when no proxy runs with a
    // channel now.
    bool SetParents(const std::vector<int>& socksPorts);
    // Writes one line to the running proxy's channel; false when there is
    // none or the proxy has gone.
    bool SendLine(const char* line);

    // Each answer of the proxy posts answerMessage to window (wParam,
    // lParam: 0; the texts wait in TakeAnswers, at most 64 of them), and
    // each start of the proxy posts startedMessage, after its first lines.
    void TellAnswersTo(HWND window, UINT answerMessage, UINT startedMessage);
    std::vector<std::string> TakeAnswers();

    // The proxy's direct traffic (the requests it sends to their origin
    // without the tunnel), over every start in this object's life: a proxy
    // started again adds its counts to those of the ones before. The rates
    // are the running proxy's. Not reported when no proxy ever reported.
    TrafficSnapshot Traffic() const;

    // Ends the proxy. True when it was ended.
    bool End();
    // The running (or latest) proxy's process, for waiting on it; null when
    // none was started.
    HANDLE Process() const { return m_process.process.get(); }

private:
    // Starts the proxy from m_baseLine with a new channel and traffic pipe.
    void Start();
    // The counts of the proxy that ran before go into the sum.
    void KeepEndedTraffic();
    // The first lines of a new start: the rules file's path, sharing.
    void Greet();
    bool Runs() const;

    ProcessRecord m_process;
    bool m_launched = false;
    ProxyStart m_lastStart = ProxyStart::None;
    std::wstring m_baseLine;
    ULONGLONG m_startedAt = 0;
    // The write end of the running proxy's channel, and what it was told.
    UniqueHandle m_channel;
    bool m_lanShared = false;
    bool m_blocked = false;
    std::string m_parents; // the latest list sent, "127.0.0.1:10060,..."
    // The running proxy's direct traffic, and the sum of the ones before.
    std::shared_ptr<TrafficMeter> m_traffic;
    TrafficSnapshot m_trafficBefore;
    // The answers not yet taken, filled by the meter's thread.
    struct Answers {
        std::mutex lock;
        std::vector<std::string> texts;
        HWND window = nullptr;
        UINT message = 0;
    };
    std::shared_ptr<Answers> m_answers = std::make_shared<Answers>();
    UINT m_startedMessage = 0;
};
