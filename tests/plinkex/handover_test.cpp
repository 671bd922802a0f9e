// Tests of plinkex's hand-over (plinkex/src/handover.c): the password line
// read as PuTTY's -pwfile reads it, the frame with its records and every way
// it can be damaged, the fingerprints of pins, and the host key rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handover.h"

namespace {

struct Source {
    std::string data;
    size_t at = 0;
};

int Next(void* ctx)
{
    auto* s = static_cast<Source*>(ctx);
    if (s->at >= s->data.size())
        return -1;
    return static_cast<unsigned char>(s->data[s->at++]);
}

std::string Record(char letter, const std::string& value)
{
    return std::string(1, letter) + std::to_string(value.size()) + ":" + value + "\n";
}

std::string Frame(const std::string& records)
{
    return std::string("\x1a") + PLX_HANDOVER_MAGIC + records + ".0:\n";
}

const char kPin[] = "SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E";
const char kOther[] = "SHA256:qiULv9iRwMvZgk6BWEFdxobWBi8T80HUvwJ+D5WYkMI";

// The password line: what PuTTY's fgetline and chomp make of a text-mode
// file, and never a byte past the line's end (the writer waits for the
// reader to close).
TEST(Handover, PasswordLineIsReadAsPuttyReadsIt)
{
    struct Case {
        std::string in;
        std::string password;
        size_t consumed;
    } cases[] = {
        {"secret\n", "secret", 7},
        {"secret\nmore\n", "secret", 7},
        {"secret\r\n", "secret", 8},
        {"secret", "secret", 6},
        {"\n", "", 1},
        {"a\rb\n", "a\rb", 4},
        {"trailing\r\r\n", "trailing", 11},
        {"sp ace \"q\" \\b\\\n", "sp ace \"q\" \\b\\", 15},
        {"\xe9\xe4\xa5\n", "\xe9\xe4\xa5", 4},
        {"before\x1a"
         "after\n",
         "before", 7}, // Ctrl+Z ends a text-mode file
    };
    for (const Case& c : cases) {
        Source s{c.in};
        plx_handover h;
        ASSERT_EQ(plx_handover_read(Next, &s, &h), 1) << c.in;
        EXPECT_EQ(h.framed, 0);
        ASSERT_NE(h.password, nullptr);
        EXPECT_EQ(std::string(h.password), c.password) << c.in;
        EXPECT_EQ(s.at, c.consumed) << c.in;
        EXPECT_EQ(h.key_file, nullptr);
        plx_handover_free(&h);
    }
    Source empty{""};
    plx_handover h;
    EXPECT_EQ(plx_handover_read(Next, &empty, &h), 0);
}

TEST(Handover, FrameCarriesEveryRecord)
{
    std::string records = Record('p', "pw\n with a line end") + Record('k', "C:\\Users\\\xe5\xbc\xa0\\id_ed25519") +
                          Record('s', "pass: phrase") + Record('g', "0") + Record('h', kPin) + Record('h', kOther) +
                          Record('a', kOther);
    Source s{Frame(records) + "after"};
    plx_handover h;
    ASSERT_EQ(plx_handover_read(Next, &s, &h), 1);
    EXPECT_EQ(h.framed, 1);
    EXPECT_STREQ(h.password, "pw\n with a line end");
    EXPECT_STREQ(h.key_file, "C:\\Users\\\xe5\xbc\xa0\\id_ed25519");
    EXPECT_STREQ(h.passphrase, "pass: phrase");
    EXPECT_EQ(h.no_agent, 1);
    ASSERT_EQ(h.pin_count, 2u);
    EXPECT_STREQ(h.pins[0], kPin);
    EXPECT_STREQ(h.pins[1], kOther);
    EXPECT_STREQ(h.accepted, kOther);
    EXPECT_EQ(s.data.substr(s.at), "after"); // nothing past the end record
    plx_handover_free(&h);
    EXPECT_EQ(h.password, nullptr);
    EXPECT_EQ(h.pin_count, 0u);

    // A key alone: no password, the agent asked.
    Source keyOnly{Frame(Record('k', "key"))};
    ASSERT_EQ(plx_handover_read(Next, &keyOnly, &h), 1);
    EXPECT_EQ(h.password, nullptr);
    EXPECT_EQ(h.no_agent, 0);
    EXPECT_STREQ(h.key_file, "key");
    plx_handover_free(&h);
}

TEST(Handover, DamagedFramesGiveNothing)
{
    const std::string start = std::string("\x1a") + PLX_HANDOVER_MAGIC;
    const std::string cases[] = {
        "\x1a",
        "\x1aplinkex-handover-2\n.0:\n",
        start,                                                 // no end record
        start + "p6:secret\n",                                 // no end record
        start + "p7:secret\n.0:\n",                            // a byte short
        start + "p5:secret\n.0:\n",                            // a byte too many
        start + "p06:secret\n.0:\n",                           // a leading zero
        start + "p:secret\n.0:\n",                             // no length
        start + "p-1:x\n.0:\n",                                // a sign
        start + "p4097:" + std::string(4097, 'x') + "\n.0:\n", // over the limit
        start + "x1:x\n.0:\n",                                 // an unknown letter
        start + "p1:a\np1:b\n.0:\n",                           // a letter twice
        start + "k0:\n.0:\n",                                  // an empty key path
        start + std::string("s3:a\0b\n.0:\n", 11),             // a NUL in a value
        start + "g1:2\n.0:\n",                                 // no agent switch
        start + "g1:0\ng1:0\n.0:\n",
        start + "h9:SHA256:xy\n.0:\n", // no fingerprint
        start + Record('a', "MD5:aa:bb") + ".0:\n",
        start + ".1:x\n", // an end with a value
    };
    for (const std::string& c : cases) {
        Source s{c};
        plx_handover h;
        EXPECT_EQ(plx_handover_read(Next, &s, &h), 0) << c;
        EXPECT_EQ(h.password, nullptr);
        EXPECT_EQ(h.key_file, nullptr);
        EXPECT_EQ(h.passphrase, nullptr);
    }
    std::string pins;
    for (int i = 0; i <= PLX_HANDOVER_PINS; i++)
        pins += Record('h', kPin);
    Source tooMany{Frame(pins)};
    plx_handover h;
    EXPECT_EQ(plx_handover_read(Next, &tooMany, &h), 0);
    // The longest value fits.
    Source longest{Frame(Record('s', std::string(PLX_HANDOVER_FIELD_MAX, 'x')))};
    ASSERT_EQ(plx_handover_read(Next, &longest, &h), 1);
    EXPECT_EQ(strlen(h.passphrase), static_cast<size_t>(PLX_HANDOVER_FIELD_MAX));
    plx_handover_free(&h);
}

TEST(Handover, FingerprintsAsSshKeygenAndPuttyPrintThem)
{
    unsigned char a[32], b[32];
    ASSERT_EQ(plx_fingerprint_digest(kPin, a), 1);
    ASSERT_EQ(plx_fingerprint_digest("ssh-ed25519 255 SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E", b), 1);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    ASSERT_EQ(plx_fingerprint_digest("sha256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E=", b), 1);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    EXPECT_EQ(a[0], 0x50);
    EXPECT_EQ(a[31], 0x81);
    const char* bad[] = {
        "UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4E",         // no prefix
        "SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4",   // short
        "SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4EE", // long
        "SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4F",  // low bits set
        "SHA256:UGiS6TSNGXMvb+QtayTqAxUGstmEa6m98sCpEWF1V4*",
        "MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48",
        "",
    };
    for (const char* t : bad)
        EXPECT_EQ(plx_fingerprint_digest(t, a), 0) << t;
}

TEST(Handover, HostKeyRule)
{
    unsigned char offered[32], other[32];
    plx_fingerprint_digest(kPin, offered);
    plx_fingerprint_digest(kOther, other);
    unsigned char pinsMatch[2][32], pinsOther[1][32];
    memcpy(pinsMatch[0], other, 32);
    memcpy(pinsMatch[1], offered, 32);
    memcpy(pinsOther[0], other, 32);
    struct Case {
        const char* what;
        const unsigned char (*pins)[32];
        size_t pinCount;
        const unsigned char* accepted;
        int stored;
        int anyStored;
        plx_trust expected;
    } cases[] = {
        {"stored, same", nullptr, 0, nullptr, 0, 1, PLX_TRUST_KNOWN},
        {"nothing stored", nullptr, 0, nullptr, 1, 0, PLX_TRUST_FIRST_USE},
        {"another key stored", nullptr, 0, nullptr, 2, 1, PLX_TRUST_CHANGED},
        {"another type stored", nullptr, 0, nullptr, 1, 1, PLX_TRUST_CHANGED},
        {"accepted, another key stored", nullptr, 0, offered, 2, 1, PLX_TRUST_ACCEPTED},
        {"accepted, another type stored", nullptr, 0, offered, 1, 1, PLX_TRUST_ACCEPTED},
        {"another accepted, same stored", nullptr, 0, other, 0, 1, PLX_TRUST_KNOWN},
        {"another accepted, another stored", nullptr, 0, other, 2, 1, PLX_TRUST_CHANGED},
        {"pin matches, nothing stored", pinsMatch, 2, nullptr, 1, 0, PLX_TRUST_PINNED},
        {"pin matches, another stored", pinsMatch, 2, nullptr, 2, 1, PLX_TRUST_PINNED},
        {"pin differs, same stored", pinsOther, 1, nullptr, 0, 1, PLX_TRUST_CHANGED},
        {"pin differs, nothing stored", pinsOther, 1, nullptr, 1, 0, PLX_TRUST_CHANGED},
        {"pin differs, accepted", pinsOther, 1, offered, 2, 1, PLX_TRUST_CHANGED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plx_decide_host_key(offered, c.pins, c.pinCount, c.accepted, c.stored, c.anyStored), c.expected)
            << c.what;
}

} // namespace
