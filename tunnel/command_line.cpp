// command_line.cpp: see command_line.h.
#include "command_line.h"

#include "programs.h"

#include <cwchar>

namespace {

constexpr size_t ArgumentTextMax = PathCapacity - 1;

// The quoted path of a program in StartDirectory; false when it does not fit.
bool QuotedProgramPath(const wchar_t* program, std::wstring& quoted)
{
    wchar_t path[PathCapacity];
    if (!JoinPath(StartDirectory, program, path))
        return false;
    quoted = QuoteArgument(path);
    return true;
}

} // namespace

std::wstring QuoteArgument(const wchar_t* value)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t* p = value; *p; ++p) {
        // Backslashes are only counted here, since how many to write depends on whether a quote
        // follows.
        if (*p == L'\\') {
            ++backslashes;
            continue;
        }
        if (*p == L'"') {
            // Doubles the pending backslashes and adds one for the quote: a\"b has one before the
            // quote, so three are written and the program reads one backslash and a literal quote.
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(backslashes, L'\\');
            out += *p;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

bool CopyCommandLine(const wchar_t* text, wchar_t (&buffer)[PathCapacity])
{
    // The count stops at PathCapacity, one above CommandLineMax, so an overlong text is refused
    // without being read to its end, and an accepted one leaves room for the zero.
    size_t length = wcsnlen(text, PathCapacity);
    if (length > CommandLineMax)
        return false;
    wmemcpy(buffer, text, length);
    buffer[length] = L'\0';
    return true;
}

bool TunnelCommandLine(const std::wstring& host, int port, const std::wstring& user, const std::wstring& pipeName,
                       bool compression, std::wstring& line, int socksPort)
{
    std::wstring arguments = L" " + QuoteArgument(host.c_str()) + L" -N -ssh -2 -P " + std::to_wstring(port) + L" -l " +
                             QuoteArgument(user.c_str()) + (compression ? L" -C" : L"") + L" -D " +
                             std::to_wstring(socksPort) + L" -v -pwfile " + QuoteArgument(pipeName.c_str());
    if (arguments.size() > ArgumentTextMax || !QuotedProgramPath(TunnelProgramName, line))
        return false;
    line += arguments;
    return line.size() <= CommandLineMax;
}

bool ProxyCommandLine(std::wstring& line)
{
    if (!QuotedProgramPath(ProxyProgramName, line))
        return false;
    line += L" -c ";
    line += ProxyConfigName;
    return line.size() <= CommandLineMax;
}

bool ProxyStartCommandLine(const std::wstring& baseLine, const ProxyStartArguments& arguments, std::wstring& line)
{
    line = baseLine + L" -m " + arguments.mode;
    if (arguments.channel != 0)
        line += L" -p " + std::to_wstring(arguments.channel);
    if (arguments.traffic != 0)
        line += L" -t " + std::to_wstring(arguments.traffic);
    if (line.size() <= CommandLineMax)
        return true;
    line.clear();
    return false;
}
