// settings.h: the settings file config.ini in DataDirectory. Every value is
// read through the profile functions at the moment it is needed and cut to the
// capacity of its buffer; nothing is cached here. Sections "setting" and
// "server_list"; the server list is the unbroken run server0, server1, ...
#pragma once

#include "globals.h"

#include <cstddef>
#include <string>
#include <vector>

constexpr int UserCapacity = 32; // 31 characters kept
constexpr int StoredPasswordCapacity = 256;
constexpr int ServerCapacity = 256;     // default_server as Connect reads it
constexpr int ServerEntryCapacity = 64; // a server entry in the dialog
constexpr int ServerListMax = 30;

// The folder of the live settings file: the value of APPDATA followed by
// "\Pelmar", or startDirectory itself when APPDATA is not set. False (and an
// empty text) when the path would not fit, so it is never cut into another.
bool FindDataDirectory(const wchar_t* startDirectory, wchar_t (&dataDirectory)[PathCapacity]);

// DataDirectory followed by "\config.ini". False (and an empty text) when the
// path would not fit in PathCapacity characters.
bool SettingsFilePath(wchar_t (&path)[PathCapacity]);

// One value of section "setting", cut to capacity - 1; "" when missing.
void ReadSetting(const wchar_t* key, wchar_t* value, DWORD capacity);
// One integer of section "setting" by GetPrivateProfileIntW.
int ReadSettingInt(const wchar_t* key, int defaultValue);
// Sets one key of section "setting"; failures are ignored.
void WriteSetting(const wchar_t* key, const wchar_t* value);

// What Connect reads, in its order: user, pwd, default_server, server_port
// (443 when missing).
struct ConnectSettings {
    wchar_t user[UserCapacity];
    wchar_t storedPassword[StoredPasswordCapacity];
    wchar_t server[ServerCapacity];
    int port;
};
void ReadConnectSettings(ConnectSettings& settings);

// What the settings dialog reads when it opens, in its order: user, pwd,
// default_server (63 characters), auto_connect, auto_openie, server_port
// (0 when missing), auto_reconnect (1 when missing), then the server list.
struct DialogSettings {
    wchar_t user[UserCapacity];
    wchar_t storedPassword[StoredPasswordCapacity];
    wchar_t server[ServerEntryCapacity];
    int autoConnect;
    int autoOpenIe;
    int port;
    int autoReconnect;
    wchar_t servers[ServerListMax][ServerEntryCapacity];
    int serverCount;
};
void ReadDialogSettings(DialogSettings& settings);

// server0..server29 of "server_list", stopping at the first missing or empty
// value. Returns how many entries were read.
int ReadServerList(wchar_t (&servers)[ServerListMax][ServerEntryCapacity]);

// The settings dialog's save: the seven keys of "setting" in this order (user,
// pwd, default_server, server_port, auto_connect, auto_openie, auto_reconnect).
void SaveSettings(const wchar_t* user, const wchar_t* storedPassword, const wchar_t* server, const wchar_t* port,
                  int autoConnect, int autoOpenIe, int autoReconnect);

// Whether a tunnel that was up and is lost is restored without the user:
// auto_reconnect, read at the moment of asking; only 0 switches it off, a
// missing key counts as on.
bool AutoReconnectOn();

// Whether attempts that fail on the server in use go on to the other servers
// of the list: auto_failover, read at the moment of asking; only 0 switches
// it off, a missing key counts as on. The settings dialog's save writes it.
bool AutoFailoverOn();
void SaveAutoFailover(bool on);

// block_when_down (断网保护; off when missing, only 1 counts as on): while
// no tunnel is up, nothing goes past it to the open network (the system
// proxy stays at the HTTP proxy, which answers the tunnel's requests itself).
bool BlockWhenDownOn();
void SaveBlockWhenDown(bool on);

// ssh_connections: how many SSH connections to the server carry the tunnel,
// 1 to MaxSshConnections (the first serves the SOCKS port 10060, the others
// listen on loopback ports of their own; 1 is a single connection). Read at
// each Connect. Missing: 1, so that a settings file of an earlier version
// keeps its single connection (the template config.ini names the number a
// new installation starts with). A value below 1 or no number gives 1, one
// above the range MaxSshConnections; outOfRange (when given) says whether
// the value had to be brought into the range.
constexpr int MaxSshConnections = 8;
constexpr int SshConnectionsWhenMissing = 1;
int ReadSshConnections(bool* outOfRange = nullptr);

// Whether the SSH client compresses the tunnel (its -C): compression, read at
// the moment of each launch; only 0 switches it off, a missing key counts as
// on.
bool CompressionOn();

// The host of a server entry "label;host;rest": the text strictly between the
// first two semicolons. False when the entry has fewer than two semicolons or
// the host does not fit in capacity characters (terminator included).
bool ServerEntryHost(const wchar_t* entry, wchar_t* host, size_t capacity);
// The same host at any length; false when the entry has fewer than two
// semicolons.
bool ServerEntryHost(const wchar_t* entry, std::wstring& host);

// How a server entry is named to the user.
enum class ServerLabelForm {
    Short,    // the tooltip: the label (the text before the first semicolon),
              // else the host, else the whole entry
    WithHost, // the balloons, About and the log: "label（host）", the host alone
              // when the label is empty, the whole entry when it has no host
};
std::wstring ServerLabel(const wchar_t* entry, ServerLabelForm form);
// The same cut to capacity - 1 characters, never past the buffer.
void ServerLabel(const wchar_t* entry, ServerLabelForm form, wchar_t* name, size_t capacity);

// ---- key login and host keys -----------------------------------------------
// key_file of "setting": the path of the private key file plinkex logs in
// with (OpenSSH's, PuTTY's .ppk or ssh.com's format); "" for none.
constexpr DWORD KeyFileCapacity = 1024; // 1023 characters kept
// The key file's path. False when the value is longer than KeyFileCapacity
// holds (path is then empty): a cut path would name another file.
bool ReadKeyFile(std::wstring& path);
void SaveKeyFile(const wchar_t* path);
// use_agent of "setting": whether plinkex asks PuTTY's agent (Pageant) for
// keys first; only 0 switches it off.
bool UseAgentOn();

// The pinned host key fingerprints of a host: section "host_keys", the host
// as the server entry names it as the key (letter case aside), one or more
// fingerprints as ssh-keygen -l prints them ("SHA256:" and base64),
// separated by blanks or commas, as the distributor ships them, e.g.
//   [host_keys]
//   ssh-a.example.net=SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E
// The texts as written, in order; none when the host has no pin.
std::vector<std::wstring> PinnedHostKeys(const std::wstring& host);

// ---- routing ---------------------------------------------------------------
// proxy_mode of "setting": "bypass_cn" sends domestic destinations direct and
// the rest through the tunnel; "global", and anything else or nothing, sends
// everything through the tunnel.
enum class ProxyMode { Global, BypassCn };
ProxyMode ReadProxyMode();
void WriteProxyMode(ProxyMode mode);
// The key's text for a mode, as the HTTP proxy also takes it: "global", "bypass_cn".
const wchar_t* ProxyModeKeyText(ProxyMode mode);

// The user's routing rules: DataDirectory followed by "\rules.txt". False (and
// an empty text) when the path would not fit.
bool RulesFilePath(wchar_t (&path)[PathCapacity]);
