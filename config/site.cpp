// site.cpp: reading site.ini. An empty value counts as missing, so a blank
// line cannot silently switch the passphrase or a link to nothing.
#include "site.h"

#include "latin1.h"
#include "globals.h"

#include <cwchar>

namespace {

// Looks up one key of site.ini and falls back to the default compiled into the program; the
// functions below each supply a key, its default and a buffer of UrlCapacity characters. The file
// is read again at each call, and only the passphrase is then converted to bytes.
void ReadSite(const wchar_t* key, const wchar_t* defaultValue, wchar_t* value, size_t capacity)
{
    wchar_t path[PathCapacity];
    value[0] = L'\0';
    if (JoinPath(StartDirectory, L"site.ini", path)) {
        DWORD length = GetPrivateProfileStringW(L"site", key, L"", value, static_cast<DWORD>(capacity), path);
        // The profile function returns capacity - 1 when it has cut a value, so that length counts
        // as too long. With 1024 places, 1022 characters is the most accepted.
        if (length > 0 && length < capacity - 1)
            return;
    }
    wcsncpy(value, defaultValue, capacity - 1);
    // wcsncpy writes no terminator when the default fills the whole count.
    value[capacity - 1] = L'\0';
}

} // namespace

bool CipherPassphrase(std::string& passphrase)
{
    wchar_t value[UrlCapacity];
    // The empty wide literal joins with the macro and makes the result wide, so the macro has to
    // be a string literal.
    ReadSite(L"cipher_passphrase", L"" PELMAR_CIPHER_PASSPHRASE, value, UrlCapacity);
    return WideToLatin1(value, passphrase);
}

void StartPageUrl(wchar_t (&url)[UrlCapacity])
{
    ReadSite(L"start_page_url", L"" PELMAR_START_PAGE_URL, url, UrlCapacity);
}

void HomePageUrl(wchar_t (&url)[UrlCapacity])
{
    ReadSite(L"home_page_url", L"" PELMAR_HOME_PAGE_URL, url, UrlCapacity);
}

void SecondSiteUrl(wchar_t (&url)[UrlCapacity])
{
    ReadSite(L"second_site_url", L"" PELMAR_SECOND_SITE_URL, url, UrlCapacity);
}

void ContactMailAddress(wchar_t (&address)[UrlCapacity])
{
    ReadSite(L"contact_mail", L"" PELMAR_CONTACT_MAIL, address, UrlCapacity);
}

void UpdateManifestUrl(wchar_t (&url)[UrlCapacity])
{
    ReadSite(L"update_manifest_url", L"", url, UrlCapacity);
}

void UpdatePublicKey(wchar_t (&key)[UrlCapacity])
{
    ReadSite(L"update_public_key", L"", key, UrlCapacity);
}
