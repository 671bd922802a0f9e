// site.h: the distributor's settings that are not in config.ini. They live in
// site.ini beside the program (StartDirectory), section [site], read-only for
// the program; a missing file or key gives the built-in default chosen when
// the program was built.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t UrlCapacity = 1024;

// cipher_passphrase as bytes (ISO 8859-1). False when the value has characters
// above U+00FF, so no text is ever encrypted with a mangled passphrase.
bool CipherPassphrase(std::string& passphrase);

// start_page_url, home_page_url, second_site_url and contact_mail. A value
// that does not fit in UrlCapacity - 1 characters gives the default.
void StartPageUrl(wchar_t (&url)[UrlCapacity]);
void HomePageUrl(wchar_t (&url)[UrlCapacity]);
void SecondSiteUrl(wchar_t (&url)[UrlCapacity]);
void ContactMailAddress(wchar_t (&address)[UrlCapacity]);

// update_manifest_url and update_public_key (64 hex digits, the distributor's
// Ed25519 key): no built-in value; either one empty means no updates.
void UpdateManifestUrl(wchar_t (&url)[UrlCapacity]);
void UpdatePublicKey(wchar_t (&key)[UrlCapacity]);
