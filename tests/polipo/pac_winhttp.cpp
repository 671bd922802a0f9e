// pac_winhttp.cpp: reads polipo's PAC as Windows programs do, through
// WinHTTP's automatic proxy with a script address:
//   pelmar-pac-winhttp PACURL URL...
// prints one line per URL: the URL, a tab, and the proxy WinHTTP chose
// ("DIRECT" when it chose none), or "error N" with WinHTTP's error code.
// Exit code 0 when every URL got an answer.
#include <windows.h>
#include <winhttp.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        fwprintf(stderr, L"usage: pelmar-pac-winhttp PACURL URL...\n");
        return 2;
    }
    HINTERNET session = WinHttpOpen(L"pelmar-pac-winhttp", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
        fwprintf(stderr, L"WinHttpOpen failed: %lu\n", GetLastError());
        return 1;
    }
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = argv[1];
        options.fAutoLogonIfChallenged = FALSE;
        WINHTTP_PROXY_INFO info{};
        if (WinHttpGetProxyForUrl(session, argv[i], &options, &info)) {
            bool proxy = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr;
            wprintf(L"%ls\t%ls\n", argv[i], proxy ? info.lpszProxy : L"DIRECT");
            if (info.lpszProxy != nullptr)
                GlobalFree(info.lpszProxy);
            if (info.lpszProxyBypass != nullptr)
                GlobalFree(info.lpszProxyBypass);
        } else {
            wprintf(L"%ls\terror %lu\n", argv[i], GetLastError());
            ++failed;
        }
    }
    WinHttpCloseHandle(session);
    fflush(stdout);
    return failed == 0 ? 0 : 1;
}
