// pelmar-client-launch: starts the SSH client exactly as the tray client does
// (TunnelPrograms::StartTunnelPrograms: the real command line, the password
// through its one-time pipe), for the integration tests.
//
//   pelmar-client-launch.exe DIR USER PASSWORD HOST PORT STOP LIMIT
//
// DIR is the start folder holding the plinkex.exe to run. The password is
// stored as the settings store it, then handed to the launcher. The client
// runs until the file STOP exists (then it is ended) or it ends by itself, at
// most LIMIT seconds. Prints "started" or the launcher's refusal, and at the
// end "ended=1" when the client ended by itself.
#include "cipher.h"
#include "globals.h"
#include "launcher.h"
#include "settings.h"

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 8) {
        fwprintf(stderr, L"usage: pelmar-client-launch DIR USER PASSWORD HOST PORT STOP LIMIT\n");
        return 2;
    }
    wcsncpy(StartDirectory, argv[1], PathCapacity - 1);
    StartDirectory[PathCapacity - 1] = L'\0';
    wchar_t stored[StoredPasswordCapacity];
    if (EncryptPassword(argv[3], stored, StoredPasswordCapacity) != PasswordResult::Ok) {
        fwprintf(stderr, L"pelmar-client-launch: the password cannot be stored\n");
        return 2;
    }
    SecureZeroMemory(argv[3], wcslen(argv[3]) * sizeof(wchar_t));
    std::wstring entry = std::wstring(L"test;") + argv[4] + L";x";
    TunnelPrograms programs(TunnelReports{});
    LaunchResult result = programs.StartTunnelPrograms(argv[2], stored, entry.c_str(), _wtoi(argv[5]));
    if (result != LaunchResult::Started) {
        printf("refused=%d\n", static_cast<int>(result));
        return 1;
    }
    printf("started\n");
    fflush(stdout);
    const std::wstring stop = argv[6];
    const ULONGLONG limit = GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[7])) * 1000;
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
    if (programs.EndLatestTunnel())
        WaitForSingleObject(programs.LatestTunnelProcess(), 10000);
    printf("ended=%d\n", ended ? 1 : 0);
    return 0;
}
