// pelmar-client-launch: starts the SSH client exactly as the tray client does
// (TunnelPrograms::StartTunnelPrograms: the real command line, the password
// through its one-time pipe), for the integration tests.
//
//   pelmar-client-launch.exe DIR USER HOST PORT STOP LIMIT  < PASSWORD
//
// DIR is the start folder holding the plinkex.exe to run. The password comes
// on standard input (UTF-8, one line), so that no command line holds it; it
// is stored as the settings store it, then handed to the launcher. The client
// runs until the file STOP exists (then it is ended) or it ends by itself, at
// most LIMIT seconds. Prints "started" or the launcher's refusal, and at the
// end the traffic the client reported through its pipe ("traffic reported=1
// up=N down=M") and "ended=1" when the client ended by itself.
#include "cipher.h"
#include "globals.h"
#include "launcher.h"
#include "settings.h"
#include "traffic.h"

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 7) {
        fwprintf(stderr, L"usage: pelmar-client-launch DIR USER HOST PORT STOP LIMIT < PASSWORD\n");
        return 2;
    }
    wcsncpy(StartDirectory, argv[1], PathCapacity - 1);
    StartDirectory[PathCapacity - 1] = L'\0';
    char utf8[512];
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), utf8, sizeof utf8 - 1, &got, nullptr))
        got = 0;
    while (got > 0 && (utf8[got - 1] == '\n' || utf8[got - 1] == '\r'))
        --got;
    wchar_t password[256];
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(got), password, 255);
    password[length > 0 ? length : 0] = L'\0';
    SecureZeroMemory(utf8, sizeof utf8);
    wchar_t stored[StoredPasswordCapacity];
    PasswordResult storing = EncryptPassword(password, stored, StoredPasswordCapacity);
    SecureZeroMemory(password, sizeof password);
    if (storing != PasswordResult::Ok) {
        fwprintf(stderr, L"pelmar-client-launch: the password cannot be stored\n");
        return 2;
    }
    std::wstring entry = std::wstring(L"test;") + argv[3] + L";x";
    TunnelPrograms programs(TunnelReports{});
    LaunchResult result = programs.StartTunnelPrograms(argv[2], stored, entry.c_str(), _wtoi(argv[4]));
    if (result != LaunchResult::Started) {
        printf("refused=%d\n", static_cast<int>(result));
        return 1;
    }
    printf("started\n");
    fflush(stdout);
    const std::wstring stop = argv[5];
    const ULONGLONG limit = GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[6])) * 1000;
    bool ended = false;
    while (GetTickCount64() < limit) {
        if (!programs.LatestTunnelRunning()) {
            ended = true;
            break;
        }
        if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(100);
    }
    // What the client reported of its traffic, read as the tray reads it.
    if (auto traffic = programs.LatestTraffic()) {
        TrafficSnapshot counts = traffic->Snapshot();
        printf("traffic reported=%d up=%llu down=%llu\n", counts.reported ? 1 : 0,
               static_cast<unsigned long long>(counts.up), static_cast<unsigned long long>(counts.down));
    } else {
        printf("traffic meter=none\n");
    }
    if (programs.EndLatestTunnel())
        WaitForSingleObject(programs.LatestTunnelProcess(), 10000);
    printf("ended=%d\n", ended ? 1 : 0);
    return 0;
}
