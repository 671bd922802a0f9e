// cipher.h: the stored password text. A password is encrypted with Crypto++'s
// passphrase-based DES-EDE2/SHA-1 encryptor with MAC (LegacyEncryptorWithMAC,
// the 5.6 series' DefaultEncryptorWithMAC) and written as upper-case hex, so
// texts stored by other installations with the same passphrase stay readable.
// Text crosses between UTF-16 and bytes as ISO 8859-1 (latin1.h). Every copy
// of a password in the clear made here is a SecretString, cleared before its
// memory is released.
#pragma once

#include "latin1.h"

#include <cstddef>
#include <optional>
#include <string>

// The settings dialog keeps at most this many password characters.
constexpr size_t PasswordMaxLength = 31;

// Plain bytes in, hex text out. Every encryption takes a fresh salt.
std::string EncryptString(const char* plain, const char* passphrase);

// Hex text in, plain bytes out; nothing when the text was not made with this
// passphrase or is damaged (bad MAC, bad length, truncated). Never throws.
std::optional<SecretString> DecryptString(const char* text, const char* passphrase);

enum class PasswordResult {
    Ok,
    NotLatin1,      // a character above U+00FF
    DoesNotFit,     // the result would not fit the buffer
    NoPassphrase,   // the passphrase setting is unusable
    DoesNotDecrypt, // the stored text is damaged or made with another passphrase
};

// The password as typed, to the stored text, with the CipherPassphrase setting.
PasswordResult EncryptPassword(const wchar_t* password, wchar_t* storedText, size_t capacity);
// The stored text back to the password, with the CipherPassphrase setting.
PasswordResult DecryptPassword(const wchar_t* storedText, wchar_t* password, size_t capacity);
