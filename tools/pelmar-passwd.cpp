// pelmar-passwd: the operator's tool for preparing the pwd= value of
// config.ini. "encrypt" reads a password from standard input (never from the
// command line, where other processes can see it) and prints the stored text;
// "decrypt" reads a stored text and prints the password. Input and output are
// UTF-8; the passphrase comes from site.ini beside this program, as for the
// client. Passwords longer than 31 characters or with characters above U+00FF
// are refused: the settings dialog could not keep them.
#include "cipher.h"
#include "globals.h"
#include "settings.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t MaxInput = 64 * 1024;

int Fail(const char* message)
{
    std::fprintf(stderr, "pelmar-passwd: %s\n", message);
    return 1;
}

// The first line of standard input, without its line break.
bool ReadLine(std::string& line)
{
    line.clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        line.append(buffer, n);
        if (line.size() > MaxInput)
            return false;
    }
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos)
        line.resize(end);
    return true;
}

// UTF-8 to UTF-16 code points; false for a malformed sequence.
bool DecodeUtf8(const std::string& in, std::wstring& out)
{
    out.clear();
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        unsigned long cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else
            return false;
        if (i + extra >= in.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const unsigned long minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

std::string EncodeUtf8(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; *p; ++p) {
        unsigned cp = static_cast<unsigned>(*p);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else {
            // Passwords are ISO 8859-1, so two bytes always suffice.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

void SetStartDirectoryToProgramFolder()
{
    wchar_t path[PathCapacity];
    DWORD n = GetModuleFileNameW(nullptr, path, PathCapacity);
    if (n == 0 || n >= PathCapacity)
        return;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash)
        *slash = L'\0';
    wcscpy(StartDirectory, path);
}

int Encrypt()
{
    std::string line;
    std::wstring password;
    if (!ReadLine(line))
        return Fail("input too long");
    if (!DecodeUtf8(line, password))
        return Fail("the password is not valid UTF-8");
    if (password.size() > PasswordMaxLength)
        return Fail("the password is longer than 31 characters");
    wchar_t stored[StoredPasswordCapacity];
    switch (EncryptPassword(password.c_str(), stored, StoredPasswordCapacity)) {
    case PasswordResult::Ok:
        break;
    case PasswordResult::NotLatin1:
        return Fail("the password has a character above U+00FF, which has no stored form");
    case PasswordResult::NoPassphrase:
        return Fail("cipher_passphrase in site.ini has a character above U+00FF");
    default:
        return Fail("the password could not be encrypted");
    }
    std::printf("%s\n", EncodeUtf8(stored).c_str());
    return 0;
}

int Decrypt()
{
    std::string line;
    std::wstring text;
    if (!ReadLine(line))
        return Fail("input too long");
    if (!DecodeUtf8(line, text))
        return Fail("the stored text is not valid UTF-8");
    if (text.find_first_not_of(L" \t") == std::wstring::npos)
        return Fail("no stored text on standard input");
    wchar_t password[StoredPasswordCapacity];
    switch (DecryptPassword(text.c_str(), password, StoredPasswordCapacity)) {
    case PasswordResult::Ok:
        break;
    case PasswordResult::NoPassphrase:
        return Fail("cipher_passphrase in site.ini has a character above U+00FF");
    default:
        return Fail("the stored text does not decrypt with this passphrase (damaged or made with another one)");
    }
    std::printf("%s\n", EncodeUtf8(password).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 2 || (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0))
        return Fail("usage: pelmar-passwd encrypt|decrypt  (reads standard input)");
    SetStartDirectoryToProgramFolder();
    return std::strcmp(argv[1], "encrypt") == 0 ? Encrypt() : Decrypt();
}
