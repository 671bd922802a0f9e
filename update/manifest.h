// manifest.h: the signed list of what a distributor publishes for Pelmar to
// fetch after it ships (newer routing tables, newer setups), and the checks
// every downloaded byte passes. Plain C++ and Crypto++, no Windows: the
// client reads manifests, the operator's tool pelmar-sign writes them, on
// Windows and on Linux alike.
//
// A manifest is a small text of lines ending in "\n" (at most 64 KiB):
//
//   pelmar-manifest 1
//   sequence 42                  (above every manifest accepted before)
//   date 2026-09-01
//   item NAME VERSION DATE SIZE SHA256 URL      (any number, each name once)
//   signature HEX                (the last line)
//
// NAME is one of the items Pelmar knows (domestic-domains, cn-ranges,
// setup-x64, setup-x86; others are read and left alone), VERSION a token of
// letters, digits and ".+-" (a setup's: dotted numbers), DATE YYYY-MM-DD,
// SIZE the file's bytes in decimal, SHA256 its hash in lower-case hex, URL
// an http:// or https:// address of printable ASCII. The signature is
// Ed25519 (RFC 8032) over every byte before its line, in hex: the item's
// hash signed with the manifest is what makes a downloaded file trusted, so
// a file is used only when its size and hash are the ones a manifest signed
// with the distributor's key names.
//
// Nothing here throws: Crypto++'s exceptions stay inside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t ManifestMaxBytes = 64 * 1024;
constexpr size_t ManifestMaxItems = 64;
constexpr size_t ManifestMaxUrl = 1024;

using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519PrivateKey = std::array<unsigned char, 32>; // the seed

struct ManifestItem {
    std::string name;
    std::string version;
    std::string date;
    uint64_t size = 0;
    std::string sha256; // 64 lower-case hex digits
    std::string url;
};

struct Manifest {
    uint64_t sequence = 0;
    std::string date;
    std::vector<ManifestItem> items;

    const ManifestItem* Find(std::string_view name) const;
};

// Why a manifest was refused.
enum class ManifestRefusal {
    None,
    TooLarge,           // over ManifestMaxBytes
    NotSigned,          // no signature line at its end
    SignatureMalformed, // a signature line, but not of 128 hex digits
    WrongKey,           // not signed by the key (or changed after signing)
    Malformed,          // signed, but a line is not understood (error says which)
};

// Checks the text's signature with the key, then its form; false with a
// one-line reason (and its kind) when either fails. A text that is not
// signed by the key is never parsed further.
bool ReadManifest(std::string_view text, const Ed25519PublicKey& key, Manifest& out, std::string& error,
                  ManifestRefusal* refusal = nullptr);

// The manifest's text without its signature line; SignManifest adds it.
// False with a reason when a field could not be read back (a bad name,
// version, date, hash or address).
bool ManifestBody(const Manifest& manifest, std::string& body, std::string& error);
bool SignManifest(const std::string& body, const Ed25519PrivateKey& key, std::string& signedText);

// A fresh key pair from the system's random source; the public key of a
// private one.
bool NewKeyPair(Ed25519PrivateKey& privateKey, Ed25519PublicKey& publicKey);
bool PublicKeyOf(const Ed25519PrivateKey& privateKey, Ed25519PublicKey& publicKey);

// Keys as 64 hex digits (either case in, lower case out).
std::string KeyHex(const unsigned char* key, size_t size);
bool ParseKeyHex(std::string_view hex, std::array<unsigned char, 32>& key);

// A setup's version: one to four dotted numbers ("1.2.0"). Compares
// number by number ("1.10" is above "1.9", "1.2" equals "1.2.0"); false
// from IsVersion for anything else.
bool IsVersion(std::string_view v);
int CompareVersions(std::string_view a, std::string_view b);

// SHA-256 over bytes given in pieces, as lower-case hex.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, size_t size);
    std::string HexDigest(); // ends the hash; Update starts a new one after it

private:
    struct State;
    std::unique_ptr<State> m_state;
};
std::string Sha256Hex(std::string_view data);
