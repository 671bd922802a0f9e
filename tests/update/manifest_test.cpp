// The manifest (update/manifest.h) as a distributor's server could send it:
// signed with a key pair the test makes (no key is ever in the tree), then
// damaged, re-signed with another key, cut, grown, and with every field bad
// in turn; a table of cases. Also the versions, the keys' hex and SHA-256.
#include "manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each object is a new pair, so two of them never verify each other's signatures.
struct Keys {
    Ed25519PrivateKey privateKey{};
    Ed25519PublicKey publicKey{};
    Keys() { EXPECT_TRUE(NewKeyPair(privateKey, publicKey)); }
};

// Made at the first call and kept for the whole run, so text signed in one helper can be checked
// with the public key in another.
const Keys& Distributor()
{
    static Keys k;
    return k;
}

// The hashes are runs of a single letter, which makes them easy to find and replace in the signed
// text.
Manifest Sample()
{
    Manifest m;
    m.sequence = 7;
    m.date = "2026-09-01";
    m.items.push_back({"domestic-domains", "2026-09-01", "2026-09-01", 1736565, std::string(64, 'a'),
                       "http://updates.pelmar.test/domestic-domains.dat"});
    m.items.push_back({"setup-x64", "1.2.0", "2026-09-01", 2273347, std::string(64, 'b'),
                       "https://updates.pelmar.test/Pelmar-1.2.0-setup-x64.exe"});
    return m;
}

std::string Signed(const std::string& body, const Keys& keys = Distributor())
{
    std::string text;
    EXPECT_TRUE(SignManifest(body, keys.privateKey, text));
    return text;
}

std::string SampleBody()
{
    std::string body, error;
    EXPECT_TRUE(ManifestBody(Sample(), body, error)) << error;
    return body;
}

// Changes the first occurrence only. Text that is not found fails the test, as the case would
// otherwise try an unchanged manifest without anyone noticing.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

} // namespace

TEST(Manifest, SignedByTheDistributorReadsBackAsWritten)
{
    Manifest m;
    std::string error;
    ASSERT_TRUE(ReadManifest(Signed(SampleBody()), Distributor().publicKey, m, error)) << error;
    EXPECT_EQ(m.sequence, 7u);
    EXPECT_EQ(m.date, "2026-09-01");
    ASSERT_EQ(m.items.size(), 2u);
    const ManifestItem* setup = m.Find("setup-x64");
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->version, "1.2.0");
    EXPECT_EQ(setup->size, 2273347u);
    EXPECT_EQ(setup->url, "https://updates.pelmar.test/Pelmar-1.2.0-setup-x64.exe");
    // A name that is not listed gives a null pointer, not an error.
    EXPECT_EQ(m.Find("cn-ranges"), nullptr);
    // Unknown items are read and left to the reader.
    std::string withOther =
        SampleBody() + "item later-thing 3 2026-09-01 10 " + std::string(64, 'c') + " http://updates.pelmar.test/x\n";
    ASSERT_TRUE(ReadManifest(Signed(withOther), Distributor().publicKey, m, error)) << error;
    EXPECT_NE(m.Find("later-thing"), nullptr);
}

TEST(Manifest, WhatIsNotSignedByTheKeyOrNotWellFormedIsRefused)
{
    const std::string body = SampleBody();
    const std::string good = Signed(body);
    Keys other;
    // From the last "signature " to the end, line end included, so it can be put behind another
    // body.
    std::string signature = good.substr(good.rfind("signature "));
    std::string flipped = good;
    // The last character is the line end, so the one before it is the last digit. It turns into a
    // different but valid digit: the line stays well formed and only the check against the key can
    // fail.
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == '0' ? '1' : '0';
    struct Case {
        // Two kinds of case follow. Those that alter the signed text are stopped at the signature.
        // Those that alter the body and then sign it carry a signature that holds, so the refusal
        // must come from the reading of the fields.
        const char* what;
        std::string text;
        // The reason is compared as well, so a case refused for some other fault does not pass.
        const char* why; // a part of the reason
    } cases[] = {
        {"empty", "", "not signed"},
        {"no signature line", body, "not signed"},
        {"signed by another key", Signed(body, other), "does not match"},
        {"the body changed after signing", Replace(good, "sequence 7", "sequence 8"), "does not match"},
        {"an item's hash changed", Replace(good, std::string(64, 'a'), std::string(63, 'a') + "b"), "does not match"},
        {"a signature bit flipped", flipped, "does not match"},
        {"the signature cut", good.substr(0, good.size() - 3) + "\n", "malformed"},
        {"the last line end missing", good.substr(0, good.size() - 1), "not signed"},
        {"bytes after the signature", good + "item x\n", "not signed"},
        {"a line before the signature's own", body + "\n" + signature, "does not match"},
        {"cut in the middle", good.substr(0, good.size() / 2), "not signed"},
        {"larger than 64 KiB", body + std::string(70000, '#') + "\n" + signature, "64 KiB"},
        {"carriage returns", Signed(Replace(body, "\n", "\r\n")), "not a manifest"},
        {"another format", Signed(Replace(body, "pelmar-manifest 1", "pelmar-manifest 2")), "not a manifest"},
        {"no sequence", Signed(Replace(body, "sequence 7\n", "")), "no sequence"},
        {"a sequence with a leading zero", Signed(Replace(body, "sequence 7", "sequence 07")), "bad sequence"},
        {"a negative sequence", Signed(Replace(body, "sequence 7", "sequence -7")), "bad sequence"},
        {"two sequences", Signed(Replace(body, "sequence 7\n", "sequence 7\nsequence 9\n")), "not understood"},
        {"a bad date", Signed(Replace(body, "date 2026-09-01", "date 2026-13-01")), "bad date"},
        {"an item named twice",
         Signed(body + body.substr(body.find("item domestic"), body.find("item setup") - body.find("item domestic"))),
         "named twice"},
        {"an item with a short hash", Signed(Replace(body, std::string(64, 'a'), std::string(63, 'a'))), "bad item"},
        {"an item with a ftp address", Signed(Replace(body, "http://updates", "ftp://updates")), "bad item"},
        {"an item with an address of no host",
         Signed(Replace(body, "http://updates.pelmar.test/domestic", "http:///d")), "bad item"},
        {"an item with a blank in its version", Signed(Replace(body, "1.2.0", "1.2 0")), "not understood"},
        {"an item with a size of letters", Signed(Replace(body, "2273347", "22x3347")), "bad item"},
        {"an item with a name of capitals", Signed(Replace(body, "setup-x64", "Setup-X64")), "bad item"},
        {"an empty line", Signed(Replace(body, "date", "\ndate")), "not understood"},
    };
    for (const auto& c : cases) {
        Manifest m;
        // A value no case contains, so any write to m by a refused reading shows up below.
        m.sequence = 99;
        std::string error;
        EXPECT_FALSE(ReadManifest(c.text, Distributor().publicKey, m, error)) << c.what;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(m.sequence, 99u) << c.what << ": a refused manifest changes nothing";
        printf("%-40s refused: %s\n", c.what, error.c_str());
    }
}

TEST(Manifest, WritingRefusesFieldsThatWouldNotReadBack)
{
    Manifest m = Sample();
    std::string body, error;
    // Blanks separate the fields of an item line, so this address would read back as two fields.
    // An empty version has the opposite effect and leaves one field too few.
    m.items[0].url = "http://updates.pelmar.test/a b";
    EXPECT_FALSE(ManifestBody(m, body, error));
    // Each round starts from a fresh sample, so exactly one field is bad at a time.
    m = Sample();
    m.items[1].version = "";
    EXPECT_FALSE(ManifestBody(m, body, error));
    m = Sample();
    m.date = "yesterday";
    EXPECT_FALSE(ManifestBody(m, body, error));
}

TEST(Manifest, KeysVersionsAndHashes)
{
    Ed25519PublicKey again{};
    // The public key can be worked out from the private one alone, and has to equal the one made
    // with it.
    ASSERT_TRUE(PublicKeyOf(Distributor().privateKey, again));
    EXPECT_EQ(again, Distributor().publicKey);
    std::string hex = KeyHex(again.data(), again.size());
    // 32 bytes, two digits each.
    EXPECT_EQ(hex.size(), 64u);
    Ed25519PublicKey parsed{};
    ASSERT_TRUE(ParseKeyHex(hex, parsed));
    EXPECT_EQ(parsed, again);
    // "00" and "0123" are proper hex and fail on length alone.
    for (const char* bad : {"", "00", "zz", "0123"})
        EXPECT_FALSE(ParseKeyHex(bad, parsed)) << bad;
    // 63 good digits and a g: here the length is right and the last character is not hex.
    EXPECT_FALSE(ParseKeyHex(hex.substr(1) + "g", parsed));

    struct {
        const char* a;
        const char* b;
        // Parts compare as numbers, not as text: 1.10 is above 1.9 because 10 is more than 9.
        // Missing parts count as 0, so 1.2 equals 1.2.0, and the first part that differs decides,
        // so 2 is above 1.99.99.99.
        int order;
    } versions[] = {
        {"1.0.0", "1.0.1", -1}, {"1.10", "1.9", 1}, {"1.2", "1.2.0", 0},        {"2", "1.99.99.99", 1},
        {"1.0.0", "1.0.0", 0},  {"0.9", "1.0", -1}, {"1.2.3.4", "1.2.3.5", -1},
    };
    for (const auto& v : versions)
        EXPECT_EQ(CompareVersions(v.a, v.b), v.order) << v.a << " " << v.b;
    for (const char* good : {"1", "1.0.0", "10.20.30.40"})
        EXPECT_TRUE(IsVersion(good)) << good;
    // One to four parts are allowed, each of digits alone and without a leading zero.
    for (const char* bad : {"", "1.", ".1", "1..2", "1.2.3.4.5", "1.0-beta", "v1", "01.2", "1.2.3a"})
        EXPECT_FALSE(IsVersion(bad)) << bad;

    // The well-known SHA-256 test value for "abc", so the hash is checked against the standard and
    // not only against itself.
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding the text in two pieces must give the digest of the whole, as a download arrives in
    // pieces of any size.
    Sha256 pieces;
    pieces.Update("a", 1);
    pieces.Update("bc", 2);
    EXPECT_EQ(pieces.HexDigest(), Sha256Hex("abc"));
}
