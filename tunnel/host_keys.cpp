// host_keys.cpp: see host_keys.h.
#include "host_keys.h"

#include "handles.h"

#include <cryptopp/sha.h>

#include <cstring>
#include <cwchar>

namespace {

const wchar_t CacheKey[] = L"Software\\SimonTatham\\PuTTY\\SshHostKeys";
const char Base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Bytes = std::vector<uint8_t>;

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// A number of PuTTY's cache text, "0x" and hex digits, as big-endian bytes
// without leading zeros. False when it is not one.
bool HexNumber(const std::wstring& text, Bytes& number)
{
    number.clear();
    if (text.size() < 3 || text[0] != L'0' || (text[1] != L'x' && text[1] != L'X'))
        return false;
    size_t digits = text.size() - 2;
    // An odd count starts with a half byte.
    int pending = -1;
    if (digits % 2 == 1)
        pending = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        int v = HexValue(text[i]);
        if (v < 0)
            return false;
        if (pending < 0) {
            pending = v;
        } else {
            number.push_back(static_cast<uint8_t>(pending << 4 | v));
            pending = -1;
        }
    }
    size_t zeros = 0;
    while (zeros < number.size() && number[zeros] == 0)
        ++zeros;
    number.erase(number.begin(), number.begin() + static_cast<std::ptrdiff_t>(zeros));
    return true;
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t at)
{
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return parts;
        start = end + 1;
    }
}

void PutUint32(Bytes& out, size_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutString(Bytes& out, const Bytes& data)
{
    PutUint32(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

void PutString(Bytes& out, const char* text)
{
    PutString(out, Bytes(text, text + strlen(text)));
}

// An SSH mpint of a non-negative number: a zero byte in front when its top
// bit is set.
void PutMpint(Bytes& out, const Bytes& number)
{
    Bytes value;
    if (!number.empty() && (number[0] & 0x80))
        value.push_back(0);
    value.insert(value.end(), number.begin(), number.end());
    PutString(out, value);
}

// The number as exactly size big-endian bytes; false when it is longer.
bool FixedWidth(const Bytes& number, size_t size, Bytes& out)
{
    if (number.size() > size)
        return false;
    out.assign(size - number.size(), 0);
    out.insert(out.end(), number.begin(), number.end());
    return true;
}

// Ed25519 and Ed448: the point's y in little-endian order, the lowest bit of
// x as the top bit of the last byte.
bool EdwardsBlob(const char* name, size_t size, const std::vector<std::wstring>& parts, Bytes& blob)
{
    Bytes x, y, encoded;
    if (parts.size() != 2 || !HexNumber(parts[0], x) || !HexNumber(parts[1], y) || !FixedWidth(y, size, encoded))
        return false;
    Bytes little(encoded.rbegin(), encoded.rend());
    if (little[size - 1] & 0x80)
        return false;
    if (!x.empty() && (x.back() & 1))
        little[size - 1] |= 0x80;
    PutString(blob, name);
    PutString(blob, little);
    return true;
}

bool EcdsaBlob(const std::wstring& type, const std::vector<std::wstring>& parts, Bytes& blob)
{
    struct Curve {
        const wchar_t* type;
        const wchar_t* name;
        size_t size;
    };
    static const Curve curves[] = {
        {L"ecdsa-sha2-nistp256", L"nistp256", 32},
        {L"ecdsa-sha2-nistp384", L"nistp384", 48},
        {L"ecdsa-sha2-nistp521", L"nistp521", 66},
    };
    for (const Curve& curve : curves) {
        if (type != curve.type)
            continue;
        Bytes x, y, fx, fy;
        if (parts.size() != 3 || parts[0] != curve.name || !HexNumber(parts[1], x) || !HexNumber(parts[2], y) ||
            !FixedWidth(x, curve.size, fx) || !FixedWidth(y, curve.size, fy))
            return false;
        std::string typeName(type.begin(), type.end());
        std::string curveName(parts[0].begin(), parts[0].end());
        Bytes point{0x04};
        point.insert(point.end(), fx.begin(), fx.end());
        point.insert(point.end(), fy.begin(), fy.end());
        PutString(blob, typeName.c_str());
        PutString(blob, curveName.c_str());
        PutString(blob, point);
        return true;
    }
    return false;
}

// The public blob of a cache value; false when it cannot be read.
bool CachedBlob(const std::wstring& type, const std::wstring& value, Bytes& blob)
{
    std::vector<std::wstring> parts = Split(value, L',');
    if (type == L"ssh-ed25519")
        return EdwardsBlob("ssh-ed25519", 32, parts, blob);
    if (type == L"ssh-ed448")
        return EdwardsBlob("ssh-ed448", 57, parts, blob);
    if (type.rfind(L"ecdsa-sha2-", 0) == 0)
        return EcdsaBlob(type, parts, blob);
    const char* name = nullptr;
    size_t count = 0;
    if (type == L"rsa2") {
        name = "ssh-rsa";
        count = 2; // e, n
    } else if (type == L"dss") {
        name = "ssh-dss";
        count = 4; // p, q, g, y
    }
    if (!name || parts.size() != count)
        return false;
    PutString(blob, name);
    for (const std::wstring& part : parts) {
        Bytes number;
        if (!HexNumber(part, number))
            return false;
        PutMpint(blob, number);
    }
    return true;
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() && _wcsicmp(text.c_str() + (text.size() - end.size()), end.c_str()) == 0;
}

} // namespace

std::wstring FingerprintText(const HostKeyDigest& digest)
{
    std::wstring text = L"SHA256:";
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t byte : digest) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += static_cast<wchar_t>(Base64Digits[(acc >> bits) & 63]);
        }
    }
    if (bits > 0)
        text += static_cast<wchar_t>(Base64Digits[(acc << (6 - bits)) & 63]);
    return text;
}

bool ParseFingerprint(const std::wstring& input, HostKeyDigest& digest)
{
    size_t first = input.find_first_not_of(L" \t");
    size_t last = input.find_last_not_of(L" \t");
    if (first == std::wstring::npos)
        return false;
    std::wstring text = input.substr(first, last - first + 1);
    if (text.size() < 7 || _wcsnicmp(text.c_str(), L"SHA256:", 7) != 0)
        return false;
    text.erase(0, 7);
    if (text.size() == 44 && text[43] == L'=')
        text.pop_back();
    if (text.size() != 43)
        return false;
    uint32_t acc = 0;
    int bits = 0;
    size_t n = 0;
    for (wchar_t c : text) {
        const char* at = c < 128 && c != 0 ? strchr(Base64Digits, static_cast<char>(c)) : nullptr;
        if (!at)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(at - Base64Digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            digest[n++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // The two bits left over are 0 in the one text of a digest.
    return n == digest.size() && acc == 0;
}

bool ParseHexDigest(const std::string& hex, HostKeyDigest& digest)
{
    if (hex.size() != 64)
        return false;
    for (size_t i = 0; i < 32; ++i) {
        int high = HexValue(static_cast<wchar_t>(hex[2 * i]));
        int low = HexValue(static_cast<wchar_t>(hex[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::wstring HostKeyTypeName(const std::wstring& cacheType)
{
    if (cacheType == L"rsa2")
        return L"ssh-rsa";
    if (cacheType == L"dss")
        return L"ssh-dss";
    return cacheType;
}

bool CachedHostKeyDigest(const std::wstring& cacheType, const std::wstring& value, HostKeyDigest& digest)
{
    Bytes blob;
    if (!CachedBlob(cacheType, value, blob))
        return false;
    CryptoPP::SHA256 hash;
    hash.CalculateDigest(digest.data(), blob.data(), blob.size());
    return true;
}

std::wstring HostKeyValueName(const std::wstring& cacheType, int port, const std::wstring& host)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring name = cacheType + L"@" + std::to_wstring(port) + L":";
    bool first = true;
    for (wchar_t c : host) {
        unsigned byte = static_cast<unsigned>(c) & 0xFF;
        if (c == L' ' || c == L'\\' || c == L'*' || c == L'?' || c == L'%' || byte < 0x20 || byte > 0x7E ||
            (c == L'.' && first)) {
            name += L'%';
            name += hex[byte >> 4];
            name += hex[byte & 15];
        } else {
            name += c;
        }
        first = false;
    }
    return name;
}

std::vector<StoredHostKey> StoredHostKeys(const std::wstring& host, int port)
{
    std::vector<StoredHostKey> keys;
    UniqueRegistryKey cache;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CacheKey, 0, KEY_READ, cache.put()) != ERROR_SUCCESS)
        return keys;
    // The value names end in "@<port>:<escaped host>" whatever the type.
    std::wstring suffix = HostKeyValueName(L"", port, host);
    std::vector<wchar_t> name(16384);
    std::vector<wchar_t> data(16384);
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t)) - sizeof(wchar_t);
        DWORD kind = 0;
        LONG status = RegEnumValueW(cache.get(), i, name.data(), &nameLength, nullptr, &kind,
                                    reinterpret_cast<BYTE*>(data.data()), &dataBytes);
        if (status == ERROR_MORE_DATA)
            continue; // no key of PuTTY's is that long
        if (status != ERROR_SUCCESS)
            break;
        std::wstring valueName(name.data(), nameLength);
        if (valueName.size() <= suffix.size() || !EndsWithNoCase(valueName, suffix))
            continue;
        StoredHostKey key;
        key.type = valueName.substr(0, valueName.size() - suffix.size());
        if (kind == REG_SZ) {
            data[dataBytes / sizeof(wchar_t)] = L'\0';
            key.readable = CachedHostKeyDigest(key.type, data.data(), key.digest);
        }
        keys.push_back(key);
    }
    return keys;
}

bool HostKeyStored(const std::wstring& host, int port)
{
    return !StoredHostKeys(host, port).empty();
}
