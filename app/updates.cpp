// updates.cpp: updates on the UI thread; see updates.h.
#include "updates.h"

#include "connection.h"
#include "latin1.h"
#include "log.h"
#include "resource.h"
#include "strings.h"
#include "SystemTray.h"
#include "version.h"
#include "window_messages.h"

#include <memory>

namespace {

constexpr UINT CheckEveryMs = 24u * 60 * 60 * 1000;
constexpr UINT FirstLookAfterMs = 5000;
constexpr DWORD BalloonInfoIcon = 1; // NIIF_INFO
constexpr UINT BalloonSeconds = 10;

// What a thread hands to the window: the job's inputs going, its outcome
// coming back in the same object.
struct CheckJob {
    HWND window;
    UpdateSettings settings;
    std::shared_ptr<UpdateState> state;
    std::wstring folder;
    HANDLE stop;
};

DWORD WINAPI CheckThread(LPVOID parameter)
{
    std::unique_ptr<CheckJob> job(static_cast<CheckJob*>(parameter));
    auto outcome = std::make_unique<CheckOutcome>(CheckForUpdates(job->settings, *job->state, job->folder, job->stop));
    if (PostMessageW(job->window, WM_UPDATE_CHECKED, 0, reinterpret_cast<LPARAM>(outcome.get())))
        outcome.release();
    return 0;
}

bool RunThread(LPTHREAD_START_ROUTINE routine, void* job)
{
    HANDLE thread = CreateThread(nullptr, 0, routine, job, 0, nullptr);
    if (!thread)
        return false;
    CloseHandle(thread);
    return true;
}

} // namespace

struct SetupOutcome {
    bool ok = false;
    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE; // open, shared for reading only, until the setup runs
    std::string version;
};

namespace {

DWORD WINAPI SetupThread(LPVOID parameter)
{
    std::unique_ptr<CheckJob> job(static_cast<CheckJob*>(parameter));
    auto outcome = std::make_unique<SetupOutcome>();
    outcome->version = job->state->Get("setup.version");
    outcome->ok = FetchSetup(job->settings, *job->state, job->folder, job->stop, outcome->path, outcome->file);
    if (PostMessageW(job->window, WM_UPDATE_SETUP, 0, reinterpret_cast<LPARAM>(outcome.get()))) {
        outcome.release();
    } else if (outcome->file != INVALID_HANDLE_VALUE) {
        CloseHandle(outcome->file);
    }
    return 0;
}

// Removes the setups of earlier updates (a setup runs once).
void RemoveOldSetups(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\Pelmar-*-setup-*.exe").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do
        DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    while (FindNextFileW(find, &found));
    FindClose(find);
}

} // namespace

Updates::Updates(HWND window, CSystemTray& tray, Connection& connection)
    : m_window(window)
    , m_tray(tray)
    , m_connection(connection)
    , m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

Updates::~Updates()
{
    // The threads may outlive this object only until the process ends; the
    // event stays theirs.
}

bool Updates::Start()
{
    m_settings.runningVersion = PelmarVersion();
    m_settings.arch = PelmarArch();
    UpdatesOff off = ReadUpdateSettings(m_settings);
    m_enabled = off == UpdatesOff::No;
    if (off == UpdatesOff::NotConfigured)
        LogFormat(IDS_LOG_UPDATES_OFF);
    else if (off == UpdatesOff::BadKey)
        LogFormat(IDS_LOG_UPDATES_BAD_KEY);
    bool folder = UpdatesFolder(m_folder);
    if (folder)
        m_state->Load(m_folder);
    else
        m_folder.clear();
    m_keeper.Init(m_folder, m_state.get(),
                  [this](const std::string& line) { return m_connection.Proxy().SendLine(line.c_str()); });
    m_connection.Proxy().TellAnswersTo(m_window, WM_PROXY_ANSWER, WM_PROXY_STARTED);
    // The end of an update of Pelmar that the run before started.
    std::string to = m_state->Get("restart.to");
    bool connect = false;
    if (!to.empty()) {
        std::wstring from = WideOfUtf8(m_state->Get("restart.from")), now = WideOfUtf8(PelmarVersion());
        if (CompareVersions(PelmarVersion(), to) == 0)
            LogFormat(IDS_LOG_UPDATED, from.c_str(), now.c_str());
        else
            LogFormat(IDS_LOG_UPDATE_NOT_DONE, WideOfUtf8(to).c_str(), now.c_str());
        connect = m_state->Get("restart.connect") == "1";
        m_state->Set({{"restart.to", ""}, {"restart.from", ""}, {"restart.connect", ""}});
        RemoveOldSetups(m_folder);
    }
    std::string known = m_state->Get("setup.version");
    if (IsVersion(known) && CompareVersions(known, PelmarVersion()) > 0)
        m_newVersion = known;
    return connect;
}

bool Updates::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_UPDATE_CHECKED:
        OnChecked(reinterpret_cast<CheckOutcome*>(lParam));
        return true;
    case WM_UPDATE_SETUP:
        OnSetup(reinterpret_cast<SetupOutcome*>(lParam));
        return true;
    case WM_PROXY_ANSWER:
        OnProxyAnswer();
        return true;
    case WM_PROXY_STARTED:
        m_keeper.ProxyStarted();
        WaitForAnswers();
        return true;
    case WM_TUNNEL_UP:
        // The first tunnel of the run, or one after the 24 hours passed
        // without one: a look a few seconds on, once the connection's own
        // balloon has been seen.
        if (!m_lookedThisRun || m_lookDue)
            SetTimer(m_window, ID_TIMER_UPDATE_CHECK, FirstLookAfterMs, nullptr);
        return true;
    case WM_TIMER:
        if (wParam == ID_TIMER_UPDATE_CHECK) {
            if (m_connection.TunnelUpOrRestoring() && m_connection.State() == ConnectionState::Connected)
                StartCheck(false);
            else
                m_lookDue = true;
            return true;
        }
        if (wParam == ID_TIMER_UPDATE_ANSWER) {
            if (!m_keeper.OnWaitOver())
                KillTimer(m_window, ID_TIMER_UPDATE_ANSWER);
            return true;
        }
        return false;
    }
    (void)lParam;
    return false;
}

void Updates::StartCheck(bool byUser)
{
    if (!m_enabled || m_folder.empty() || m_checking)
        return;
    auto* job = new CheckJob{m_window, m_settings, m_state, m_folder, m_stop};
    if (!RunThread(CheckThread, job)) {
        delete job;
        return;
    }
    m_checking = true;
    m_checkByUser = byUser;
    m_lookedThisRun = true;
    m_lookDue = false;
    SetTimer(m_window, ID_TIMER_UPDATE_CHECK, CheckEveryMs, nullptr);
}

void Updates::CheckNow()
{
    if (m_connection.State() != ConnectionState::Connected) {
        m_tray.ShowBalloon(FormatString(IDS_NEED_CONNECTION).c_str(), L"", BalloonInfoIcon, BalloonSeconds);
        return;
    }
    StartCheck(true);
}

void Updates::OnChecked(CheckOutcome* received)
{
    std::unique_ptr<CheckOutcome> outcome(received);
    m_checking = false;
    for (const auto& t : outcome->tables)
        m_keeper.Install(t.kind, t.file, t.item);
    WaitForAnswers();
    if (!outcome->manifestAccepted)
        return;
    m_newVersion = outcome->newVersion;
    if (!m_newVersion.empty()) {
        LogFormat(IDS_LOG_NEW_VERSION, WideOfUtf8(m_newVersion).c_str(), WideOfUtf8(PelmarVersion()).c_str());
        // Once per version, unless the user asked.
        if (m_checkByUser || m_state->Get("setup.told") != m_newVersion) {
            Announce(m_newVersion);
            m_state->Set("setup.told", m_newVersion);
        }
    } else if (m_checkByUser) {
        m_tray.ShowBalloon(FormatString(IDS_NO_NEWER_VERSION, WideOfUtf8(PelmarVersion()).c_str()).c_str(), L"",
                           BalloonInfoIcon, BalloonSeconds);
    }
}

void Updates::Announce(const std::string& version)
{
    m_tray.ShowBalloon(FormatString(IDS_NEW_VERSION_BALLOON, WideOfUtf8(version).c_str()).c_str(), L"", BalloonInfoIcon,
                       BalloonSeconds);
}

void Updates::InstallNewVersion()
{
    if (m_newVersion.empty() || m_installing || !m_enabled)
        return;
    if (m_connection.State() != ConnectionState::Connected) {
        m_tray.ShowBalloon(FormatString(IDS_NEED_CONNECTION).c_str(), L"", BalloonInfoIcon, BalloonSeconds);
        return;
    }
    auto* job = new CheckJob{m_window, m_settings, m_state, m_folder, m_stop};
    if (!RunThread(SetupThread, job)) {
        delete job;
        return;
    }
    m_installing = true;
}

void Updates::OnSetup(SetupOutcome* received)
{
    std::unique_ptr<SetupOutcome> outcome(received);
    m_installing = false;
    if (!outcome->ok) {
        m_tray.ShowBalloon(FormatString(IDS_SETUP_REFUSED_BALLOON).c_str(), L"", BalloonInfoIcon, BalloonSeconds);
        return;
    }
    LogFormat(IDS_LOG_SETUP_READY, WideOfUtf8(outcome->version).c_str(),
              std::to_wstring(m_state->Number("setup.size")).c_str());
    // The setup asks this Pelmar to exit (and waits for it), installs over
    // this folder and starts the new one with /updated, which waits for
    // this one to be gone and connects as it was.
    bool connected = m_connection.State() == ConnectionState::Connected;
    m_state->Set({{"restart.to", outcome->version},
                  {"restart.from", PelmarVersion()},
                  {"restart.connect", connected ? "1" : "0"}});
    std::wstring commandLine = L"\"" + outcome->path + L"\" /S /RUNPELMAR /D=" + StartDirectory;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(outcome->path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                  m_folder.c_str(), &startup, &process);
    DWORD error = started ? 0 : GetLastError();
    CloseHandle(outcome->file);
    if (!started) {
        LogFormat(IDS_LOG_UPDATE_OPEN_FAILED, outcome->path.c_str(), static_cast<unsigned>(error));
        m_state->Set({{"restart.to", ""}, {"restart.from", ""}, {"restart.connect", ""}});
        m_tray.ShowBalloon(FormatString(IDS_SETUP_REFUSED_BALLOON).c_str(), L"", BalloonInfoIcon, BalloonSeconds);
        return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The clean exit: the user's proxy settings given back, the helpers
    // ended, the icon taken away.
    PostMessageW(m_window, WM_COMMAND, ID_CMD_EXIT, 0);
}

void Updates::OnProxyAnswer()
{
    for (const std::string& answer : m_connection.Proxy().TakeAnswers()) {
        if (m_keeper.OnAnswer(answer))
            continue;
        if (answer.compare(0, 6, "route ") == 0 && m_routeAnswer)
            m_routeAnswer(answer);
    }
    WaitForAnswers();
}

void Updates::WaitForAnswers()
{
    if (m_keeper.Waiting())
        SetTimer(m_window, ID_TIMER_UPDATE_ANSWER, 1000, nullptr);
    else
        KillTimer(m_window, ID_TIMER_UPDATE_ANSWER);
}

void Updates::PrepareMenu(HMENU menu) const
{
    if (GetMenuState(menu, ID_CMD_INSTALL_UPDATE, MF_BYCOMMAND) == static_cast<UINT>(-1))
        return;
    EnableMenuItem(menu, ID_CMD_INSTALL_UPDATE,
                   MF_BYCOMMAND | (!m_newVersion.empty() && !m_installing ? MF_ENABLED : MF_GRAYED));
    EnableMenuItem(menu, ID_CMD_CHECK_UPDATES, MF_BYCOMMAND | (m_enabled && !m_checking ? MF_ENABLED : MF_GRAYED));
}

void Updates::Stop()
{
    if (m_stop)
        SetEvent(m_stop);
}

std::wstring Updates::TableNote(TableKind kind) const
{
    TableKeeper::Shown shown = m_keeper.InUse(kind);
    std::wstring origin = StringAlternative(IDS_TABLE_ORIGINS, shown.updated ? 1 : 0);
    return (shown.date.empty() ? std::wstring(L"-") : WideOfUtf8(shown.date)) + L"，" + origin;
}

std::wstring Updates::TablesLine() const
{
    TableKeeper::Shown domestic = m_keeper.InUse(TableKind::Domestic), cn = m_keeper.InUse(TableKind::Cn);
    auto date = [](const TableKeeper::Shown& s) { return s.date.empty() ? std::wstring(L"-") : WideOfUtf8(s.date); };
    return FormatString(IDS_ABOUT_TABLES, date(domestic).c_str(),
                        StringAlternative(IDS_TABLE_ORIGINS, domestic.updated ? 1 : 0).c_str(), date(cn).c_str(),
                        StringAlternative(IDS_TABLE_ORIGINS, cn.updated ? 1 : 0).c_str());
}
