// manifest.cpp: reading, writing and signing manifests; see manifest.h.
#include "manifest.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

// Reads, checks, writes and signs the update manifests, and supplies the key, version and hash
// helpers that go with them. ReadManifest cuts off the last line, verifies its signature over all
// the bytes before it, and only then lets ParseBody look at the fields. ManifestBody writes the
// same form and runs it through ParseBody again, so reader and writer share one set of rules;
// SignManifest then appends the signature line. The small checks at the top take views and keep no
// state, and Crypto++ exceptions become a false result where keys and signatures are handled.
constexpr char Magic[] = "pelmar-manifest 1";
constexpr char SignatureField[] = "signature ";
constexpr size_t SignatureBytes = 64;

bool IsHex(std::string_view s, size_t length)
{
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Right only for characters IsHex accepts. Setting bit 0x20 folds upper case to lower: 'B' becomes
// 'b', which gives 11.
int HexValue(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Checks the whole text first, so out is untouched on failure. "4B" becomes 4 << 4 | 11, which is
// 75.
bool FromHex(std::string_view hex, unsigned char* out, size_t size)
{
    if (!IsHex(hex, size * 2))
        return false;
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
    return true;
}

bool IsDate(std::string_view d)
{
    if (d.size() != 10 || d[4] != '-' || d[7] != '-')
        return false;
    // The positions left out, 4 and 7, are the dashes checked above.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9')
            return false;
    int month = (d[5] - '0') * 10 + (d[6] - '0');
    int day = (d[8] - '0') * 10 + (d[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool IsName(std::string_view n)
{
    return !n.empty() && n.size() <= 32 && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool IsToken(std::string_view t)
{
    return !t.empty() && t.size() <= 32 && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
               c == '-';
    });
}

bool IsUrl(std::string_view u)
{
    bool scheme = u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0;
    // Without "://" the sum wraps to a small number, but scheme is false then and the return stops
    // before using it. The size test must likewise stay ahead of u[hostAt].
    size_t hostAt = u.find("://") + 3;
    return scheme && u.size() > hostAt && u.size() <= ManifestMaxUrl && u[hostAt] != '/' &&
           std::all_of(u.begin(), u.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A decimal number without leading zeros, at most `max`.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t& out)
{
    // Nineteen digits at most reach 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot wrap before it is compared with max.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0'))
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return out <= max;
}

// Splits at every single blank, so two in a row or one at the end yield an empty field, and an
// empty line yields one empty field. The result is never empty, which lets ParseBody read f[0]
// unchecked.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t gap = line.find(' ', at);
        if (gap == std::string_view::npos)
            gap = line.size();
        out.push_back(line.substr(at, gap - at));
        at = gap + 1;
    }
    return out;
}

// An exception from Crypto++ counts as a signature that does not match.
bool Verify(std::string_view body, const unsigned char* signature, const Ed25519PublicKey& key)
{
    try {
        CryptoPP::ed25519Verifier verifier(key.data());
        return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(body.data()), body.size(), signature,
                                      SignatureBytes);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// Fills a local manifest and moves it to out only at the end, so a refused body leaves out as it
// was. After the first line, the sequence, date and items may come in any order.
bool ParseBody(std::string_view body, Manifest& out, std::string& error)
{
    Manifest m;
    std::set<std::string, std::less<>> names;
    bool haveSequence = false;
    size_t number = 0;
    for (size_t at = 0; at < body.size();) {
        // Needs a body that ends in a newline, or end would be npos. Both callers see to that:
        // ReadManifest cuts just after one, ManifestBody ends each line with one.
        size_t end = body.find('\n', at);
        std::string_view line = body.substr(at, end - at);
        at = end + 1;
        ++number;
        std::string where = "line " + std::to_string(number) + ": ";
        std::vector<std::string_view> f = Fields(line);
        if (number == 1) {
            if (line != Magic) {
                error = "not a manifest of version 1";
                // A second sequence line fails this condition and drops to the last branch, which
                // refuses the whole manifest, as it does any unknown keyword.
                return false;
            }
        } else if (f[0] == "sequence" && f.size() == 2 && !haveSequence) {
            if (!ParseNumber(f[1], UINT64_MAX / 2, m.sequence)) {
                error = where + "bad sequence number";
                return false;
            }
            haveSequence = true;
        } else if (f[0] == "date" && f.size() == 2 && m.date.empty()) {
            if (!IsDate(f[1])) {
                error = where + "bad date";
                return false;
            }
            m.date = std::string(f[1]);
        } else if (f[0] == "item" && f.size() == 7) {
            ManifestItem item;
            if (!IsName(f[1]) || !IsToken(f[2]) || !IsDate(f[3]) || !ParseNumber(f[4], INT64_MAX, item.size) ||
                !IsHex(f[5], 64) || !IsUrl(f[6])) {
                error = where + "bad item";
                return false;
            }
            // The set refuses a repeated name, so Find has at most one match in a parsed manifest.
            if (!names.insert(std::string(f[1])).second) {
                error = where + "item " + std::string(f[1]) + " named twice";
                return false;
            }
            // Tested before the item is added: the 64th is taken, the 65th refused.
            if (m.items.size() == ManifestMaxItems) {
                error = "more than 64 items";
                return false;
            }
            item.name = std::string(f[1]);
            item.version = std::string(f[2]);
            item.date = std::string(f[3]);
            item.sha256 = std::string(f[5]);
            // Lower case is the form HexDigest produces, so the two can be compared as plain
            // strings. Digits lie below 'A' and stay as they are.
            std::transform(item.sha256.begin(), item.sha256.end(), item.sha256.begin(),
                           [](char c) { return static_cast<char>(c | (c >= 'A' ? 0x20 : 0)); });
            item.url = std::string(f[6]);
            m.items.push_back(std::move(item));
        } else {
            error = where + "not understood";
            return false;
        }
    }
    if (!haveSequence || m.date.empty()) {
        error = "no sequence number or date";
        return false;
    }
    out = std::move(m);
    return true;
}

} // namespace

const ManifestItem* Manifest::Find(std::string_view name) const
{
    for (const auto& item : items)
        if (item.name == name)
            return &item;
    return nullptr;
}

bool ReadManifest(std::string_view text, const Ed25519PublicKey& key, Manifest& out, std::string& error,
                  ManifestRefusal* refusal)
{
    ManifestRefusal why = ManifestRefusal::None;
    auto refuse = [&](ManifestRefusal kind, const char* text) {
        why = kind;
        error = text;
        if (refusal)
            *refusal = why;
        return false;
    };
    if (text.size() > ManifestMaxBytes)
        return refuse(ManifestRefusal::TooLarge, "larger than 64 KiB");
    // The signature line is the last: "\nsignature HEX\n" at the end.
    size_t start = text.size() < 2 ? std::string_view::npos : text.rfind('\n', text.size() - 2);
    // start is the newline before the last line. It must be found and the text must end in a
    // newline before the field name is compared.
    if (text.empty() || text.back() != '\n' || start == std::string_view::npos ||
        text.compare(start + 1, sizeof SignatureField - 1, SignatureField) != 0)
        return refuse(ManifestRefusal::NotSigned, "not signed (no signature line at its end)");
    // Keeps the newline at start, because the signature covers it; SignManifest signs the body
    // with that newline too.
    std::string_view body = text.substr(0, start + 1);
    // sizeof counts the terminating zero, which here stands for the newline at start: the hex
    // begins 11 characters after it, past "signature ". The length leaves out the final newline.
    std::string_view hex = text.substr(start + sizeof SignatureField, text.size() - 1 - start - sizeof SignatureField);
    unsigned char signature[SignatureBytes];
    if (!FromHex(hex, signature, sizeof signature))
        return refuse(ManifestRefusal::SignatureMalformed, "the signature is malformed");
    // Must come before ParseBody, so that no unsigned text reaches the parser.
    if (!Verify(body, signature, key))
        return refuse(ManifestRefusal::WrongKey, "the signature does not match the distributor's key");
    if (!ParseBody(body, out, error)) {
        if (refusal)
            *refusal = ManifestRefusal::Malformed;
        return false;
    }
    if (refusal)
        *refusal = ManifestRefusal::None;
    return true;
}

bool ManifestBody(const Manifest& manifest, std::string& body, std::string& error)
{
    body = std::string(Magic) + "\nsequence " + std::to_string(manifest.sequence) + "\ndate " + manifest.date + "\n";
    for (const auto& i : manifest.items)
        body += "item " + i.name + " " + i.version + " " + i.date + " " + std::to_string(i.size) + " " + i.sha256 +
                " " + i.url + "\n";
    // What is written must read back as it was.
    Manifest again;
    // Applies the reader's own rules to every field, so a name or date that ReadManifest would
    // refuse fails here, before anything is signed.
    if (!ParseBody(body, again, error))
        return false;
    if (again.items.size() != manifest.items.size() || again.sequence != manifest.sequence) {
        error = "a field holds a blank";
        return false;
    }
    return true;
}

bool SignManifest(const std::string& body, const Ed25519PrivateKey& key, std::string& signedText)
{
    try {
        CryptoPP::ed25519Signer signer(key.data());
        CryptoPP::AutoSeededRandomPool rng; // not used by Ed25519, which is deterministic
        unsigned char signature[SignatureBytes];
        size_t n =
            signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(body.data()), body.size(), signature);
        if (n != SignatureBytes)
            return false;
        // No newline is put in between: the body has to end in one, as ManifestBody's does, or
        // ReadManifest would not find the signature on a line of its own.
        signedText = body + SignatureField + KeyHex(signature, sizeof signature) + "\n";
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool NewKeyPair(Ed25519PrivateKey& privateKey, Ed25519PublicKey& publicKey)
{
    try {
        CryptoPP::AutoSeededRandomPool rng;
        // The random bytes are the seed itself; the public key is then derived from it.
        rng.GenerateBlock(privateKey.data(), privateKey.size());
        return PublicKeyOf(privateKey, publicKey);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool PublicKeyOf(const Ed25519PrivateKey& privateKey, Ed25519PublicKey& publicKey)
{
    try {
        CryptoPP::ed25519Signer signer(privateKey.data());
        // The signer works out the public key from the seed when it is built. The cast is needed
        // because GetPrivateKey returns the general key type, which has no access to those bytes.
        const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
        std::memcpy(publicKey.data(), key.GetPublicKeyBytePtr(), publicKey.size());
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// Also writes signatures and digests, hence the size. Byte 75 gives digits 4 and 11, "4b".
std::string KeyHex(const unsigned char* key, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[key[i] >> 4];
        out += digits[key[i] & 15];
    }
    return out;
}

bool ParseKeyHex(std::string_view hex, std::array<unsigned char, 32>& key)
{
    return FromHex(hex, key.data(), key.size());
}

namespace {

// Splits at dots: "1.2.0" gives 1, 2, 0. Empty parts ("1..2", "1.") and leading zeros ("1.02") are
// refused by ParseNumber.
bool VersionParts(std::string_view v, std::vector<uint64_t>& parts)
{
    parts.clear();
    size_t at = 0;
    while (at <= v.size()) {
        size_t dot = v.find('.', at);
        if (dot == std::string_view::npos)
            dot = v.size();
        uint64_t n;
        std::string_view part = v.substr(at, dot - at);
        if (part.size() > 9 || !ParseNumber(part, 999999999, n))
            return false;
        parts.push_back(n);
        at = dot + 1;
    }
    return parts.size() >= 1 && parts.size() <= 4;
}

} // namespace

bool IsVersion(std::string_view v)
{
    std::vector<uint64_t> parts;
    return VersionParts(v, parts);
}

// Ignores whether the parts could be read, so the order means something only for strings IsVersion
// accepts. "1.2" is padded to 1, 2, 0, 0 and equals "1.2.0"; "1.10" beats "1.9" because 10 and 9
// are compared as numbers.
int CompareVersions(std::string_view a, std::string_view b)
{
    std::vector<uint64_t> x, y;
    VersionParts(a, x);
    VersionParts(b, y);
    x.resize(4, 0);
    y.resize(4, 0);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Defined here so that manifest.h needs no Crypto++ header.
struct Sha256::State {
    CryptoPP::SHA256 hash;
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
}

// Has to stand after State is complete, since unique_ptr deletes it here.
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size)
{
    m_state->hash.Update(static_cast<const CryptoPP::byte*>(data), size);
}

std::string Sha256::HexDigest()
{
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    // Final also restarts the hash, so a second HexDigest without an Update between gives the
    // digest of no bytes.
    m_state->hash.Final(digest);
    return KeyHex(digest, sizeof digest);
}

std::string Sha256Hex(std::string_view data)
{
    Sha256 hash;
    hash.Update(data.data(), data.size());
    return hash.HexDigest();
}
