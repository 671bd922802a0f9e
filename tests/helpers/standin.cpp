// standin.cpp: a stand-in for the programs the client starts (plinkex.exe,
// polipo.exe). It records its own command line, writes a scripted log to its
// standard output in scripted chunks with scripted pauses, and then lives a
// scripted time. It opens no network connection.
//
// The script is the file beside the program with the same name and the
// extension ".script" (plinkex.exe reads plinkex.script), or else the file named
// by the environment variable PELMAR_STANDIN_SCRIPT; without either the program
// records nothing, writes nothing and ends at once. Script lines (UTF-8; blank
// lines and lines starting with # are skipped):
//
//   record PATH       append this invocation to PATH (format: record.h)
//   write TEXT        one chunk on standard output: one WriteFile of TEXT, where
//                     \n \r \t \\ \0 and \xHH stand for their bytes
//   ewrite TEXT       the same on standard error
//   pad N TEXT        one chunk of exactly N bytes: dots, then TEXT at its end
//   padafter N TEXT   one chunk of exactly N bytes: TEXT, then dots
//   pause MS          sleep MS milliseconds
//   live MS|forever   sleep at the end of the script (default 0)
//   exit CODE         exit code at the end (default 0; 0x for hexadecimal)
//   pwfile PATH       read the first line of the file named by the argument after
//                     "-pwfile" (with its line end), or the whole frame when it
//                     begins with Ctrl+Z (plinkex's hand-over of a key login),
//                     and append it to PATH, or "<none>" when it cannot be
//                     opened (the client's way of taking its password)
//   traffic TEXT      one WriteFile of TEXT (escaped as for write) to the handle
//                     named by PELMAR_TRAFFIC_HANDLE (decimal), the client's
//                     traffic pipe, or else by the argument after "-t", the
//                     proxy's; nothing when there is none
//
// A pipe joins writes that its reader has not taken yet, and Wine offers the
// writer no way to see what is still unread. Chunks that must arrive as
// separate reads are therefore written with exactly the reader's read size
// (pad/padafter): a reader that takes at most that many bytes at a time then
// gets one chunk per read, however it is scheduled.
#include "record.h"
#include "testdir.h"

#include "platform.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x':
            if (i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
                out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        default:
            out += e;
            break;
        }
    }
    return out;
}

std::wstring ScriptPath()
{
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::wstring path(self, n);
        size_t dot = path.find_last_of(L'.');
        size_t slash = path.find_last_of(L"\\/");
        if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
            path.erase(dot);
        path += L".script";
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return path;
    }
    wchar_t fromEnvironment[MAX_PATH];
    DWORD m = GetEnvironmentVariableW(L"PELMAR_STANDIN_SCRIPT", fromEnvironment, MAX_PATH);
    if (m > 0 && m < MAX_PATH)
        return fromEnvironment;
    return {};
}

// What the file after "-pwfile" on this process's command line holds.
// The argument after option on the command line; empty when there is none.
std::wstring ArgumentAfter(const wchar_t* option)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring value;
    for (int i = 1; argv && i + 1 < argc; ++i)
        if (std::wstring(argv[i]) == option)
            value = argv[i + 1];
    LocalFree(argv);
    return value;
}

std::string ReadPasswordFile()
{
    std::wstring name = ArgumentAfter(L"-pwfile");
    HANDLE file = name.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<none>";
    std::string bytes;
    char buffer[256];
    DWORD got = 0;
    // One line, as PuTTY reads it: up to and with the first line end; or a
    // frame (Ctrl+Z first, as plinkex reads it) up to its end record.
    auto done = [&bytes] {
        if (!bytes.empty() && bytes[0] == '\x1a')
            return bytes.size() >= 5 && bytes.compare(bytes.size() - 5, 5, "\n.0:\n") == 0;
        return bytes.find('\n') != std::string::npos;
    };
    while (!done() && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

void WriteChunk(DWORD which, const std::string& chunk)
{
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(out, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
}

} // namespace

int wmain()
{
    std::wstring scriptPath = ScriptPath();
    std::string script = scriptPath.empty() ? std::string() : ReadBytes(scriptPath);

    DWORD live = 0;
    int exitCode = 0;
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        std::string command = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);

        if (command == "record") {
            AppendOwnInvocation(Wide(rest));
        } else if (command == "write") {
            WriteChunk(STD_OUTPUT_HANDLE, Unescape(rest));
        } else if (command == "ewrite") {
            WriteChunk(STD_ERROR_HANDLE, Unescape(rest));
        } else if (command == "pad" || command == "padafter") {
            size_t blank = rest.find(' ');
            size_t size = static_cast<size_t>(atoi(rest.substr(0, blank).c_str()));
            std::string text = blank == std::string::npos ? std::string() : Unescape(rest.substr(blank + 1));
            std::string dots(text.size() < size ? size - text.size() : 0, '.');
            WriteChunk(STD_OUTPUT_HANDLE, command == "pad" ? dots + text : text + dots);
        } else if (command == "pause") {
            Sleep(static_cast<DWORD>(atoi(rest.c_str())));
        } else if (command == "live") {
            live = rest == "forever" ? INFINITE : static_cast<DWORD>(atoi(rest.c_str()));
        } else if (command == "pwfile") {
            AppendBytes(Wide(rest), ReadPasswordFile());
        } else if (command == "traffic") {
            char value[32] = {};
            std::wstring option = ArgumentAfter(L"-t");
            uintptr_t handle = 0;
            if (GetEnvironmentVariableA("PELMAR_TRAFFIC_HANDLE", value, sizeof value) > 0)
                handle = static_cast<uintptr_t>(strtoull(value, nullptr, 10));
            else if (!option.empty())
                handle = static_cast<uintptr_t>(wcstoull(option.c_str(), nullptr, 10));
            if (handle) {
                HANDLE pipe = reinterpret_cast<HANDLE>(handle);
                std::string bytes = Unescape(rest);
                DWORD written = 0;
                WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            }
        } else if (command == "exit") {
            exitCode = static_cast<int>(strtoul(rest.c_str(), nullptr, 0));
        }
    }
    if (live)
        Sleep(live);
    return exitCode;
}
