// site.ini tests: defaults, values from the file, and values that cannot be used.
#include "globals.h"
#include "site.h"
#include "testdir.h"

#include <gtest/gtest.h>

namespace {

// Each test gets its own TempDir, and SetUp points the global StartDirectory at it. A test writes
// its site.ini there before it calls a reader.
class SiteFile : public ::testing::Test {
protected:
    void SetUp() override { wcscpy(StartDirectory, dir.path().c_str()); }
    TempDir dir;
};

TEST_F(SiteFile, MissingFileGivesTheBuiltInDefaults)
{
    std::string passphrase;
    ASSERT_TRUE(CipherPassphrase(passphrase));
    EXPECT_EQ("5127604KQTD", passphrase);
    wchar_t url[UrlCapacity];
    HomePageUrl(url);
    EXPECT_NE(L'\0', url[0]);
    ContactMailAddress(url);
    EXPECT_NE(nullptr, wcschr(url, L'@'));
}

TEST_F(SiteFile, ValuesComeFromTheFileAndEmptyOrOverlongOnesGiveTheDefault)
{
    // The value is nine characters plus UrlCapacity letters, so it cannot fit a buffer of
    // UrlCapacity characters even without the terminator.
    std::string longUrl = "http://x/" + std::string(UrlCapacity, 'a');
    ASSERT_TRUE(WriteBytes(dir / L"site.ini", "[site]\r\ncipher_passphrase=\r\nstart_page_url=http://start.test/\r\n"
                                              "home_page_url=" +
                                                  longUrl +
                                                  "\r\nsecond_site_url=http://blog.test/\r\n"
                                                  "contact_mail=help@mail.test\r\n"));
    std::string passphrase;
    ASSERT_TRUE(CipherPassphrase(passphrase));
    EXPECT_EQ("5127604KQTD", passphrase);
    wchar_t url[UrlCapacity];
    StartPageUrl(url);
    EXPECT_STREQ(L"http://start.test/", url);
    SecondSiteUrl(url);
    EXPECT_STREQ(L"http://blog.test/", url);
    ContactMailAddress(url);
    EXPECT_STREQ(L"help@mail.test", url);
    HomePageUrl(url);
    // No run of letters may appear, so an overlong value is dropped whole and not cut to fit.
    EXPECT_EQ(nullptr, wcsstr(url, L"aaaa"));
    EXPECT_NE(L'\0', url[0]);
}

TEST_F(SiteFile, PassphraseWithoutByteFormIsRefused)
{
    // site.ini written as UTF-16, as Notepad may save it.
    std::string passphrase;
    // The hex escape ends at '[', which is no hex digit, so the text starts with the byte order
    // mark U+FEFF.
    std::wstring text = L"\xfeff[site]\r\ncipher_passphrase=\u5bc6\u7801\r\n";
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    ASSERT_TRUE(WriteBytes(dir / L"site.ini", bytes));
    // An unusable passphrase is reported as a failure, whereas an empty one falls back to the
    // default. Falling back here would hide that the configured value was ignored.
    EXPECT_FALSE(CipherPassphrase(passphrase));
}

} // namespace
