// recorder.cpp: a program that only notes how it was started. Registered in a
// test prefix as the browser and mail program (see recorder_setup.h), it shows
// which pages the client opened. It appends its invocation (format: record.h)
// to the file named by PELMAR_RECORDER_LOG, or else to the file beside itself
// with the extension ".log". A GUI program, so that no console opens.
#include "record.h"

#include "platform.h"

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"PELMAR_RECORDER_LOG", path, MAX_PATH);
    std::wstring log;
    if (n > 0 && n < MAX_PATH) {
        log = path;
    } else {
        n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return 1;
        log.assign(path, n);
        size_t dot = log.find_last_of(L'.');
        if (dot != std::wstring::npos && dot > log.find_last_of(L'\\'))
            log.erase(dot);
        log += L".log";
    }
    return AppendOwnInvocation(log) ? 0 : 1;
}
