// connection_keys.cpp: the parts of the connection controller that concern
// key login and host keys: what an attempt's request carries beyond the
// password, the passphrase kept for a connection's restores, the changed host
// key the user reviews, and the servers the failover leaves alone because
// their host key was never seen.
//
// The passphrase is kept in a SecretString for the connection it was given
// for and wiped when that connection ends (a stop, Disconnect, Exit, a new
// Connect); it reaches the client only through its hand-over pipe.
#include "connection.h"

#include "log.h"
#include "process_utils.h"
#include "programs.h"
#include "proxy_switch.h"
#include "resource.h"
#include "settings.h"

#include <cwchar>
#include <string>

namespace {

// How long an SSH client ended by name gets to be gone before the next one.
constexpr DWORD ClientEndWaitMs = 100;

std::wstring HostOf(const std::wstring& entry)
{
    std::wstring host;
    ServerEntryHost(entry.c_str(), host);
    return host;
}

// A string of the table with one "%ls", filled.
std::wstring Formatted(UINT formatId, const std::wstring& text)
{
    wchar_t format[256] = L"";
    LoadStringW(AppInstance, formatId, format, 256);
    std::wstring made = format;
    size_t mark = made.find(L"%ls");
    if (mark != std::wstring::npos)
        made.replace(mark, 3, text);
    return made;
}

} // namespace

bool Connection::HostKeyKnown(const std::wstring& entry, int port)
{
    std::wstring host = HostOf(entry);
    return !host.empty() && (HostKeyStored(host, port) || !PinnedHostKeys(host).empty());
}

LaunchResult Connection::AddKeyLoginTo(LaunchRequest& request, const std::wstring& keyFile)
{
    KeyLogin login;
    login.keyFile = keyFile;
    login.useAgent = UseAgentOn();
    login.pins = PinnedHostKeys(request.host);
    // The passphrase given for this key file, in this connection.
    if (!m_passphrase.empty() && !keyFile.empty() && lstrcmpiW(m_passphraseKeyFile.c_str(), keyFile.c_str()) == 0)
        login.passphrase = &m_passphrase;
    if (m_accepted && lstrcmpiW(m_acceptedHost.c_str(), request.host.c_str()) == 0)
        login.acceptedKey = &m_acceptedKey;
    DWORD keyFileError = 0;
    int badPins = 0;
    LaunchResult result = AddKeyLogin(login, request, keyFileError, badPins);
    if (result == LaunchResult::KeyFileMissing || result == LaunchResult::KeyFileUnreadable) {
        LogFormat(IDS_LOG_KEY_FILE_MISSING, keyFile.c_str(), static_cast<unsigned long>(keyFileError));
        return result;
    }
    if (!keyFile.empty())
        LogFormat(IDS_LOG_KEY_LOGIN, keyFile.c_str(), login.useAgent ? L"on" : L"off");
    if (badPins > 0)
        LogFormat(IDS_LOG_BAD_PIN, request.host.c_str(), badPins);
    return result;
}

void Connection::ForgetConnectionSecrets()
{
    WipeBytes(&m_passphrase[0], m_passphrase.capacity());
    m_passphrase.clear();
    m_passphraseKeyFile.clear();
    m_accepted = false;
    m_acceptedKey.fill(0);
}

bool Connection::ConnectedHostKey(ReportedHostKey& key) const
{
    return m_phase == Phase::Connected && m_programs.LatestHostKey(key);
}

void Connection::PassphraseGiven(SecretString passphrase)
{
    if (m_phase != Phase::Asking) {
        WipeBytes(&passphrase[0], passphrase.capacity());
        return;
    }
    m_passphrase = std::move(passphrase);
    // The same attempt again, on the same server; a restore goes on as one.
    if (m_askedInRestore) {
        Enter(Phase::Restoring);
        m_view.ShowConnecting(0);
    } else {
        Enter(Phase::Attempting);
    }
    BeginAttempt();
}

void Connection::PassphraseRefused()
{
    if (m_phase != Phase::Asking)
        return;
    Enter(Phase::Idle);
    ForgetConnectionSecrets();
    LogFormat(IDS_LOG_PASSPHRASE_CANCELLED);
    // No tunnel, and none is coming.
    SetProxyEnable(0);
    m_state = ConnectionState::Stopped;
    m_view.ShowDisconnected();
}

void Connection::NoteChangedHostKey()
{
    m_changed = ChangedHostKey();
    m_changed.entry = m_attemptEntry;
    m_changed.host = m_attemptHost;
    m_changed.port = m_attemptPort;
    m_changed.offeredKnown = m_programs.LatestHostKey(m_changed.offered);
    m_changed.stored = StoredHostKeys(m_attemptHost, m_attemptPort);
    m_changed.pins = PinnedHostKeys(m_attemptHost);
    m_changedPending = true;
    std::wstring server = ServerLabel(m_attemptEntry.c_str(), ServerLabelForm::WithHost);
    LogFormat(IDS_LOG_HOST_KEY_OFFERED, server.c_str(), m_changed.offeredKnown ? m_changed.offered.type.c_str() : L"-",
              m_changed.offeredKnown ? FingerprintText(m_changed.offered.digest).c_str() : L"-");
}

void Connection::AcceptChangedHostKey()
{
    if (!m_changedPending)
        return;
    m_changedPending = false;
    std::wstring server = ServerLabel(m_changed.entry.c_str(), ServerLabelForm::WithHost);
    if (!m_changed.offeredKnown || !m_changed.pins.empty()) {
        // Nothing to accept: no key was reported, or the settings pin it.
        return;
    }
    LogFormat(IDS_LOG_HOST_KEY_ACCEPTED, server.c_str(), FingerprintText(m_changed.offered.digest).c_str());
    // A new connection, by the user, to that server; its client stores the
    // key only if the server offers exactly this one.
    ForgetConnectionSecrets();
    m_accepted = true;
    m_acceptedHost = m_changed.host;
    m_acceptedKey = m_changed.offered.digest;
    m_view.ShowPlain();
    Enter(Phase::Idle);
    EndProcessesByName(TunnelProgramName, 1, ClientEndWaitMs);
    m_probes.Cancel();
    m_plan.StartOver(m_changed.entry);
    BeginAttempt();
}

void Connection::DeclineChangedHostKey()
{
    if (!m_changedPending)
        return;
    m_changedPending = false;
    std::wstring server = ServerLabel(m_changed.entry.c_str(), ServerLabelForm::WithHost);
    LogFormat(IDS_LOG_HOST_KEY_DECLINED, server.c_str(),
              m_changed.offeredKnown ? FingerprintText(m_changed.offered.digest).c_str() : L"-");
}

void Connection::ReportUnseen(const Decision& decision)
{
    for (const std::wstring& entry : decision.unseen)
        LogFormat(IDS_LOG_FAILOVER_UNSEEN, ServerLabel(entry.c_str(), ServerLabelForm::WithHost).c_str());
}

void Connection::ShowUnseenBalloon(const std::vector<std::wstring>& unseen)
{
    std::wstring names;
    for (const std::wstring& entry : unseen)
        names += (names.empty() ? L"" : L"、") + ServerLabel(entry.c_str(), ServerLabelForm::WithHost);
    m_view.ShowBalloonText(Formatted(IDS_FAILOVER_UNSEEN, names).c_str());
}
