// table_keeper.cpp: the tables in use and their changes; see table_keeper.h.
#include "table_keeper.h"

#include "log.h"
#include "latin1.h"
#include "resource.h"
#include "strings.h"

// Tracks, for each kind of table, whether the built-in or an updated file is in use, and carries
// each change through to the proxy's answer. Install puts a download in place and Name tells the
// proxy its path; OnAnswer later passes the reply to Loaded or NotLoaded, and OnWaitOver handles a
// reply that never came. The step in each Table says what its pending answer is for. Init must run
// first, since the other methods use the folder, state and sender it sets.
void TableKeeper::Init(const std::wstring& folder, UpdateState* state, SendLine send)
{
    m_folder = folder;
    m_state = state;
    m_send = std::move(send);
    for (TableKind kind : TableKinds) {
        Table& t = Of(kind);
        std::wstring updated = UpdatedTablePath(m_folder, kind);
        // With no folder, the built-in table is shown. The date comes from the file for now;
        // Loaded replaces it with the proxy's.
        bool isUpdated = !m_folder.empty() && FileExists(updated);
        t.shown.updated = isUpdated;
        t.shown.date = TableDateOf(isUpdated ? updated : BuiltInTablePath(kind));
    }
}

bool TableKeeper::Name(TableKind kind, Step step)
{
    Table& t = Of(kind);
    std::string line = std::string("table ") + TableChannelName(kind) + " " + Utf8Of(UpdatedTablePath(m_folder, kind));
    // Step and time are set before the line goes out, so an answer can be matched as soon as the
    // line is sent. Without a sender, or when sending fails, nothing is pending.
    t.step = step;
    t.since = GetTickCount64();
    if (m_send && m_send(line))
        return true;
    t.step = Step::None;
    return false;
}

void TableKeeper::ProxyStarted()
{
    for (TableKind kind : TableKinds) {
        Table& t = Of(kind);
        if (m_folder.empty() || !FileExists(UpdatedTablePath(m_folder, kind))) {
            t.shown.updated = false;
            t.shown.date = TableDateOf(BuiltInTablePath(kind));
            continue;
        }
        // A download in the middle of being installed is named again: the
        // answer of this start counts for it.
        Name(kind, t.step == Step::Installing ? Step::Installing : Step::Naming);
    }
}

// Takes over the download: each refusal deletes it. True means the file was put in place, even if
// it was taken back at once for want of a proxy.
bool TableKeeper::Install(TableKind kind, const std::wstring& download, const ManifestItem& item)
{
    Table& t = Of(kind);
    std::wstring itemName = WideOfUtf8(item.name), version = WideOfUtf8(item.version);
    if (t.step == Step::Installing || t.step == Step::Restoring) {
        // One change at a time; the next look fetches it again.
        DeleteFileW(download.c_str());
        return false;
    }
    DWORD error = 0;
    if (!PutTableInUse(download, UpdatedTablePath(m_folder, kind), PreviousTablePath(m_folder, kind), error)) {
        DeleteFileW(download.c_str());
        LogFormat(IDS_LOG_ITEM_REFUSED, itemName.c_str(), version.c_str(),
                  FormatString(IDS_WHY_DISK, static_cast<unsigned>(error)).c_str());
        return false;
    }
    // Kept because the answer names only the table and a date, while Loaded must record the
    // version and hash.
    t.item = item;
    if (!Name(kind, Step::Installing)) {
        // No proxy to load it: nothing unconfirmed stays in use.
        t.step = Step::Installing;
        // Name has reset the step, and NotLoaded does nothing at None, hence the line above. With
        // false the hash is not marked as refused, so the same item may be tried again.
        NotLoaded(kind, FormatString(IDS_WHY_NO_PROXY_ANSWER), false);
    }
    return true;
}

bool TableKeeper::OnAnswer(const std::string& line)
{
    for (TableKind kind : TableKinds) {
        std::string head = std::string("table ") + TableChannelName(kind) + " ";
        if (line.compare(0, head.size(), head) != 0)
            continue;
        // From "ok 2026-09-01" the date is the ten characters after "ok "; a failure's reason is
        // cut to 300 bytes.
        std::string rest = line.substr(head.size());
        if (rest.compare(0, 3, "ok ") == 0)
            Loaded(kind, rest.substr(3, 10));
        else if (rest.compare(0, 7, "failed ") == 0)
            NotLoaded(kind, WideOfUtf8(rest.substr(7, 300)), true);
        else
            return false;
        return true;
    }
    return false;
}

void TableKeeper::Loaded(TableKind kind, const std::string& date)
{
    Table& t = Of(kind);
    std::string name = TableItemName(kind);
    // Only a new download changes the saved state; a table named again or restored keeps what is
    // recorded.
    if (t.step == Step::Installing) {
        m_state->Set({{name + ".sha256", t.item.sha256},
                      {name + ".version", t.item.version},
                      {name + ".date", t.item.date},
                      {name + ".refused", ""}});
        LogFormat(IDS_LOG_TABLE_IN_USE, WideOfUtf8(name).c_str(), WideOfUtf8(t.item.version).c_str(),
                  WideOfUtf8(date).c_str());
    }
    t.step = Step::None;
    t.shown.updated = true;
    t.shown.date = date;
}

void TableKeeper::NotLoaded(TableKind kind, const std::wstring& why, bool fileAtFault)
{
    Table& t = Of(kind);
    std::string name = TableItemName(kind);
    std::wstring inUse = UpdatedTablePath(m_folder, kind);
    // Saved before it is cleared, because the choices below depend on it and Name may set a new
    // step.
    Step step = t.step;
    t.step = Step::None;
    if (step == Step::None)
        return; // an answer nobody waits for (a stale one)
    std::wstring version = WideOfUtf8(step == Step::Installing ? t.item.version : m_state->Get(name + ".version"));
    // The recorded hash is left alone here: Loaded has not replaced it, so it still belongs to the
    // table before this download.
    if (step == Step::Installing && fileAtFault)
        m_state->Set(name + ".refused", t.item.sha256);
    else
        m_state->Set(name + ".sha256", ""); // what is in use now is not known: the next look fetches afresh
    bool previous = FallBackToPrevious(inUse, PreviousTablePath(m_folder, kind));
    if (!previous)
        m_state->Set({{name + ".sha256", ""}, {name + ".version", ""}, {name + ".date", ""}});
    std::wstring restored = StringAlternative(IDS_TABLE_FALLBACK, previous ? 0 : 1);
    LogFormat(IDS_LOG_TABLE_NOT_LOADED, WideOfUtf8(name).c_str(), version.c_str(), why.c_str(), restored.c_str());
    if (previous) {
        // The proxy kept what it had; the file goes back to be named again at
        // the proxy's next start, and is named now to learn its date.
        if (step == Step::Restoring || !Name(kind, Step::Restoring)) {
            FallBackToPrevious(inUse, PreviousTablePath(m_folder, kind));
            t.shown.updated = false;
            t.shown.date = TableDateOf(BuiltInTablePath(kind));
        }
        return;
    }
    t.shown.updated = false;
    t.shown.date = TableDateOf(BuiltInTablePath(kind));
}

bool TableKeeper::OnWaitOver()
{
    ULONGLONG now = GetTickCount64();
    for (TableKind kind : TableKinds) {
        Table& t = Of(kind);
        if (t.step == Step::None || now - t.since < m_answerWaitMs)
            continue;
        // The file stays in place, as silence says nothing against it.
        if (t.step == Step::Naming)
            t.step = Step::None; // the next start names it again
        else
            NotLoaded(kind, FormatString(IDS_WHY_NO_PROXY_ANSWER), false);
    }
    // Asked after the loop, because NotLoaded may have begun a restore that needs a wait of its
    // own.
    return Waiting();
}

bool TableKeeper::Waiting() const
{
    // Names both kinds one by one, unlike the loops over TableKinds, so a new kind must be added
    // here as well.
    return Of(TableKind::Domestic).step != Step::None || Of(TableKind::Cn).step != Step::None;
}

TableKeeper::Shown TableKeeper::InUse(TableKind kind) const
{
    // While an install awaits its answer, this still describes the table before it.
    return Of(kind).shown;
}
