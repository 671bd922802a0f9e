// plinkex-launch: starts plinkex.exe the way the tray client does, for the
// integration tests: no console (DETACHED_PROCESS), the launcher's own
// standard input, standard output and error on the write end of one pipe.
//
//   plinkex-launch.exe LOG STOP LIMIT PROGRAM [ARGS...]
//
// Everything the child writes is appended to LOG as it arrives. The child is
// ended with TerminateProcess(…, 0) once the file STOP exists, or after LIMIT
// seconds as a guard against a hang (then the result says "hang"). At the end
// LOG.result holds "exit=<code>", "image=<name seen in the process list>" and
// "hang=0|1". ARGS are joined with single blanks; an argument holding blanks,
// tabs or double quotes is quoted by the rules of CommandLineToArgvW.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace {

std::wstring QuoteArgument(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

struct Reader {
    HANDLE pipe;
    HANDLE log;
};

DWORD WINAPI ReadOutput(LPVOID param)
{
    Reader* r = static_cast<Reader*>(param);
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(r->pipe, buf, sizeof(buf), &got, nullptr) && got > 0) {
        DWORD written = 0;
        WriteFile(r->log, buf, got, &written, nullptr);
        FlushFileBuffers(r->log);
    }
    return 0;
}

std::wstring ImageNameOf(DWORD pid)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return L"";
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    std::wstring name;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == pid) {
            name = entry.szExeFile;
            break;
        }
    }
    CloseHandle(snap);
    return name;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 5) {
        fwprintf(stderr, L"usage: plinkex-launch LOG STOP LIMIT PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::wstring logPath = argv[1], stopPath = argv[2];
    const DWORD limitMs = static_cast<DWORD>(_wtoi(argv[3])) * 1000;

    std::wstring cmd = QuoteArgument(argv[4]);
    for (int i = 5; i < argc; i++)
        cmd += L" " + QuoteArgument(argv[i]);

    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
        return 2;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    HANDLE log = CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return 2;

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    std::wstring cmdBuffer = cmd;
    if (!CreateProcessW(argv[4], &cmdBuffer[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
        fwprintf(stderr, L"plinkex-launch: CreateProcess failed (%lu)\n", GetLastError());
        return 2;
    }
    CloseHandle(writeEnd);

    Reader reader = {readEnd, log};
    HANDLE readerThread = CreateThread(nullptr, 0, ReadOutput, &reader, 0, nullptr);

    std::wstring image;
    bool hang = false;
    DWORD waited = 0;
    for (;;) {
        if (image.empty())
            image = ImageNameOf(pi.dwProcessId);
        if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0)
            break;
        waited += 100;
        bool stop = GetFileAttributesW(stopPath.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (stop || waited >= limitMs) {
            hang = !stop;
            TerminateProcess(pi.hProcess, 0);
            WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    WaitForSingleObject(readerThread, 10000);
    CloseHandle(readerThread);
    CloseHandle(readEnd);
    CloseHandle(log);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    FILE* result = _wfopen((logPath + L".result").c_str(), L"w");
    if (result) {
        fwprintf(result, L"exit=%lu\nimage=%ls\nhang=%d\n", code, image.c_str(), hang ? 1 : 0);
        fclose(result);
    }
    return 0;
}
