// restore_plan_test.cpp: what follows a failed attempt or a lost tunnel, as a
// table. Each row drives a RestorePlan the way the connection controller
// does (the phase follows each decision: a stop is Idle, a pause or a probe
// is Pausing, the attempt after a pause or a "go now" is Restoring) and
// reads every decision as a line:
//
//   step [, end client] [, show LOOK] [(reason)] [; try SERVER [after switch from SERVER (cause)]]
//
// Rows named after a test carry its checks: those of connection_test and
// restore_timing_test, which still run as they were, and those of the
// failover's decisions, which failover_test held before this table; and the
// sequences that the end-to-end cases (failover_e2e, restore_e2e) run for
// real.
#include "restore_plan.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The label of an entry ("A" of "A;127.0.0.1;a"), the whole entry without one.
std::string Label(const std::wstring& entry)
{
    size_t semicolon = entry.find(L';');
    return Narrow(semicolon == 0 || semicolon == std::wstring::npos ? entry : entry.substr(0, semicolon));
}

const char* StateName(ConnectionState state)
{
    switch (state) {
    case ConnectionState::AccessDenied:
        return "denied";
    case ConnectionState::TimedOut:
        return "out";
    case ConnectionState::Refused:
        return "refused";
    case ConnectionState::HostKeyChanged:
        return "host key";
    case ConnectionState::PassphraseWrong:
        return "passphrase wrong";
    case ConnectionState::KeyUnusable:
        return "key unusable";
    case ConnectionState::KeyFileMissing:
        return "key file missing";
    case ConnectionState::Connecting:
        return "no word";
    case ConnectionState::Stopped:
        return "stopped";
    default:
        return "?";
    }
}

// The word the controller hands over with a failure.
const wchar_t* WordOf(ConnectionState state)
{
    switch (state) {
    case ConnectionState::AccessDenied:
        return L"denied";
    case ConnectionState::TimedOut:
        return L"out";
    case ConnectionState::Refused:
        return L"refused";
    case ConnectionState::HostKeyChanged:
        return L"host key changed";
    case ConnectionState::PassphraseWrong:
        return L"passphrase wrong";
    case ConnectionState::KeyUnusable:
        return L"key unusable";
    case ConnectionState::KeyFileMissing:
        return L"key file missing";
    case ConnectionState::PassphraseNeeded:
        return L"passphrase needed";
    default:
        return L"-";
    }
}

std::string Describe(const Decision& d)
{
    static const char* const Steps[] = {"nothing", "stop", "wait", "probe", "go now", "ask passphrase"};
    static const char* const Looks[] = {"", "outcome", "lost", "all down", "restoring", "animation"};
    std::string line = Steps[static_cast<int>(d.step)];
    if (d.step == Step::Wait)
        line += " " + std::to_string(d.waitMs / 1000) + "s";
    if (d.step == Step::Probe) {
        for (const std::wstring& entry : d.probe)
            line += " " + Label(entry);
        line += " at " + std::to_string(d.probePort);
    }
    if (d.endClient)
        line += ", end client";
    if (d.look != Look::Unchanged) {
        line += std::string(", show ") + Looks[static_cast<int>(d.look)];
        if (d.look == Look::Outcome || d.look == Look::AllDown)
            line += std::string(" ") + StateName(d.shown);
    }
    if (!d.reason.empty())
        line += " (" + Narrow(d.reason) + ")";
    // Servers that answered but whose host key was never seen; "named" when
    // a balloon names them.
    if (!d.unseen.empty()) {
        line += d.announceUnseen ? ", named unseen" : ", unseen";
        for (const std::wstring& entry : d.unseen)
            line += " " + Label(entry);
    }
    return line;
}

// What happens, as the controller tells the plan.
enum class Kind {
    Connect,     // Connect by the user or at start (an attempt begins)
    Fail,        // the pending attempt ends with word
    Probed,      // the probes are over with probed
    Up,          // the pending attempt says "granted"
    Lose,        // the tunnel that was up is gone
    Resume,      // resume from sleep, or a burst of address changes
    Disconnect,  // the user's Disconnect (the plan is not asked)
    Choose,      // the settings' default_server becomes entry
    FailoverOff, // auto_failover=0 from now on
    End,         // the program is ending
};

struct Event {
    Kind kind;
    ConnectionState word = ConnectionState::Connecting;
    std::vector<ProbedEntry> probed = {};
    std::wstring entry = L"";
};

Event Connect()
{
    return {Kind::Connect};
}
Event Fail(ConnectionState word)
{
    return {Kind::Fail, word};
}
Event Probed(std::vector<ProbedEntry> probed)
{
    return {Kind::Probed, ConnectionState::Connecting, std::move(probed)};
}
Event Up()
{
    return {Kind::Up};
}
Event Lose()
{
    return {Kind::Lose};
}
Event Resume()
{
    return {Kind::Resume};
}
Event Disconnect()
{
    return {Kind::Disconnect};
}
Event Choose(const wchar_t* entry)
{
    return {Kind::Choose, ConnectionState::Connecting, {}, entry};
}
Event FailoverOff()
{
    return {Kind::FailoverOff};
}
Event End()
{
    return {Kind::End};
}

ProbedEntry Answered(const wchar_t* entry, DWORD ms)
{
    return {entry, {ProbeResult::Answered, ms}};
}
ProbedEntry Failed(const wchar_t* entry, ProbeResult result)
{
    return {entry, {result, 0}};
}
// Answered, but its host key was never seen: stored by no connection, pinned
// nowhere.
ProbedEntry Unseen(const wchar_t* entry, DWORD ms)
{
    return {entry, {ProbeResult::Answered, ms}, false};
}

constexpr ConnectionState Denied = ConnectionState::AccessDenied;
constexpr ConnectionState Out = ConnectionState::TimedOut;
constexpr ConnectionState Refused = ConnectionState::Refused;
constexpr ConnectionState HostKey = ConnectionState::HostKeyChanged;
constexpr ConnectionState NoWord = ConnectionState::Connecting;
constexpr ConnectionState PassphraseWrong = ConnectionState::PassphraseWrong;
constexpr ConnectionState KeyUnusable = ConnectionState::KeyUnusable;
constexpr ConnectionState KeyFileMissing = ConnectionState::KeyFileMissing;
constexpr ConnectionState PassphraseNeeded = ConnectionState::PassphraseNeeded;

const wchar_t* const A = L"A;127.0.0.1;a";
const wchar_t* const B = L"B;127.0.0.2;b";
const wchar_t* const C = L"C;127.0.0.3;c";

struct Line {
    Event event;
    std::string expect;
};

struct Row {
    const char* name;
    std::vector<std::wstring> servers; // the server list
    std::vector<Line> lines;
    bool autoReconnect = true;
    std::wstring chosen = A; // default_server
};

// Drives the plan as the controller does and returns the line of each event.
class Driver {
public:
    explicit Driver(const Row& row)
        : m_chosen(row.chosen)
    {
        m_facts.autoReconnect = row.autoReconnect;
        for (const std::wstring& entry : row.servers)
            m_facts.servers.push_back({entry});
    }

    std::string Run(const Event& e)
    {
        switch (e.kind) {
        case Kind::Connect:
            m_plan.StartOver();
            m_phase = Phase::Attempting;
            return Attempt().substr(2);
        case Kind::Fail:
            return Carry(m_plan.AttemptFailed({e.word, WordOf(e.word)}, m_phase, m_facts));
        case Kind::Probed:
            EXPECT_EQ(m_phase, Phase::Pausing) << "probes end in a pause";
            return Carry(m_plan.ProbesDone(e.probed));
        case Kind::Up: {
            m_plan.Connected(m_phase);
            m_phase = Phase::Connected;
            std::string line = "up";
            if (!m_plan.SwitchedTo().empty())
                line += " on " + Label(m_plan.SwitchedTo()) + ", switched";
            return line + (m_plan.CameFromRestore() ? ", restored" : "");
        }
        case Kind::Lose:
            return Carry(m_plan.Lost(m_phase, m_facts));
        case Kind::Resume:
            return Carry(m_plan.RestoreNow(m_phase, State()));
        case Kind::Disconnect:
            m_phase = Phase::Idle;
            return "";
        case Kind::Choose:
            m_chosen = e.entry;
            return "";
        case Kind::FailoverOff:
            m_facts.autoFailover = false;
            return "";
        case Kind::End:
            m_phase = Phase::Ending;
            return "";
        }
        return "?";
    }

private:
    ConnectionState State() const
    {
        if (m_phase == Phase::Connected)
            return ConnectionState::Connected;
        return m_phase == Phase::Idle ? ConnectionState::Stopped : ConnectionState::Connecting;
    }

    std::string Attempt()
    {
        NextServer next = m_plan.NextAttempt(m_chosen, 22);
        std::string line = "; try " + Label(next.server);
        if (!next.switchedFrom.empty())
            line += " after switch from " + Label(next.switchedFrom) + " (" + Narrow(next.cause) + ")";
        return line;
    }

    std::string Carry(const Decision& d)
    {
        std::string line = Describe(d);
        switch (d.step) {
        case Step::Nothing:
            break;
        case Step::Stop:
            m_phase = Phase::Idle;
            break;
        case Step::AskPassphrase: // the user answers: the same attempt again
            m_phase = IsRestorePhase(m_phase) ? Phase::Restoring : Phase::Attempting;
            line += Attempt();
            break;
        case Step::Probe:
            m_phase = Phase::Pausing;
            break;
        case Step::Wait: // the pause ends
        case Step::GoNow:
            m_phase = Phase::Restoring;
            line += Attempt();
            break;
        }
        return line;
    }

    RestorePlan m_plan;
    RestoreFacts m_facts;
    std::wstring m_chosen;
    Phase m_phase = Phase::Idle;
};

const std::vector<std::wstring> ABC = {A, B, C};

// Connected to A, then lost: the restore's first attempt.
std::vector<Line> UpThenLost()
{
    return {
        {Connect(), "try A"},
        {Up(), "up"},
        {Lose(), "wait 1s, end client, show restoring (lost); try A"},
    };
}

std::vector<Line> Then(std::vector<Line> first, const std::vector<Line>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

const std::vector<Row>& Rows()
{
    static const std::vector<Row> rows = {
        // ---- a single attempt -------------------------------------------
        {"connection_test EveryFailedAttemptEndsRed: each word ends it red",
         {A},
         {{Connect(), "try A"},
          {Fail(Denied), "stop, show outcome denied"},
          {Connect(), "try A"},
          {Fail(Out), "stop, show outcome out"},
          {Connect(), "try A"},
          {Fail(Refused), "stop, show outcome refused"},
          {Connect(), "try A"},
          {Fail(HostKey), "stop, show outcome host key"},
          {Connect(), "try A"},
          {Fail(NoWord), "stop, show outcome no word"}}},
        {"failover_test NothingElseListed: an empty list",
         {},
         {{Connect(), "try A"}, {Fail(Refused), "stop, show outcome refused"}}},
        {"failover_test NothingElseListed: one server, the one in use; failover_e2e bad_input: one server",
         {A},
         {{Connect(), "try A"}, {Fail(Refused), "stop, show outcome refused"}}},
        {"failover_test NothingElseListed: one host, three entries",
         {A, L"A twice;127.0.0.1;", L"a upper;127.0.0.1;"},
         {{Connect(), "try A"}, {Fail(Refused), "stop, show outcome refused"}}},
        {"failover_test NothingElseListed: entries without a host",
         {L"NoHost", L"Empty;;"},
         {{Connect(), "try A"}, {Fail(Refused), "stop, show outcome refused"}}},
        {"failover_test NothingElseListed: auto_failover=0; failover_e2e bad_input: auto_failover=0",
         ABC,
         {{FailoverOff(), ""}, {Connect(), "try A"}, {Fail(Refused), "stop, show outcome refused"}}},
        {"failover_e2e wrong_password, restore_e2e first_wrong_password: denied never fails over",
         ABC,
         {{Connect(), "try A"}, {Fail(Denied), "stop, show outcome denied"}}},
        {"a changed host key never fails over",
         ABC,
         {{Connect(), "try A"}, {Fail(HostKey), "stop, show outcome host key"}}},
        {"failover_test ASingleAttemptProbesAfterOneFailure: no other server answers, its own failure",
         {A, B},
         {{Connect(), "try A"},
          {Fail(Refused), "probe B at 22, show animation (refused)"},
          {Probed({Failed(B, ProbeResult::NoAnswer)}), "stop, show outcome refused"}}},
        {"a single attempt without a word probes too, and ends as the network error",
         {A, B},
         {{Connect(), "try A"},
          {Fail(NoWord), "probe B at 22, show animation (-)"},
          {Probed({}), "stop, show outcome no word"}}},
        {"failover_e2e bad_input: the chosen server down at start, a list with a repeated host, no host, a name "
         "that resolves nowhere",
         {L"Dup;127.0.0.1;x", A, L"NoHost", L"Nowhere;no-such-server.invalid;", C, L"Two again;127.0.0.2;"},
         {{Connect(), "try A"},
          {Fail(Refused), "probe NoHost Nowhere C Two again at 22, show animation (refused)"},
          {Probed({Failed(L"NoHost", ProbeResult::NoHost),
                   Failed(L"Nowhere;no-such-server.invalid;", ProbeResult::NameNotFound), Answered(C, 9),
                   Failed(L"Two again;127.0.0.2;", ProbeResult::Refused)}),
           "go now, end client; try C after switch from A (refused)"},
          {Up(), "up on C, switched, restored"}}},
        {"a single attempt's failover runs down the servers that answered at the restore's pace; the last "
         "switch's cause is shown",
         ABC,
         {{Connect(), "try A"},
          {Fail(Refused), "probe B C at 22, show animation (refused)"},
          {Probed({Answered(B, 5), Answered(C, 9)}), "go now, end client; try B after switch from A (refused)"},
          {Fail(Out), "wait 1s, end client (out); try C after switch from A (out)"},
          {Fail(Refused), "stop, show outcome out"}}},
        {"auto_failover switched off during a single attempt's failover: its failure",
         {A, B},
         {{Connect(), "try A"},
          {Fail(Refused), "probe B at 22, show animation (refused)"},
          {Probed({Answered(B, 5)}), "go now, end client; try B after switch from A (refused)"},
          {FailoverOff(), ""},
          {Fail(Out), "stop, show outcome refused"}}},
        {"denied on the server switched to stops at once",
         {A, B},
         {{Connect(), "try A"},
          {Fail(Refused), "probe B at 22, show animation (refused)"},
          {Probed({Answered(B, 5)}), "go now, end client; try B after switch from A (refused)"},
          {Fail(Denied), "stop, show outcome denied"}}},

        // ---- key login and host keys --------------------------------------
        {"a private key that cannot be used stops at once, never retried, never failed over",
         ABC,
         {{Connect(), "try A"},
          {Fail(PassphraseWrong), "stop, show outcome passphrase wrong"},
          {Connect(), "try A"},
          {Fail(KeyUnusable), "stop, show outcome key unusable"},
          {Connect(), "try A"},
          {Fail(KeyFileMissing), "stop, show outcome key file missing"}}},
        {"a private key that cannot be used stops a restore too", ABC,
         Then(UpThenLost(), {{Fail(PassphraseWrong), "stop, show outcome passphrase wrong"}})},
        {"a key that needs its passphrase asks, then the same server at once, in a single attempt or a restore",
         {A, B},
         Then({{Connect(), "try A"}, {Fail(PassphraseNeeded), "ask passphrase; try A"}, {Up(), "up"}},
              {{Lose(), "wait 1s, end client, show restoring (lost); try A"},
               {Fail(PassphraseNeeded), "ask passphrase; try A"},
               {Up(), "up, restored"}})},
        {"failover_e2e unseen_server: a single attempt's failover goes only to a server whose host key is known",
         ABC,
         {{Connect(), "try A"},
          {Fail(Refused), "probe B C at 22, show animation (refused)"},
          {Probed({Unseen(B, 3), Answered(C, 9)}), "go now, end client, unseen B; try C after switch from A (refused)"},
          {Up(), "up on C, switched, restored"}}},
        {"failover_e2e unseen_server: with only unseen servers answering, a single attempt ends with its failure and "
         "names them",
         ABC,
         {{Connect(), "try A"},
          {Fail(Refused), "probe B C at 22, show animation (refused)"},
          {Probed({Unseen(B, 3), Unseen(L"B again;127.0.0.2;", 2), Unseen(C, 9)}),
           "stop, show outcome refused, named unseen B C"}}},
        {"a restore with only unseen servers answering names them once and goes on with the server in use", ABC,
         Then(UpThenLost(),
              {{Fail(Refused), "wait 2s, end client (refused); try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Unseen(B, 3), Failed(C, ProbeResult::Refused)}),
                "wait 4s, show all down refused (refused), named unseen B; try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Unseen(B, 3), Failed(C, ProbeResult::Refused)}), "wait 8s (refused), unseen B; try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Unseen(B, 3), Answered(C, 4)}),
                "go now, end client, show animation, unseen B; try C after switch from A (refused)"}})},
        {"failover_e2e unseen_late: servers first found by a later round of probes are named then, the look kept",
         ABC,
         Then(UpThenLost(),
              {{Fail(Refused), "wait 2s, end client (refused); try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Failed(B, ProbeResult::Refused), Failed(C, ProbeResult::Refused)}),
                "wait 4s, show all down refused (refused); try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Unseen(B, 3), Unseen(C, 4)}), "wait 8s (refused), named unseen B C; try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Unseen(B, 3), Unseen(C, 4)}), "wait 16s (refused), unseen B C; try A"}})},

        // ---- the restore of a lost tunnel -------------------------------
        {"connection_test ALostTunnelIsRestoredWithoutTheUser, restore_e2e session_killed",
         {A},
         Then(UpThenLost(), {{Up(), "up, restored"}})},
        {"connection_test WithAutoReconnectOff, restore_e2e no_auto_reconnect: a lost tunnel ends red",
         {A},
         {{Connect(), "try A"}, {Up(), "up"}, {Lose(), "stop, show lost"}},
         false},
        {"connection_test ARestoreStops: denied; restore_e2e password_changed",
         {A},
         Then(UpThenLost(), {{Fail(Denied), "stop, show outcome denied"}})},
        {"connection_test ARestoreStops: host key changed",
         {A},
         Then(UpThenLost(), {{Fail(HostKey), "stop, show outcome host key"}})},
        {"connection_test ARestoreStops: refused goes on with growing pauses; restore_e2e listener_stopped",
         {A},
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Fail(Refused), "wait 4s, end client (refused); try A"},
                             {Up(), "up, restored"}})},
        {"connection_test ARestoreStops: timed out goes on",
         {A},
         Then(UpThenLost(), {{Fail(Out), "wait 2s, end client (out); try A"},
                             {Fail(Out), "wait 4s, end client (out); try A"}})},
        {"connection_test ARestoreStops: a client that ends without a word goes on",
         {A},
         Then(UpThenLost(), {{Fail(NoWord), "wait 2s, end client (-); try A"},
                             {Fail(NoWord), "wait 4s, end client (-); try A"}})},
        {"restore_timing_test RetrySchedule: 1, 2, 4, 8, 16 s, then 30 s; a success starts it over",
         {A},
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Fail(Refused), "wait 4s, end client (refused); try A"},
                             {Fail(Refused), "wait 8s, end client (refused); try A"},
                             {Fail(Refused), "wait 16s, end client (refused); try A"},
                             {Fail(Refused), "wait 30s, end client (refused); try A"},
                             {Fail(Refused), "wait 30s, end client (refused); try A"},
                             {Up(), "up, restored"},
                             {Lose(), "wait 1s, end client, show restoring (lost); try A"},
                             {Fail(Refused), "wait 2s, end client (refused); try A"}})},
        {"connection_test ResumeAndAddressChanges: resume or new addresses restore a tunnel that is up; none "
         "after Disconnect",
         {A},
         {{Connect(), "try A"},
          {Up(), "up"},
          {Resume(), "go now, end client, show animation; try A"},
          {Up(), "up, restored"},
          {Disconnect(), ""},
          {Resume(), "nothing"}}},
        {"restore_e2e resume: during a restore, an attempt at once, the schedule going on",
         {A},
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Resume(), "go now, end client; try A"},
                             {Fail(Refused), "wait 4s, end client (refused); try A"}})},
        {"nothing is restored while the program ends",
         {A, B},
         {{Connect(), "try A"},
          {Up(), "up"},
          {End(), ""},
          {Lose(), "nothing"},
          {Fail(Refused), "nothing"},
          {Resume(), "nothing"}}},

        // ---- the failover of a restore ----------------------------------
        {"failover_test ASingleAttemptProbesAfterOneFailureARestoreAfterTwo: a restore probes after two",
         {A, B},
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Fail(Out), "probe B at 22, end client (out)"}})},
        {"failover_e2e switch: the server in use goes down, the fastest other one next; it stays there; the next "
         "Connect goes to the chosen server first",
         ABC,
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Fail(Refused), "probe B C at 22, end client (refused)"},
                             {Probed({Answered(B, 40), Answered(C, 12)}),
                              "go now, end client; try C after switch from A (refused)"},
                             {Up(), "up on C, switched, restored"},
                             {Lose(), "wait 1s, end client, show restoring (lost); try C"},
                             {Up(), "up, restored"},
                             {Connect(), "try A"}})},
        {"failover_test TheNextConnectGoesToTheChosenServerFirst: a restore stays on the server in use whatever "
         "default_server says",
         {A, B},
         {{Connect(), "try A"},
          {Up(), "up"},
          {Choose(B), ""},
          {Lose(), "wait 1s, end client, show restoring (lost); try A"},
          {Up(), "up, restored"},
          {Connect(), "try B"}}},
        {"failover_e2e all_down: red once, the restore going on with the server in use at its pace, the others "
         "probed after each failure; one back brings the animation back",
         ABC,
         Then(UpThenLost(),
              {{Fail(Refused), "wait 2s, end client (refused); try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Failed(B, ProbeResult::Refused), Failed(C, ProbeResult::Refused)}),
                "wait 4s, show all down refused (refused); try A"},
               {Fail(Refused), "probe B C at 22, end client (refused)"},
               {Probed({Failed(B, ProbeResult::Refused), Failed(C, ProbeResult::NoAnswer)}),
                "wait 8s (refused); try A"},
               {Fail(Out), "probe B C at 22, end client (out)"},
               {Probed({Failed(B, ProbeResult::Refused), Answered(C, 7)}),
                "go now, end client, show animation; try C after switch from A (out)"},
               {Up(), "up on C, switched, restored"}})},
        {"a server switched to during a restore that fails goes on to the next that answered, then back to the "
         "server in use",
         ABC,
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Fail(Refused), "probe B C at 22, end client (refused)"},
                             {Probed({Answered(B, 5), Answered(C, 9)}),
                              "go now, end client; try B after switch from A (refused)"},
                             {Fail(Out), "wait 4s, end client (out); try C after switch from A (out)"},
                             {Fail(Out), "wait 8s, end client (out); try A"},
                             {Fail(Refused), "probe B C at 22, end client (refused)"}})},
        {"a restore with auto_failover=0 stays on the server in use",
         ABC,
         Then(Then({{FailoverOff(), ""}}, UpThenLost()), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                                                           {Fail(Refused), "wait 4s, end client (refused); try A"},
                                                           {Fail(Refused), "wait 8s, end client (refused); try A"}})},
        {"the server in use under another label counts as the server in use",
         {A, L"A again;127.0.0.1;", B},
         Then(UpThenLost(), {{Fail(Refused), "wait 2s, end client (refused); try A"},
                             {Fail(Refused), "probe B at 22, end client (refused)"}})},
    };
    return rows;
}

TEST(RestorePlan, DecidesWhatFollowsAsTheTableSays)
{
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        Driver driver(row);
        for (size_t i = 0; i < row.lines.size(); ++i)
            EXPECT_EQ(driver.Run(row.lines[i].event), row.lines[i].expect) << "line " << i + 1;
    }
}

TEST(FailoverOrder, FastestFirstOnePerHostNeverTheServerInUseNorAnUnseenOne)
{
    const std::vector<ProbedEntry> probed = {
        Answered(L"A;10.0.0.1;a", 5),      // the server in use
        Answered(L"B;10.0.0.2;b", 90),     //
        Answered(L"C;10.0.0.3;c", 12),     //
        Answered(L"C again;10.0.0.3;", 3), // same host as C, faster: counts once, first seen
        Answered(L"a-case;10.0.0.1;x", 1), // the in-use host again
        Failed(L"D;10.0.0.4;", ProbeResult::Refused),
        Failed(L"NoHost", ProbeResult::NoHost),
        Answered(L"E;10.0.0.5;e", 12), // as fast as C: after it, as listed
        Answered(L"Empty;;", 1),       // no host
    };
    EXPECT_EQ(FailoverOrder(probed, L"A;10.0.0.1;a"),
              (std::vector<std::wstring>{L"C;10.0.0.3;c", L"E;10.0.0.5;e", L"B;10.0.0.2;b"}));
    EXPECT_TRUE(FailoverOrder({}, L"A;10.0.0.1;a").empty());
    EXPECT_TRUE(FailoverOrder({Failed(L"B;10.0.0.2;", ProbeResult::NoAnswer)}, L"").empty());
    // Never one whose host key was never seen.
    EXPECT_EQ(FailoverOrder({Unseen(L"B;10.0.0.2;b", 1), Answered(L"C;10.0.0.3;c", 50)}, L"A;10.0.0.1;a"),
              std::vector<std::wstring>{L"C;10.0.0.3;c"});
}

} // namespace

// The tunnel's further SSH connections, as a table: each row is a sequence
// of events ("up 2": slot 2 is up; "lost 2 3": slot 2 lost with 3 further
// ones still up; "denied", "closed", "never") and the decision each end gets, as
// "again 1000", "limit" (found now), "stop" (held back by a limit found
// before). allowed: ExtrasAllowed(7) after the row.
namespace {

struct ExtraRow {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> decisions;
    size_t allowed;
};

std::string RunExtraEvent(RestorePlan& plan, const std::string& event)
{
    char what[16] = "";
    unsigned slot = 0, upNow = 0;
    sscanf(event.c_str(), "%15s %u %u", what, &slot, &upNow);
    std::string kind = what;
    if (kind == "up") {
        plan.ExtraUp(slot);
        return "";
    }
    if (kind == "startover") {
        plan.StartOver();
        return "";
    }
    ExtraEnd how = kind == "denied"   ? ExtraEnd::Denied
                   : kind == "closed" ? ExtraEnd::Closed
                   : kind == "never"  ? ExtraEnd::NeverUp
                                      : ExtraEnd::Lost;
    ExtraDecision d = plan.ExtraEnded(slot, how, upNow);
    if (d.again)
        return "again " + std::to_string(d.waitMs);
    return d.limitFound ? "limit" : "stop";
}

} // namespace

TEST(RestorePlan, FurtherConnectionsComeBackOrStopAtTheAccountsLimit)
{
    const ExtraRow rows[] = {
        {"a lost one comes back at the restore's pace, from the first pause after each time up",
         {"up 1", "lost 1 0", "lost 1 0", "lost 1 0", "up 1", "lost 1 0"},
         {"again 1000", "again 2000", "again 4000", "again 1000"},
         7},
        {"each slot has its own pauses",
         {"up 1", "up 2", "lost 1 1", "lost 2 0", "lost 1 0"},
         {"again 1000", "again 1000", "again 2000"},
         7},
        {"a refused login while the first is up: the ones up are what the account allows, found once",
         {"up 1", "up 2", "denied 3 2", "denied 4 2"},
         {"limit", "stop"},
         2},
        {"a lost one within the limit still comes back; a refusal lowers the limit",
         {"up 1", "up 2", "denied 3 2", "lost 1 1", "denied 1 1"},
         {"limit", "again 1000", "stop"},
         1},
        {"no further login at all allowed", {"denied 1 0"}, {"limit"}, 0},
        {"a server that ends the login without a word limits the account as a refusal does",
         {"up 1", "closed 2 1", "never 3 1"},
         {"limit", "stop"},
         1},
        {"three ends before being up in a row count as the limit; being up in between starts the count over",
         {"never 1 0", "never 1 0", "up 1", "lost 1 0", "never 1 0", "never 1 0", "never 1 0"},
         {"again 1000", "again 2000", "again 1000", "again 2000", "again 4000", "limit"},
         0},
        {"the next Connect forgets the limit", {"denied 1 0", "startover", "never 2 0"}, {"limit", "again 1000"}, 7},
    };
    for (const ExtraRow& row : rows) {
        SCOPED_TRACE(row.name);
        RestorePlan plan;
        plan.StartOver();
        std::vector<std::string> got;
        for (const std::string& event : row.events) {
            std::string d = RunExtraEvent(plan, event);
            if (!d.empty())
                got.push_back(d);
        }
        EXPECT_EQ(row.decisions, got);
        EXPECT_EQ(row.allowed, plan.ExtrasAllowed(7));
    }
}
