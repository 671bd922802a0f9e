// host_keys.h: servers' host keys as the tray sees them. plinkex stores the
// keys it trusts in PuTTY's cache (HKCU\Software\SimonTatham\PuTTY\SshHostKeys,
// one value "<type>@<port>:<host>" each, in PuTTY's own text form) and reports
// the key a server offers by its SHA-256 digest; here that cache is read
// (whether a server's key is known, the fingerprints of the stored keys) and
// digests become the texts the user compares: "SHA256:" and the digest in
// base64 without padding, as ssh-keygen -l and PuTTY print them.
//
// Only reading: plinkex alone writes the cache (a key trusted on first use, a
// new key the user accepted, which it stores once the server really offers
// it).
#pragma once

#include "globals.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using HostKeyDigest = std::array<uint8_t, 32>;

// "SHA256:" and the base64 digest, no padding.
std::wstring FingerprintText(const HostKeyDigest& digest);
// The digest of such a text (the prefix in any case, a trailing '=' allowed,
// blanks around it ignored). False when it is no SHA-256 fingerprint.
bool ParseFingerprint(const std::wstring& text, HostKeyDigest& digest);
// The digest of 64 hex digits (plinkex's report). False otherwise.
bool ParseHexDigest(const std::string& hex, HostKeyDigest& digest);

// The name of a key type for the user: the SSH name ("ssh-ed25519",
// "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-dss") of a cache type ("rsa2",
// "dss", or the SSH name itself).
std::wstring HostKeyTypeName(const std::wstring& cacheType);

// One key of the cache.
struct StoredHostKey {
    std::wstring type;     // as the cache names it ("ssh-ed25519", "rsa2", ...)
    bool readable = false; // its value could be read as a key of that type
    HostKeyDigest digest{};
};

// The digest of a cache value of a type: the key's public blob built back from
// PuTTY's text (hex numbers; for Ed25519 and Ed448 the point, for ECDSA the
// curve and the point) and hashed. False for a type or text it cannot read.
bool CachedHostKeyDigest(const std::wstring& cacheType, const std::wstring& value, HostKeyDigest& digest);

// The keys stored for a host (as the server entry names it) and port, in the
// order the registry lists them; none when the cache or the key is missing.
std::vector<StoredHostKey> StoredHostKeys(const std::wstring& host, int port);
// Whether a key of any type is stored for them (what plinkex takes for a
// known server).
bool HostKeyStored(const std::wstring& host, int port);

// PuTTY's value name of a key: "<type>@<port>:" and the host with PuTTY's
// escapes (% and two hex digits for blanks, '\', '*', '?', '%', bytes outside
// the printable ASCII range and a leading '.'). The host's characters are
// taken as bytes of the ISO 8859-1 range, as plinkex gets them.
std::wstring HostKeyValueName(const std::wstring& cacheType, int port, const std::wstring& host);
