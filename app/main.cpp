// main.cpp: the entry point of Pelmar.exe. It lets only one instance run per
// machine (a named mutex in the global namespace), fixes StartDirectory and
// DataDirectory, puts the template config.ini in place on first run, creates
// the hidden main window and the tray icon, has the controller end the child
// programs an earlier run left and give back the proxy settings such a run
// left switched on, connects at once when auto_connect is 1, and runs the message
// loop. A start or data folder whose paths would not fit in 255 characters
// makes it end silently: a path cut short would name another file.
//
// Two command-line arguments are known. For the uninstaller, "/restoreproxy"
// does only what a start does for a run that did not end cleanly (ends its
// child programs and gives back the proxy settings it left switched on) and
// exits, with no window and no tray icon. It never takes the single-instance
// guard and does nothing while a Pelmar runs, whose settings are its own.
// Exit code 0: nothing was left, or it was given back; 1: the journal could
// not be given back (it stays); 2: a Pelmar runs; 3: the values were given
// back and the journal is gone, but the per-connection options could not
// be set to them. Only Pelmar's own helper programs are ended: those whose
// image is in its folder or that hold its ports. For the setup that an
// update of Pelmar runs, "/updated" starts as usual once the Pelmar that
// started the setup is gone (it waits up to 15 s for its guard to go), and
// connects when that one was connected (updates.h).
#include "connection.h"
#include "log.h"
#include "main_window.h"
#include "process_utils.h"
#include "programs.h"
#include "proxy_switch.h"
#include "resource.h"
#include "settings.h"
#include "ui_globals.h"
#include "updates.h"

#include "StdDiskObject.h"

#include <shlwapi.h>

#include <cwchar>

namespace {

const wchar_t InstanceMutexName[] = L"Global\\{Pelmar45}";

// Made first thing in a normal start and kept for the whole run; its
// existence alone marks the running instance, so it is never waited on.
struct SingleInstanceGuard {
    HANDLE mutex;
    DWORD error;
    // waitMs: how long an instance that is ending may still hold it.
    explicit SingleInstanceGuard(DWORD waitMs)
    {
        ULONGLONG until = GetTickCount64() + waitMs;
        for (;;) {
            mutex = CreateMutexW(nullptr, FALSE, InstanceMutexName);
            error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS || GetTickCount64() >= until)
                break;
            CloseHandle(mutex);
            mutex = nullptr;
            Sleep(250);
        }
    }
    ~SingleInstanceGuard()
    {
        if (mutex != nullptr) {
            CloseHandle(mutex);
            mutex = nullptr;
        }
    }
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
};

constexpr int TitleCapacity = 100;
constexpr UINT JournalBalloonSeconds = 10;

// StartDirectory, DataDirectory and the first-run copy. False when a path
// would not fit.
bool PrepareDirectories(CStdDiskObject& disk)
{
    DWORD length = GetCurrentDirectoryW(PathCapacity, StartDirectory);
    if (length == 0 || length >= PathCapacity) {
        StartDirectory[0] = L'\0';
        return false;
    }
    // The longest name the client forms in StartDirectory must fit too.
    wchar_t longest[PathCapacity];
    if (!JoinPath(StartDirectory, TunnelProgramName, longest))
        return false;

    bool appDataSet = GetEnvironmentVariableW(L"APPDATA", nullptr, 0) != 0;
    if (!FindDataDirectory(StartDirectory, DataDirectory))
        return false;
    wchar_t settingsPath[PathCapacity];
    if (!SettingsFilePath(settingsPath))
        return false;
    if (!appDataSet)
        return true; // config.ini beside the program, used in place

    if (!PathFileExistsW(DataDirectory))
        CreateDirectoryW(DataDirectory, nullptr);
    if (!PathFileExistsW(settingsPath)) {
        wchar_t templatePath[PathCapacity];
        if (JoinPath(StartDirectory, L"config.ini", templatePath))
            disk.CopyFileInto(templatePath, DataDirectory);
    }
    return true;
}

// Each change of the user's proxy settings goes to the log. A switch that
// failed leaves no line here; one refused because the saved settings cannot
// be read is logged and shown in a balloon, whoever asked for it.
void LogSystemProxyChange(SystemProxyChange change)
{
    switch (change) {
    case SystemProxyChange::SwitchedOn:
        LogFormat(IDS_LOG_SYSTEM_PROXY_SET, HttpProxyAddress);
        break;
    case SystemProxyChange::GivenBack:
    case SystemProxyChange::LeftoverGivenBack:
        LogFormat(IDS_LOG_SYSTEM_PROXY_GIVEN_BACK);
        break;
    case SystemProxyChange::GivenBackWithoutOptions:
        LogFormat(IDS_LOG_SYSTEM_PROXY_GIVEN_BACK_NO_OPTIONS);
        break;
    case SystemProxyChange::JournalUnreadable:
        LogFormat(IDS_LOG_SYSTEM_PROXY_JOURNAL_UNREADABLE);
        Tray.ShowBalloon(IDS_SYSTEM_PROXY_JOURNAL_UNREADABLE, 0u, NIIF_WARNING, JournalBalloonSeconds);
        break;
    case SystemProxyChange::Failed:
        break;
    }
}

// Whether the command line's first argument is this one.
bool HasArgument(const wchar_t* commandLine, const wchar_t* argument)
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(commandLine, &count);
    bool found = arguments != nullptr && count >= 2 && _wcsicmp(arguments[1], argument) == 0;
    LocalFree(arguments);
    return found;
}

bool LogReady = false;
bool GiveBackRefused = false;
bool OptionsNotSet = false;

void NoteGiveBack(SystemProxyChange change)
{
    if (change == SystemProxyChange::Failed || change == SystemProxyChange::JournalUnreadable)
        GiveBackRefused = true;
    if (change == SystemProxyChange::GivenBackWithoutOptions)
        OptionsNotSet = true;
    if (LogReady)
        LogSystemProxyChange(change);
}

// The uninstaller's "/restoreproxy"; see the top of this file.
int RestoreProxyAndExit()
{
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, InstanceMutexName);
    if (running != nullptr) {
        CloseHandle(running);
        return 2;
    }
    // The log goes where the run's did, when that folder exists; nothing is
    // created for it.
    DWORD length = GetCurrentDirectoryW(PathCapacity, StartDirectory);
    LogReady = length != 0 && length < PathCapacity && FindDataDirectory(StartDirectory, DataDirectory) &&
               PathFileExistsW(DataDirectory);
    SetSystemProxyChangeListener(NoteGiveBack);
    // As at start (the clients are waited for; the proxy gets a moment too),
    // so that the uninstaller can remove their files.
    EndLeftoverPrograms();
    Sleep(200);
    GiveBackLeftoverSystemProxy();
    return GiveBackRefused ? 1 : OptionsNotSet ? 3 : 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    if (HasArgument(GetCommandLineW(), L"/restoreproxy"))
        return RestoreProxyAndExit();

    CStdDiskObject disk;
    SingleInstanceGuard InstanceGuard(HasArgument(GetCommandLineW(), L"/updated") ? 15000 : 0);

    if (InstanceGuard.error == ERROR_ALREADY_EXISTS) {
        wchar_t text[TitleCapacity];
        if (LoadStringW(instance, IDS_ALREADY_RUNNING, text, TitleCapacity) > 0)
            MessageBoxW(nullptr, text, nullptr, MB_OK);
        return 0;
    }

    if (!PrepareDirectories(disk))
        return 0;
    LogFormat(IDS_LOG_STARTED, StartDirectory);
    {
        wchar_t mode[32] = L"";
        LoadStringW(instance, ReadProxyMode() == ProxyMode::BypassCn ? IDS_MODE_BYPASS_CN : IDS_MODE_GLOBAL, mode, 32);
        LogFormat(IDS_LOG_MODE, mode);
    }
    SetSystemProxyChangeListener(LogSystemProxyChange);

    AboutDialogWindow = nullptr;
    SettingsDialogWindow = nullptr;

    wchar_t title[TitleCapacity] = L"";
    wchar_t windowClass[TitleCapacity] = L"";
    LoadStringW(instance, IDS_APP_TITLE, title, TitleCapacity);
    LoadStringW(instance, IDS_WINDOW_CLASS, windowClass, TitleCapacity);

    RegisterMainWindowClass(instance, windowClass);
    if (!CreateMainWindow(instance, windowClass, title))
        return 0;

    int autoConnect = ReadSettingInt(L"auto_connect", 0);
    OpenBrowserOnConnect = ReadSettingInt(L"auto_openie", 0);

    MainConnection->CleanUpEarlierRun();
    bool connectAfterUpdate = MainUpdates->Start();

    if (autoConnect == 1 || connectAfterUpdate)
        MainConnection->Connect();

    MSG message{};
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0)
            return static_cast<int>(message.wParam);
        if (got == -1)
            return 0;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}
