// table_keeper.h: which routing tables the HTTP proxy uses, the one beside
// the program or an updated one, and the changes between them. It lives on
// the UI thread, which alone writes to the proxy's channel and hears its
// answers ("table KIND ok DATE N", "table KIND failed REASON"; polipo's
// control.h):
//
// - an update's checked download is put in use (the file in use copied to
//   the previous one first) and the proxy is told to load it; the proxy
//   answers that it loaded, and the state records it, or that it did not,
//   and the previous version comes back (the proxy kept the table it had),
//   the download is remembered as refused and never fetched again;
// - each start of the proxy is told the updated tables in use; one that no
//   longer loads gives way to the previous one, then to the one beside the
//   program;
// - an answer that does not come within the wait counts as not loaded for
//   a download (nothing unconfirmed stays in use), and as nothing for a
//   start (the next start asks again).
//
// About shows each table's date and whether it is built in or updated.
#pragma once

#include "manifest.h"
#include "update_files.h"
#include "update_state.h"

#include <functional>
#include <string>

class TableKeeper {
public:
    // Writes one line on the proxy's channel; false when no proxy runs.
    using SendLine = std::function<bool(const std::string&)>;
    // The longest wait for the proxy's answer (tests shorten it).
    static constexpr DWORD AnswerWaitMs = 15000;
    void SetAnswerWait(DWORD ms) { m_answerWaitMs = ms; }

    void Init(const std::wstring& folder, UpdateState* state, SendLine send);

    // The proxy has (re)started: the updated tables in use are named to it.
    void ProxyStarted();
    // Puts a checked download in use and tells the proxy; false when the
    // files could not be changed (the download is then removed, logged).
    bool Install(TableKind kind, const std::wstring& download, const ManifestItem& item);
    // An answer of the proxy; false when it was no table's answer.
    bool OnAnswer(const std::string& line);
    // The wait for an answer is over (the UI's timer); true while another
    // answer is still awaited.
    bool OnWaitOver();
    // Whether an answer is awaited, and since when (GetTickCount64).
    bool Waiting() const;

    struct Shown {
        std::string date;
        bool updated = false;
    };
    Shown InUse(TableKind kind) const;

private:
    enum class Step { None, Naming, Installing, Restoring };
    struct Table {
        Step step = Step::None;
        ManifestItem item; // of the download being installed
        ULONGLONG since = 0;
        Shown shown;
    };
    Table& Of(TableKind kind) { return m_tables[kind == TableKind::Domestic ? 0 : 1]; }
    const Table& Of(TableKind kind) const { return m_tables[kind == TableKind::Domestic ? 0 : 1]; }
    bool Name(TableKind kind, Step step);
    void Loaded(TableKind kind, const std::string& date);
    // fileAtFault: the proxy refused the file (it is not fetched again);
    // otherwise no answer came.
    void NotLoaded(TableKind kind, const std::wstring& why, bool fileAtFault);

    std::wstring m_folder;
    UpdateState* m_state = nullptr;
    SendLine m_send;
    DWORD m_answerWaitMs = AnswerWaitMs;
    Table m_tables[2];
};
