// cipher.cpp: the password cipher around Crypto++. Each call builds and
// releases its own chain of library objects; library exceptions stop here.
#include "cipher.h"

#include "site.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <cstring>
#include <cwchar>

// Carries a password between its typed form and its stored hex text in two layers. The inner pair,
// EncryptString and DecryptString, works on bytes with a passphrase given by the caller; the outer
// pair adds the Latin-1 conversion and gets the passphrase from CipherPassphrase. EncryptPassword
// and DecryptPassword empty the output before any other step, so a failure at any stage leaves an
// empty text in a buffer that has room for one.
std::string EncryptString(const char* plain, const char* passphrase)
{
    std::string result;
    CryptoPP::LegacyEncryptorWithMAC encryptor(
        passphrase, new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), true, 0, ":", ""));
    encryptor.Put(reinterpret_cast<const CryptoPP::byte*>(plain), std::strlen(plain));
    // The last cipher block and the MAC come out only at MessageEnd; before it, result holds an
    // incomplete text.
    encryptor.MessageEnd();
    return result;
}

std::optional<SecretString> DecryptString(const char* text, const char* passphrase)
{
    try {
        SecretString result;
        // The final true makes the decryptor throw on a bad MAC instead of ending quietly; the
        // handlers below turn that into an empty optional, and unwinding wipes result.
        CryptoPP::HexDecoder decoder(new CryptoPP::LegacyDecryptorWithMAC(
            passphrase, new CryptoPP::StringSinkTemplate<SecretString>(result), true));
        decoder.Put(reinterpret_cast<const CryptoPP::byte*>(text), std::strlen(text));
        decoder.MessageEnd();
        return result;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

PasswordResult EncryptPassword(const wchar_t* password, wchar_t* storedText, size_t capacity)
{
    if (capacity > 0)
        storedText[0] = L'\0';
    SecretString plain;
    if (!WideToLatin1(password, plain))
        return PasswordResult::NotLatin1;
    std::string passphrase;
    if (!CipherPassphrase(passphrase))
        return PasswordResult::NoPassphrase;
    std::string text;
    // EncryptString lets exceptions through, so library and memory failures both end here as
    // DoesNotFit.
    try {
        text = EncryptString(plain.c_str(), passphrase.c_str());
    } catch (const std::exception&) {
        return PasswordResult::DoesNotFit;
    }
    return Latin1ToWide(text, storedText, capacity) ? PasswordResult::Ok : PasswordResult::DoesNotFit;
}

PasswordResult DecryptPassword(const wchar_t* storedText, wchar_t* password, size_t capacity)
{
    if (capacity > 0)
        password[0] = L'\0';
    std::string text;
    if (!WideToLatin1(storedText, text))
        return PasswordResult::DoesNotDecrypt;
    std::string passphrase;
    if (!CipherPassphrase(passphrase))
        return PasswordResult::NoPassphrase;
    std::optional<SecretString> plain = DecryptString(text.c_str(), passphrase.c_str());
    if (!plain)
        return PasswordResult::DoesNotDecrypt;
    // A password of 31 characters needs a capacity of 32, because Latin1ToWide keeps one place for
    // the terminator.
    return Latin1ToWide(*plain, password, capacity) ? PasswordResult::Ok : PasswordResult::DoesNotFit;
}
