// latin1.h: text as bytes. Text crosses between UTF-16 and bytes as ISO
// 8859-1: U+0000..U+00FF are the bytes of the same value; anything above has
// no byte form and is refused. Paths and passphrases cross as UTF-8.
// SecretString holds such bytes when they are a secret (a password in the
// clear, a passphrase).
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

// Clears size bytes at data in a way the compiler keeps.
inline void WipeBytes(void* data, size_t size) noexcept
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size-- > 0)
        *p++ = 0;
}

// An allocator that clears every block before giving it back, so a string
// that grows leaves no copy of its earlier text behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept
    {
        WipeBytes(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept
    {
        return false;
    }
};

// Bytes of a secret (a password in the clear): a string whose blocks are
// cleared as they are released and which clears its own inline buffer (where
// a short text lives) as it ends.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecretString() = default;
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&&) = default;
    ~SecretString() { WipeBytes(&(*this)[0], capacity() + 1); }
};

// UTF-16 to ISO 8859-1 bytes. False when a character is above U+00FF.
bool WideToLatin1(const wchar_t* text, std::string& bytes);
bool WideToLatin1(const wchar_t* text, SecretString& bytes);
// ISO 8859-1 bytes to UTF-16 in a fixed buffer. False (and an empty text) when
// the bytes do not fit in capacity - 1 characters.
bool Latin1ToWide(std::string_view bytes, wchar_t* text, size_t capacity);

// UTF-16 to UTF-8 bytes (a path, a passphrase as typed). False (and no bytes)
// when the text holds a lone surrogate, which has no UTF-8 form.
bool WideToUtf8(const std::wstring& text, std::string& bytes);
bool WideToUtf8(const wchar_t* text, SecretString& bytes);
// The same as a value: the bytes, or none for a text with a lone surrogate.
std::string Utf8Of(const std::wstring& text);
// UTF-8 bytes to UTF-16; a malformed sequence becomes U+FFFD.
std::wstring WideOfUtf8(std::string_view bytes);
