// latin1.cpp: see latin1.h.
#include "latin1.h"

#include "platform.h"

#include <cwchar>

namespace {

// Converts text between UTF-16 and bytes, with the two templates doing the work once for both
// std::string and SecretString. The Latin-1 direction maps each unit to one byte in a single pass,
// while the UTF-8 conversions call the Windows function twice, first to measure and then to fill.
template <class Bytes>
bool ToLatin1(const wchar_t* text, Bytes& bytes)
{
    bytes.clear();
    size_t length = wcslen(text);
    if (bytes.capacity() < length)
        bytes.reserve(length); // one block: no copy is left behind by growing
    for (const wchar_t* p = text; *p; ++p) {
        if (static_cast<unsigned>(*p) > 0xFF) {
            // Dropping what was already converted means a refused text never leaves a partial
            // result: "a€" stops at U+20AC and gives no bytes.
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(*p)));
    }
    return true;
}

template <class Bytes>
bool ToUtf8(const wchar_t* text, size_t length, Bytes& bytes)
{
    bytes.clear();
    // WideCharToMultiByte fails on a length of 0, so without this an empty text would count as
    // malformed.
    if (length == 0)
        return true;
    // The explicit length keeps the terminator out of n: "é中" measures 2 + 3 = 5 bytes.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return false;
    bytes.reserve(static_cast<size_t>(n)); // one block, converted in place
    bytes.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), &bytes[0], n, nullptr, nullptr);
    return true;
}

} // namespace

bool WideToUtf8(const std::wstring& text, std::string& bytes)
{
    return ToUtf8(text.data(), text.size(), bytes);
}

bool WideToUtf8(const wchar_t* text, SecretString& bytes)
{
    return ToUtf8(text, wcslen(text), bytes);
}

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
    // Equality is refused too: capacity 4 takes at most 3 bytes. An embedded zero would silently
    // shorten the text.
    if (bytes.size() >= capacity || bytes.find('\0') != std::string_view::npos)
        return false;
    // Going through unsigned char keeps byte E9 as U+00E9; a signed char would widen to U+FFE9.
    for (size_t i = 0; i < bytes.size(); ++i)
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    text[bytes.size()] = L'\0';
    return true;
}

std::string Utf8Of(const std::wstring& text)
{
    std::string bytes;
    return WideToUtf8(text, bytes) ? bytes : std::string();
}

std::wstring WideOfUtf8(std::string_view bytes)
{
    if (bytes.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
    return text;
}
