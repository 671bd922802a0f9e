// pelmar-proxy-launch: starts the HTTP proxy exactly as the tray client does
// (TunnelPrograms::LaunchProxyOnce: the real command line, the channel the
// proxy inherits) and passes the sharing choice on as the tray client does,
// for the sharing test across network namespaces.
//
//   pelmar-proxy-launch.exe DIR  < COMMANDS
//
// DIR holds polipo.exe and pconfig. Each line of standard input, "lan on" or
// "lan off", goes through ShareProxyWithLan; at its end the proxy is ended.
// Prints "started" (or "not started") and "shared=0|1" after each line.
#include "globals.h"
#include "launcher.h"

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fwprintf(stderr, L"usage: pelmar-proxy-launch DIR < COMMANDS\n");
        return 2;
    }
    wcsncpy(StartDirectory, argv[1], PathCapacity - 1);
    StartDirectory[PathCapacity - 1] = L'\0';
    SetCurrentDirectoryW(argv[1]);
    TunnelPrograms programs(TunnelReports{});
    std::wstring line = L"\"" + std::wstring(argv[1]) + L"\\polipo.exe\" -c pconfig";
    bool started = programs.Proxy().LaunchOnce(line.c_str());
    printf(started ? "started\n" : "not started\n");
    fflush(stdout);
    char text[256];
    while (fgets(text, sizeof text, stdin)) {
        std::string command(text);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        if (command == "lan on" || command == "lan off") {
            bool told = programs.Proxy().ShareWithLan(command == "lan on");
            printf("shared=%d told=%d\n", programs.Proxy().SharedWithLan() ? 1 : 0, told ? 1 : 0);
            fflush(stdout);
        }
    }
    if (programs.Proxy().End())
        WaitForSingleObject(programs.Proxy().Process(), 10000);
    return 0;
}
