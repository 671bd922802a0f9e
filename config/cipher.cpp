// cipher.cpp: the password cipher around Crypto++. Each call builds and
// releases its own chain of library objects; library exceptions stop here.
#include "cipher.h"

#include "site.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <cstring>
#include <cwchar>

// Turns a password into hex text for storage and back again, using a key derived from a passphrase
// that is fetched for each call. EncryptPassword and DecryptPassword check that the characters fit
// Latin-1, get the passphrase, run the library chain and copy the outcome into the caller's
// buffer. Failures come back as a PasswordResult. EncryptString lets library exceptions through to
// EncryptPassword, while DecryptString catches them itself.
std::string EncryptString(const char* plain, const char* passphrase)
{
    std::string result;
    CryptoPP::LegacyEncryptorWithMAC encryptor(
        passphrase, new CryptoPP::HexEncoder(new CryptoPP::StringSink(result), true, 0, ":", ""));
    encryptor.Put(reinterpret_cast<const CryptoPP::byte*>(plain), std::strlen(plain));
    encryptor.MessageEnd();
    return result;
}

std::optional<SecretString> DecryptString(const char* text, const char* passphrase)
{
    try {
        SecretString result;
        // Each stage owns the one attached to it, so the decoder frees the whole chain. The final
        // true makes a failed integrity check throw, and the partly filled result is then
        // discarded.
        CryptoPP::HexDecoder decoder(new CryptoPP::LegacyDecryptorWithMAC(
            passphrase, new CryptoPP::StringSinkTemplate<SecretString>(result), true));
        decoder.Put(reinterpret_cast<const CryptoPP::byte*>(text), std::strlen(text));
        // The integrity check completes only here, so result must not be used earlier.
        decoder.MessageEnd();
        return result;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

// One body serves both string types. U+00E9 becomes the byte E9; U+20AC is above FF, so the call
// fails and leaves bytes empty.
template <class Bytes>
bool ToLatin1(const wchar_t* text, Bytes& bytes)
{
    bytes.clear();
    size_t length = wcslen(text);
    if (bytes.capacity() < length)
        bytes.reserve(length); // one block: no copy is left behind by growing
    for (const wchar_t* p = text; *p; ++p) {
        if (static_cast<unsigned>(*p) > 0xFF) {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(*p)));
    }
    return true;
}

} // namespace

bool WideToLatin1(const wchar_t* text, std::string& bytes)
{
    return ToLatin1(text, bytes);
}

bool WideToLatin1(const wchar_t* text, SecretString& bytes)
{
    return ToLatin1(text, bytes);
}

bool Latin1ToWide(std::string_view bytes, wchar_t* text, size_t capacity)
{
    if (capacity == 0)
        return false;
    text[0] = L'\0';
    // The terminator needs a place too: 8 bytes require a capacity of 9. An embedded zero is
    // refused because it would silently shorten the text.
    if (bytes.size() >= capacity || bytes.find('\0') != std::string_view::npos)
        return false;
    for (size_t i = 0; i < bytes.size(); ++i)
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    text[bytes.size()] = L'\0';
    return true;
}

PasswordResult EncryptPassword(const wchar_t* password, wchar_t* storedText, size_t capacity)
{
    // The output is emptied first, so a failure leaves an empty string.
    if (capacity > 0)
        storedText[0] = L'\0';
    SecretString plain;
    // Checked before the passphrase, so an unsuitable password is reported as such even when there
    // is no passphrase.
    if (!WideToLatin1(password, plain))
        return PasswordResult::NotLatin1;
    std::string passphrase;
    if (!CipherPassphrase(passphrase))
        return PasswordResult::NoPassphrase;
    std::string text;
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
    // Encrypted text consists of hex digits, so anything outside Latin-1 cannot decrypt.
    if (!WideToLatin1(storedText, text))
        return PasswordResult::DoesNotDecrypt;
    std::string passphrase;
    if (!CipherPassphrase(passphrase))
        return PasswordResult::NoPassphrase;
    std::optional<SecretString> plain = DecryptString(text.c_str(), passphrase.c_str());
    if (!plain)
        return PasswordResult::DoesNotDecrypt;
    return Latin1ToWide(*plain, password, capacity) ? PasswordResult::Ok : PasswordResult::DoesNotFit;
}
