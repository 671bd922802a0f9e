// pelmar-sign: the distributor's tool for the updates Pelmar fetches (see
// update/manifest.h for the manifest's form). It makes the Ed25519 key pair,
// writes and signs the manifest of a folder of files, and checks a manifest
// as Pelmar will. It builds for Windows and natively for Linux (where a
// distributor's publishing machine and the tests run it without Wine).
//
//   pelmar-sign keygen KEYFILE
//       a new key pair: the private key into KEYFILE, which must not exist
//       yet (made readable by its owner only); the public key on standard
//       output, as site.ini's update_public_key takes it
//   pelmar-sign public KEYFILE
//       the public key of a private key
//   pelmar-sign manifest KEYFILE FOLDER BASEURL SEQUENCE [DATE]
//       the signed manifest of FOLDER's files, written to FOLDER/manifest.txt
//       (whole or not at all): domestic-domains.dat and cn-ranges.dat (their
//       version and date are the table's own date), Pelmar-VERSION-setup-x64.exe
//       and -x86.exe (their version from the name, their date DATE); each
//       one's address is BASEURL followed by its name. DATE, also the
//       manifest's, is today (UTC) when not given. SEQUENCE must be above
//       that of a manifest already there signed by the same key
//   pelmar-sign verify PUBLICKEY MANIFEST
//       checks the signature and the form; prints the items
//
// The private key never travels on the command line, only its file's path,
// and is never printed. Exit code 1 with one line on standard error for
// anything refused.
#include "manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr char KeyHeader[] = "# pelmar-sign private key: keep it secret, never in a source tree or a package";
constexpr uintmax_t MaxFileBytes = uintmax_t(1) << 31;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "pelmar-sign: %s\n", message.c_str());
    return 1;
}

bool ReadAll(const fs::path& path, std::string& out, uintmax_t limit)
{
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    if (ec || size > limit)
        return false;
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(static_cast<size_t>(size), '\0');
    f.read(&out[0], static_cast<std::streamsize>(size));
    return static_cast<uintmax_t>(f.gcount()) == size;
}

// Writes a new file that only its owner may read; fails when it exists.
bool WriteNewPrivateFile(const fs::path& path, const std::string& text)
{
#ifdef _WIN32
    int fd = _wopen(path.wstring().c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
#endif
    if (fd < 0)
        return false;
#ifdef _WIN32
    bool ok = _write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
    ok = _close(fd) == 0 && ok;
#else
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
#endif
    return ok;
}

// Replaces a file whole: a temporary one beside it, renamed over it.
bool WriteWhole(const fs::path& path, const std::string& text)
{
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!f.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec)
        fs::remove(tmp, ec);
    return !ec;
}

bool ReadPrivateKey(const fs::path& path, Ed25519PrivateKey& key)
{
    std::string text;
    if (!ReadAll(path, text, 4096))
        return false;
    size_t at = text.find("\ned25519 ");
    return at != std::string::npos && ParseKeyHex(std::string_view(text).substr(at + 9, 64), key);
}

std::string Today()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    return date;
}

// A table's date from its head ("date YYYY-MM-DD" before the empty line),
// when the file begins with the table's name: anything else is no table.
bool TableDate(const std::string& bytes, const char* magic, std::string& date)
{
    if (bytes.compare(0, std::strlen(magic), magic) != 0)
        return false;
    size_t head = bytes.find("\n\n");
    size_t at = bytes.find("\ndate ");
    if (head == std::string::npos || at == std::string::npos || at > head)
        return false;
    date = bytes.substr(at + 6, 10);
    return true;
}

int Keygen(const fs::path& keyFile)
{
    Ed25519PrivateKey privateKey{};
    Ed25519PublicKey publicKey{};
    if (!NewKeyPair(privateKey, publicKey))
        return Fail("no key pair could be made");
    std::string text = std::string(KeyHeader) + "\ned25519 " + KeyHex(privateKey.data(), privateKey.size()) + "\n";
    bool written = WriteNewPrivateFile(keyFile, text);
    std::fill(privateKey.begin(), privateKey.end(), 0);
    std::fill(text.begin(), text.end(), '\0');
    if (!written)
        return Fail(keyFile.u8string() + " exists already or cannot be written; nothing was made");
    std::printf("%s\n", KeyHex(publicKey.data(), publicKey.size()).c_str());
    return 0;
}

int Public(const fs::path& keyFile)
{
    Ed25519PrivateKey privateKey{};
    Ed25519PublicKey publicKey{};
    if (!ReadPrivateKey(keyFile, privateKey) || !PublicKeyOf(privateKey, publicKey))
        return Fail(keyFile.u8string() + " is no private key of pelmar-sign");
    std::printf("%s\n", KeyHex(publicKey.data(), publicKey.size()).c_str());
    return 0;
}

int MakeManifest(const fs::path& keyFile, const fs::path& folder, const std::string& baseUrl,
                 const std::string& sequenceText, std::string date)
{
    Ed25519PrivateKey privateKey{};
    Ed25519PublicKey publicKey{};
    if (!ReadPrivateKey(keyFile, privateKey) || !PublicKeyOf(privateKey, publicKey))
        return Fail(keyFile.u8string() + " is no private key of pelmar-sign");
    Manifest m;
    if (sequenceText.empty() || sequenceText.size() > 18 ||
        sequenceText.find_first_not_of("0123456789") != std::string::npos)
        return Fail("the sequence number must be a decimal number");
    m.sequence = std::stoull(sequenceText);
    m.date = date.empty() ? Today() : date;
    fs::path out = folder / "manifest.txt";
    std::string previousText;
    Manifest previous;
    std::string error;
    if (ReadAll(out, previousText, ManifestMaxBytes) && ReadManifest(previousText, publicKey, previous, error) &&
        m.sequence <= previous.sequence)
        return Fail("sequence " + sequenceText + " is not above that of the manifest there (" +
                    std::to_string(previous.sequence) + "): Pelmar would refuse it");
    std::error_code ec;
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file())
            files[entry.path().filename().u8string()] = entry.path();
    }
    if (ec)
        return Fail("cannot list " + folder.u8string());
    const std::regex setupName(R"(Pelmar-(\d+(\.\d+){0,3})-setup-(x64|x86)\.exe)");
    for (const auto& [name, path] : files) {
        std::smatch match;
        ManifestItem item;
        std::string bytes;
        bool table = name == "domestic-domains.dat" || name == "cn-ranges.dat";
        bool setup = std::regex_match(name, match, setupName);
        if (!table && !setup) {
            if (name != "manifest.txt")
                std::fprintf(stderr, "pelmar-sign: %s is left out (no item of Pelmar's)\n", name.c_str());
            continue;
        }
        if (!ReadAll(path, bytes, MaxFileBytes))
            return Fail("cannot read " + path.u8string());
        if (table) {
            item.name = name == "cn-ranges.dat" ? "cn-ranges" : "domestic-domains";
            const char* magic = name == "cn-ranges.dat" ? "pelmar-cn-ranges 1\n" : "pelmar-domestic-domains 1\n";
            if (!TableDate(bytes, magic, item.date))
                return Fail(name + " is no table of Pelmar's (made by polipo's converters)");
            item.version = item.date;
        } else {
            item.name = "setup-" + match[3].str();
            item.version = match[1].str();
            item.date = m.date;
            if (bytes.compare(0, 2, "MZ") != 0)
                return Fail(name + " is no Windows program");
            if (m.Find(item.name))
                return Fail("two setups for " + match[3].str() + " in " + folder.u8string());
        }
        item.size = bytes.size();
        item.sha256 = Sha256Hex(bytes);
        item.url = baseUrl + name;
        m.items.push_back(item);
    }
    if (m.items.empty())
        return Fail("no file of Pelmar's in " + folder.u8string());
    std::string body, signedText;
    if (!ManifestBody(m, body, error))
        return Fail("the manifest would not read back: " + error + " (check BASEURL and DATE)");
    bool ok = SignManifest(body, privateKey, signedText);
    std::fill(privateKey.begin(), privateKey.end(), 0);
    if (!ok)
        return Fail("the manifest could not be signed");
    Manifest check;
    if (!ReadManifest(signedText, publicKey, check, error))
        return Fail("the signed manifest does not check: " + error);
    if (!WriteWhole(out, signedText))
        return Fail("cannot write " + out.u8string());
    std::printf("%s: sequence %llu, %zu items, signed by %s\n", out.u8string().c_str(),
                static_cast<unsigned long long>(m.sequence), m.items.size(),
                KeyHex(publicKey.data(), publicKey.size()).c_str());
    return 0;
}

int Verify(const std::string& publicHex, const fs::path& path)
{
    Ed25519PublicKey key{};
    if (!ParseKeyHex(publicHex, key))
        return Fail("the public key must be 64 hexadecimal digits");
    std::string text, error;
    if (!ReadAll(path, text, ManifestMaxBytes))
        return Fail("cannot read " + path.u8string() + " (or it is larger than 64 KiB)");
    Manifest m;
    if (!ReadManifest(text, key, m, error))
        return Fail(path.u8string() + ": " + error);
    std::printf("sequence %llu, date %s\n", static_cast<unsigned long long>(m.sequence), m.date.c_str());
    for (const auto& i : m.items)
        std::printf("%s %s %s %llu %s %s\n", i.name.c_str(), i.version.c_str(), i.date.c_str(),
                    static_cast<unsigned long long>(i.size), i.sha256.c_str(), i.url.c_str());
    return 0;
}

const char Usage[] = "usage: pelmar-sign keygen KEYFILE | public KEYFILE | "
                     "manifest KEYFILE FOLDER BASEURL SEQUENCE [DATE] | verify PUBLICKEY MANIFEST";

int Run(const std::vector<std::string>& a)
{
    auto path = [](const std::string& s) { return fs::u8path(s); };
    if (a.size() == 3 && a[1] == "keygen")
        return Keygen(path(a[2]));
    if (a.size() == 3 && a[1] == "public")
        return Public(path(a[2]));
    if ((a.size() == 6 || a.size() == 7) && a[1] == "manifest")
        return MakeManifest(path(a[2]), path(a[3]), a[4], a[5], a.size() == 7 ? a[6] : "");
    if (a.size() == 4 && a[1] == "verify")
        return Verify(a[2], path(a[3]));
    return Fail(Usage);
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(fs::path(argv[i]).u8string());
    return Run(args);
}
#else
int main(int argc, char** argv)
{
    return Run(std::vector<std::string>(argv, argv + argc));
}
#endif
