// helpers.h: what the tunnel tests share: placing copies of the stand-in
// program under the names the client looks for, writing their scripts, and
// waiting for things that other processes do (with a generous guard against
// hanging, never as a measure of speed). Stand-ins that should keep running
// live five minutes rather than forever, so none outlives a killed test run
// for long.
#pragma once

#include "launcher.h"
#include "record.h"
#include "testdir.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Copies the stand-in program (built beside the test) to path.
bool PlaceStandin(const std::wstring& path);

// The script of the stand-in copy at exePath ("x\plinkex.exe" reads
// "x\plinkex.script").
bool WriteScript(const std::wstring& exePath, const std::string& script);

// The Windows path as UTF-8, for scripts.
std::string Utf8(const std::wstring& text);

// Polls condition every 10 ms; false if it is still false after a minute.
bool WaitUntil(const std::function<bool()>& condition);

// Waits (up to a minute) for a handle to be signalled.
bool WaitHandle(HANDLE handle);

// Starts path with no arguments; the process record's handles are the caller's.
bool StartProgram(const std::wstring& path, PROCESS_INFORMATION& process);

// Open handles of this process, counted by asking about every handle value
// in turn (Wine's GetProcessHandleCount reports 0).
unsigned CountOpenHandles();

// A message-only window of the calling thread that other threads post to.
class PostedMessages {
public:
    PostedMessages();
    ~PostedMessages();
    PostedMessages(const PostedMessages&) = delete;
    PostedMessages& operator=(const PostedMessages&) = delete;

    HWND Window() const { return m_window; }
    // The wParams of the messages of this number posted so far, taken out
    // of the queue; waits up to limitMs for the first one.
    std::vector<WPARAM> Take(UINT message, DWORD limitMs = 0);

private:
    HWND m_window;
};

// Receives the output monitors' reports on a message-only window of the
// calling thread, as the main window does in the client.
class ReportWindow {
public:
    ReportWindow();
    ~ReportWindow();
    ReportWindow(const ReportWindow&) = delete;
    ReportWindow& operator=(const ReportWindow&) = delete;

    TunnelReports Reports() const { return {m_window, ReportMessage, EndedMessage}; }
    // The last signal reported for a launch so far (the thread's queue is
    // read first); none when that launch reported nothing.
    std::optional<TunnelSignal> LastSignal(WPARAM launch);
    // Whether the end of a launch's output was reported, and no signal of
    // that launch came after it (the thread's queue is read first).
    bool EndedLast(WPARAM launch);
    // The client's exit code its launch's end came with; none before the end.
    std::optional<DWORD> ExitCode(WPARAM launch);
    // Drops what was received.
    void Forget()
    {
        m_last.clear();
        m_ended.clear();
        m_exitCodes.clear();
    }

private:
    void Read();
    static constexpr UINT ReportMessage = WM_APP + 1;
    static constexpr UINT EndedMessage = WM_APP + 2;
    HWND m_window;
    std::map<WPARAM, TunnelSignal> m_last;
    // Per launch: true once its end came, false again if a signal followed.
    std::map<WPARAM, bool> m_ended;
    std::map<WPARAM, DWORD> m_exitCodes;
};

// The tests' one way into TunnelPrograms beyond what the controller uses:
// the latest monitor and password handover (to wait for them), and a launch
// from a command line of the test's own.
struct LauncherTestSeam {
    static HANDLE Monitor(const TunnelPrograms& programs) { return programs.m_monitor.get(); }
    // The thread that hands the latest client its password; it ends once the
    // client has taken it (or has ended, or a minute has passed).
    static HANDLE Handover(const TunnelPrograms& programs) { return programs.m_handover.get(); }
    static bool LaunchTunnel(TunnelPrograms& programs, const wchar_t* commandLine)
    {
        return programs.LaunchTunnel(commandLine);
    }
};
