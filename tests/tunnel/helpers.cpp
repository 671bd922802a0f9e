// helpers.cpp: see helpers.h.
#include "helpers.h"

// Sets up and watches real child processes for the tunnel tests, and collects what other threads
// post back about them. Scripts and program copies are written first, then the tests wait on
// conditions or handles with a bounded time. The two window classes read the message queue of the
// thread that created them, so they must be built, asked and destroyed on that one thread.
// ReportWindow drains its queue into maps keyed by launch number before it answers a question.
bool PlaceStandin(const std::wstring& path)
{
    return CopyFileW((ProgramDirectory() + L"\\pelmar-standin.exe").c_str(), path.c_str(), FALSE) != FALSE;
}

bool WriteScript(const std::wstring& exePath, const std::string& script)
{
    // Cuts the last four characters, so exePath must end in a dot and a three-letter extension.
    std::wstring path = exePath.substr(0, exePath.size() - 4) + L".script";
    return WriteBytes(path, script);
}

std::string Utf8(const std::wstring& text)
{
    // The explicit length keeps the terminator out of the count, so n is exactly the size of the
    // result. Empty text gives 0 and skips the second call.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

bool WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        Sleep(10);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return condition();
}

bool WaitHandle(HANDLE handle)
{
    return handle && WaitForSingleObject(handle, 60000) == WAIT_OBJECT_0;
}

bool StartProgram(const std::wstring& path, PROCESS_INFORMATION& process)
{
    // The quotes keep a path with blanks in one piece. CreateProcessW may write into its command
    // line, so it gets this local string and not the caller's.
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    process = PROCESS_INFORMATION{};
    return CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                          &process) != FALSE;
}

unsigned CountOpenHandles()
{
    // Handle values are multiples of 4 and are handed out lowest first, so
    // the open ones lie well below this bound.
    unsigned count = 0;
    for (uintptr_t value = 4; value < 4 * 65536; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++count;
    }
    return count;
}

PostedMessages::PostedMessages()
    : m_window(CreateWindowExW(0, L"STATIC", L"posted", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                               nullptr))
{
}

PostedMessages::~PostedMessages()
{
    DestroyWindow(m_window);
}

std::vector<WPARAM> PostedMessages::Take(UINT message, DWORD limitMs)
{
    std::vector<WPARAM> taken;
    ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        MSG posted;
        while (PeekMessageW(&posted, m_window, message, message, PM_REMOVE))
            taken.push_back(posted.wParam);
        // Checked after the queue was emptied, so a limit of 0 still returns what is already
        // there.
        if (!taken.empty() || GetTickCount64() >= end)
            return taken;
        // Wakes after 20 ms at the latest, so the deadline is noticed even when nothing is posted.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_POSTMESSAGE);
    }
}

ReportWindow::ReportWindow()
    : m_window(CreateWindowExW(0, L"STATIC", L"reports", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr))
{
}

ReportWindow::~ReportWindow()
{
    DestroyWindow(m_window);
}

void ReportWindow::Read()
{
    MSG message;
    // The filter covers just the two adjacent report numbers. Posted messages come out in the
    // order they went in, which is what lets m_ended tell whether a signal followed the end.
    while (PeekMessageW(&message, m_window, ReportMessage, EndedMessage, PM_REMOVE)) {
        if (message.message == EndedMessage) {
            m_ended[message.wParam] = true;
            m_exitCodes[message.wParam] = static_cast<DWORD>(message.lParam);
        } else {
            m_last[message.wParam] = static_cast<TunnelSignal>(message.lParam);
            m_ended[message.wParam] = false;
        }
    }
}

bool ReportWindow::EndedLast(WPARAM launch)
{
    Read();
    auto found = m_ended.find(launch);
    return found != m_ended.end() && found->second;
}

namespace {

// What a report map holds for a launch; none when it holds nothing.
template <typename Value>
std::optional<Value> ForLaunch(const std::map<WPARAM, Value>& reports, WPARAM launch)
{
    auto found = reports.find(launch);
    if (found == reports.end())
        return std::nullopt;
    return found->second;
}

} // namespace

std::optional<DWORD> ReportWindow::ExitCode(WPARAM launch)
{
    Read();
    return ForLaunch(m_exitCodes, launch);
}

std::optional<TunnelSignal> ReportWindow::LastSignal(WPARAM launch)
{
    Read();
    return ForLaunch(m_last, launch);
}
