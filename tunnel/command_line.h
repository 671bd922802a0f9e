// command_line.h: the command lines of the two helper programs, built as
// whole checked texts before anything starts: a value that would not fit is
// never cut into another one; the caller simply makes no launch.
#pragma once

#include "globals.h"
#include "programs.h"

#include <cstdint>
#include <string>

// The longest command line the launcher hands to CreateProcessW.
constexpr size_t CommandLineMax = PathCapacity - 1;

// One argument by the Windows command-line rules: in double quotes, an inner
// quote escaped by a backslash, and backslashes doubled where they precede a
// quote (an inner one or the closing one).
std::wstring QuoteArgument(const wchar_t* value);

// Copies text into a command-line buffer; false when it does not fit.
bool CopyCommandLine(const wchar_t* text, wchar_t (&buffer)[PathCapacity]);

// The SSH client's command line: plinkex.exe in StartDirectory with the fixed
// ten arguments (host, -N -ssh -2, -P port, -l user, -C, -D with the SOCKS
// port, -v, -pwfile with the password pipe's name), -C left out when
// compression is off. The SOCKS port is 10060 unless another is given (the
// tunnel's further SSH connections). False when the program's path, the
// arguments (at most 255 characters) or the whole line do not fit.
bool TunnelCommandLine(const std::wstring& host, int port, const std::wstring& user, const std::wstring& pipeName,
                       bool compression, std::wstring& line, int socksPort = SocksPort);

// The HTTP proxy's base line: polipo.exe in StartDirectory with "-c pconfig".
// False when it does not fit.
bool ProxyCommandLine(std::wstring& line);

// What each start of the HTTP proxy adds to its base line: the mode's key
// text ("-m"), and the numbers of the handles it inherits: its channel's
// read end ("-p") and its traffic pipe's write end ("-t"); 0 leaves one out.
struct ProxyStartArguments {
    const wchar_t* mode = L"global";
    uintptr_t channel = 0;
    uintptr_t traffic = 0;
};

// baseLine followed by the arguments of one start. False when the whole line
// would not fit: then the proxy is not started at all, never with a part of
// its arguments.
bool ProxyStartCommandLine(const std::wstring& baseLine, const ProxyStartArguments& arguments, std::wstring& line);
