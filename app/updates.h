// updates.h: updates on the UI thread. While a tunnel is up, Pelmar looks
// for updates (update/updater.h) at the first connection of a run and every
// 24 hours after, and when the user asks (检查更新); each look runs on a
// thread of its own, never delaying the start or a connection. Newer tables
// it found are put in use through the TableKeeper, which the HTTP proxy's
// answers reach here. A newer Pelmar is announced once per version with a
// balloon; 安装新版本 downloads its setup through the tunnel, checks it,
// starts it silently (it asks this Pelmar to exit, installs over this
// folder and starts the new Pelmar, which connects as this one was) and
// exits cleanly, the user's proxy settings given back. The next start says
// in the log whether the update happened.
//
// The answers to the route query (route_query.h) pass through here too:
// both come on the HTTP proxy's one report pipe.
#pragma once

#include "globals.h"
#include "table_keeper.h"
#include "update_state.h"
#include "updater.h"

#include <functional>
#include <memory>
#include <string>

class Connection;
class CSystemTray;

class Updates {
public:
    Updates(HWND window, CSystemTray& tray, Connection& connection);
    ~Updates();
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    // At start, with the main window made: the settings (updates off is
    // logged once), the state, the end of an update of Pelmar (logged).
    // True when the start is the one after an update of a Pelmar that was
    // connected: it connects at once.
    bool Start();

    // The main window's messages meant for the updates (WM_UPDATE_*,
    // WM_PROXY_*, WM_TUNNEL_UP and their timers); true when it was one.
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // 检查更新: a look now (told by a balloon when nothing is newer).
    void CheckNow();
    // 安装新版本.
    void InstallNewVersion();
    // The tray menu: 安装新版本 only while a newer version is known, 检查更新
    // only while no look runs.
    void PrepareMenu(HMENU menu) const;
    // Stops the threads' downloads (at exit).
    void Stop();

    // The About dialog's line: each table's date and origin.
    std::wstring TablesLine() const;
    // Origin and date of a table, for the route query's answer.
    std::wstring TableNote(TableKind kind) const;

    // The route query's answers ("route ...") go to this handler while it
    // is set (null: none).
    void OnRouteAnswer(std::function<void(const std::string&)> handler) { m_routeAnswer = std::move(handler); }

private:
    void StartCheck(bool byUser);
    void OnChecked(CheckOutcome* outcome);
    void OnSetup(struct SetupOutcome* outcome);
    void OnProxyAnswer();
    void WaitForAnswers();
    void Announce(const std::string& version);

    HWND m_window;
    CSystemTray& m_tray;
    Connection& m_connection;
    UpdateSettings m_settings;
    bool m_enabled = false;
    std::wstring m_folder;
    // Shared with the threads, which may still run while the process ends.
    std::shared_ptr<UpdateState> m_state = std::make_shared<UpdateState>();
    TableKeeper m_keeper;
    HANDLE m_stop = nullptr; // set at exit: the threads' downloads end
    bool m_checking = false;
    bool m_checkByUser = false;
    bool m_installing = false;
    bool m_lookedThisRun = false;
    bool m_lookDue = false; // the 24 hours passed while no tunnel was up
    std::string m_newVersion;
    std::function<void(const std::string&)> m_routeAnswer;
};
