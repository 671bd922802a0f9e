// Password cipher tests: fixtures made by an independent native Crypto++ build
// must decrypt here, and texts made here must decrypt again.
#include "cipher.h"
#include "globals.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Checks the password cipher at two levels: EncryptString and DecryptString take the passphrase as
// an argument, while EncryptPassword and DecryptPassword work on wide text and depend on
// StartDirectory, where a site.ini may name another passphrase. Known ciphertexts pin the stored
// format, and round trips show that both directions agree. Several tests pick fixtures by
// position, so entries 1, 3 and 5 must keep their places: 1 and 3 decrypt with the default
// passphrase, 5 with the one that PassphraseComesFromSiteIni writes.
struct Fixture {
    const char* passphrase;
    const char* plain;
    const char* stored;
};

const Fixture Fixtures[] = {
#include "cipher_fixtures.inc"
};

const char DefaultPassphrase[] = "5127604KQTD";

TEST(Cipher, NativeFixturesDecrypt)
{
    for (const Fixture& f : Fixtures) {
        std::optional<SecretString> plain = DecryptString(f.stored, f.passphrase);
        ASSERT_TRUE(plain.has_value()) << f.plain;
        EXPECT_EQ(f.plain, *plain);
    }
}

// The text grows in steps of 16 hex digits, 8 bytes, and the steps fall at 4, 12 and 20
// characters, not at multiples of 8. The table fits 80 + 16 * ((plain + 4) / 8) in whole-number
// division: 3 gives 80, 4 gives 96, 35 gives 80 + 16 * 4 = 144.
TEST(Cipher, StoredTextLengthFollowsThePlainLength)
{
    struct Case {
        size_t plain;
        size_t digits;
    };
    const Case cases[] = {{0, 80}, {3, 80}, {4, 96}, {11, 96}, {12, 112}, {20, 128}, {31, 144}, {35, 144}};
    for (const Case& k : cases) {
        std::string text = EncryptString(std::string(k.plain, 'x').c_str(), DefaultPassphrase);
        EXPECT_EQ(k.digits, text.size()) << k.plain;
        EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789ABCDEF")) << text;
    }
}

TEST(Cipher, EachEncryptionDiffersAndBothDecrypt)
{
    std::string a = EncryptString("secret", DefaultPassphrase);
    // Longer than a second, so that even a clock counting whole seconds has moved on between the
    // two texts.
    Sleep(1100); // the salt comes from the time
    std::string b = EncryptString("secret", DefaultPassphrase);
    EXPECT_NE(a, b);
    EXPECT_EQ("secret", DecryptString(a.c_str(), DefaultPassphrase).value_or("?"));
    EXPECT_EQ("secret", DecryptString(b.c_str(), DefaultPassphrase).value_or("?"));
}

TEST(Cipher, LowerCaseBlanksAndLineBreaksAreRead)
{
    std::string stored = Fixtures[1].stored;
    std::string lower = stored;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string spaced;
    for (size_t i = 0; i < stored.size(); ++i) {
        spaced += stored[i];
        // A separator follows each 16 digits, a blank and a line break by turns: a blank after
        // digit 16, CR LF after digit 32.
        if (i % 16 == 15)
            spaced += (i % 32 == 31) ? "\r\n" : " ";
    }
    EXPECT_EQ("secret", DecryptString(lower.c_str(), DefaultPassphrase).value_or("?"));
    EXPECT_EQ("secret", DecryptString(spaced.c_str(), DefaultPassphrase).value_or("?"));
}

TEST(Cipher, BadTextsFailWithoutThrowing)
{
    std::string good = Fixtures[1].stored;
    std::string badMac = good;
    // Choosing between '0' and '1' changes the last digit whatever the fixture ends in, and keeps
    // the text valid hex of the same length.
    badMac[good.size() - 1] = badMac[good.size() - 1] == '0' ? '1' : '0';
    const std::string cases[] = {
        "",                               // nothing at all
        "00112233",                       // shorter than the header
        good.substr(0, good.size() - 16), // truncated by a block
        good.substr(0, good.size() - 3),  // truncated mid-block
        badMac,                           // authentication code does not match
        std::string(96, 'Z'),             // no hex digits at all
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(DecryptString(text.c_str(), DefaultPassphrase).has_value()) << text;
    // Written with another passphrase.
    EXPECT_FALSE(DecryptString(Fixtures[5].stored, DefaultPassphrase).has_value());
}

TEST(Latin1, CharactersUpToFFAreBytesAndAboveAreRefused)
{
    std::string bytes;
    ASSERT_TRUE(WideToLatin1(L"caf\u00e9", bytes));
    EXPECT_EQ("caf\xe9", bytes);
    EXPECT_FALSE(WideToLatin1(L"\u4e2d\u6587", bytes));
    // The first call left its result in bytes, so an empty string here shows that a refusal clears
    // the output.
    EXPECT_EQ("", bytes);
    EXPECT_FALSE(WideToLatin1(L"ok\u0100", bytes));

    wchar_t text[5];
    ASSERT_TRUE(Latin1ToWide("caf\xe9", text, 5));
    EXPECT_STREQ(L"caf\u00e9", text);
    EXPECT_FALSE(Latin1ToWide("12345", text, 5));
    EXPECT_STREQ(L"", text);
}

class PasswordSetting : public ::testing::Test {
protected:
    // Each test gets its own directory without a site.ini, which leaves the default passphrase in
    // force until a test writes that file.
    void SetUp() override { wcscpy(StartDirectory, dir.path().c_str()); }
    TempDir dir;
};

TEST_F(PasswordSetting, RoundTripWithTheDefaultPassphrase)
{
    wchar_t stored[256];
    ASSERT_EQ(PasswordResult::Ok, EncryptPassword(L"caf\u00e9 \"x\"\\", stored, 256));
    EXPECT_EQ(96u, wcslen(stored));
    wchar_t password[256];
    ASSERT_EQ(PasswordResult::Ok, DecryptPassword(stored, password, 256));
    EXPECT_STREQ(L"caf\u00e9 \"x\"\\", password);

    wchar_t fixture[256];
    ASSERT_TRUE(Latin1ToWide(Fixtures[3].stored, fixture, 256));
    ASSERT_EQ(PasswordResult::Ok, DecryptPassword(fixture, password, 256));
    EXPECT_STREQ(L"caf\u00e9", password);
}

TEST_F(PasswordSetting, PassphraseComesFromSiteIni)
{
    ASSERT_TRUE(WriteBytes(dir / L"site.ini", "[site]\r\ncipher_passphrase=another-passphrase\r\n"));
    wchar_t stored[256], password[256] = L"junk";
    ASSERT_TRUE(Latin1ToWide(Fixtures[5].stored, stored, 256));
    ASSERT_EQ(PasswordResult::Ok, DecryptPassword(stored, password, 256));
    EXPECT_STREQ(L"secret", password);
    ASSERT_TRUE(Latin1ToWide(Fixtures[1].stored, stored, 256));
    // Entry 1 needs the default passphrase, so its failure shows that site.ini replaces the
    // default and is not merely tried beside it.
    EXPECT_EQ(PasswordResult::DoesNotDecrypt, DecryptPassword(stored, password, 256));
    EXPECT_STREQ(L"", password);
}

TEST_F(PasswordSetting, RefusesWhatHasNoByteForm)
{
    wchar_t stored[256] = L"junk";
    EXPECT_EQ(PasswordResult::NotLatin1, EncryptPassword(L"\u5bc6\u7801", stored, 256));
    EXPECT_STREQ(L"", stored);
    wchar_t password[256] = L"junk";
    EXPECT_EQ(PasswordResult::DoesNotDecrypt, DecryptPassword(L"\u5bc6\u7801", password, 256));
    EXPECT_STREQ(L"", password);
    // A stored text that does not fit the buffer is not cut.
    wchar_t small[80];
    // Even an empty password makes 80 digits, and the terminator needs an 81st place.
    EXPECT_EQ(PasswordResult::DoesNotFit, EncryptPassword(L"", small, 80));
}

} // namespace
