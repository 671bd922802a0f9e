/*
 * plinkex.c - the Windows side of plinkex's log filter and its signal lines.
 *
 * At start the standard output and error handles (and the C runtime's
 * descriptors 1 and 2) are replaced by the write ends of two private pipes.
 * One thread per pipe reads them, runs every line through logfilter.c and
 * writes the result to the original handle, which for the tray client is
 * its pipe. Lines that carry a key word in its meaning are written by
 * plinkex_signal into the same pipe, prefixed with a tag of random bytes made
 * at start; nothing from outside can know the tag, so nothing from outside
 * can pass a key word through.
 *
 * A line that stays unfinished (a prompt) is passed on in pieces once the
 * pipe has been quiet for a moment, so nothing waits for a line end forever.
 */
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plinkex.h"
#include "logfilter.h"
#include "traffic.h"

/* RtlGenRandom, exported by advapi32 under this name. */
BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

typedef struct filter_channel {
    HANDLE read_end, write_end, target, done;
    int active;
    plx_stream stream;
} filter_channel;

static filter_channel channels[2];
static char signal_tag[48];
static char *log_secret;
static CRITICAL_SECTION secret_lock;
static int filter_running;

static void write_all(HANDLE h, const char *data, size_t len)
{
    while (len > 0 && h != NULL && h != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        if (!WriteFile(h, data, (DWORD)len, &done, NULL) || done == 0)
            return;
        data += done;
        len -= done;
    }
}

static void emit_to_target(void *ctx, const char *data, size_t len)
{
    write_all(((filter_channel *)ctx)->target, data, len);
}

static DWORD pipe_available(HANDLE h)
{
    DWORD avail = 0;
    if (!PeekNamedPipe(h, NULL, 0, NULL, &avail, NULL))
        return 0;
    return avail;
}

static DWORD WINAPI filter_thread(LPVOID param)
{
    filter_channel *ch = param;
    char buf[4096];
    for (;;) {
        /* With an unfinished line buffered, give its writer a moment to
         * finish it before passing it on as a piece. */
        if (ch->stream.used > 0) {
            int waited = 0;
            while (pipe_available(ch->read_end) == 0 && waited < 4) {
                Sleep(50);
                waited++;
            }
            if (pipe_available(ch->read_end) == 0) {
                EnterCriticalSection(&secret_lock);
                plx_stream_flush(&ch->stream, 0);
                LeaveCriticalSection(&secret_lock);
            }
        }
        DWORD got = 0;
        if (!ReadFile(ch->read_end, buf, sizeof(buf), &got, NULL) || got == 0)
            break;
        EnterCriticalSection(&secret_lock);
        ch->stream.secret = log_secret;
        plx_stream_feed(&ch->stream, buf, got);
        LeaveCriticalSection(&secret_lock);
    }
    plx_stream_flush(&ch->stream, 1);
    SetEvent(ch->done);
    return 0;
}

static void make_tag(void)
{
    unsigned char rnd[16];
    if (!SystemFunction036(rnd, sizeof(rnd))) {
        /* No system randomness: fall back on values an outside party
         * still cannot see. */
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        DWORD v[4] = { GetCurrentProcessId(), GetTickCount(),
                       (DWORD)t.LowPart, (DWORD)(ULONG_PTR)&t };
        memcpy(rnd, v, sizeof(rnd));
    }
    static const char hex[] = "0123456789abcdef";
    char *p = signal_tag;
    *p++ = '\x1b';
    *p++ = '{';
    for (size_t i = 0; i < sizeof(rnd); i++) {
        *p++ = hex[rnd[i] >> 4];
        *p++ = hex[rnd[i] & 15];
    }
    *p++ = '}';
    *p = '\0';
}

/* Puts channel i (0: output, 1: error) behind a filter; 0 on failure. */
static int start_channel(int i)
{
    DWORD std_id = i == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    filter_channel *ch = &channels[i];
    /* A copy of the original handle: replacing descriptor 1 or 2 below
     * closes the handle the C runtime held for it. */
    HANDLE original = GetStdHandle(std_id);
    ch->target = NULL;
    if (original && original != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(),
                         &ch->target, 0, FALSE, DUPLICATE_SAME_ACCESS))
        ch->target = NULL;
    if (!CreatePipe(&ch->read_end, &ch->write_end, NULL, 65536))
        return 0;
    ch->done = CreateEventW(NULL, TRUE, FALSE, NULL);
    plx_stream_init(&ch->stream, signal_tag, NULL, emit_to_target, ch);

    HANDLE crt_handle;
    if (!DuplicateHandle(GetCurrentProcess(), ch->write_end,
                         GetCurrentProcess(), &crt_handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return 0;
    int fd = _open_osfhandle((intptr_t)crt_handle, _O_TEXT | _O_WRONLY);
    if (fd < 0)
        return 0;
    fflush(i == 0 ? stdout : stderr);
    _dup2(fd, i + 1);
    _close(fd);
    SetStdHandle(std_id, ch->write_end);
    setvbuf(i == 0 ? stdout : stderr, NULL, _IONBF, 0);

    HANDLE t = CreateThread(NULL, 0, filter_thread, ch, 0, NULL);
    if (!t)
        return 0;
    CloseHandle(t);
    ch->active = 1;
    return 1;
}

void plinkex_start_log_filter(void)
{
    InitializeCriticalSection(&secret_lock);
    make_tag();
    int out_ok = start_channel(0), err_ok = start_channel(1);
    filter_running = out_ok || err_ok;
    atexit(plinkex_finish_log_filter);
}

void plinkex_log_secret(const char *secret)
{
    EnterCriticalSection(&secret_lock);
    if (log_secret) {
        SecureZeroMemory(log_secret, strlen(log_secret));
        free(log_secret);
    }
    log_secret = secret ? _strdup(secret) : NULL;
    LeaveCriticalSection(&secret_lock);
}

void plinkex_signal(const char *line)
{
    /* One write, so that the line reaches the filter in one piece; the line
     * end in front ends whatever unfinished line came before. */
    char buf[1024];
    int n;
    fflush(stderr);
    if (!channels[1].active) {
        /* No filter to strip the tag: the line goes out as it is. */
        fprintf(stderr, "%s\n", line);
        fflush(stderr);
        return;
    }
    n = snprintf(buf, sizeof(buf), "\n%s%s\n", signal_tag, line);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof(buf))
        n = sizeof(buf) - 1;
    write_all(channels[1].write_end, buf, (size_t)n);
}

void plinkex_forwarding_up(const char *description)
{
    static int said;
    if (said)
        return;
    said = 1;
    char line[512];
    snprintf(line, sizeof(line), "Access granted: %s", description);
    plinkex_signal(line);
}

void plinkex_fatal_error(const char *msg)
{
    /* Only PuTTY's exact network error texts count: a message that merely
     * contains them may hold text from the server. */
    if (!strcmp(msg, "Network error: Connection refused"))
        plinkex_signal("Network error: Connection refused");
    else if (!strcmp(msg, "Network error: Connection timed out"))
        plinkex_signal("Network error: Connection timed out");
}

void plinkex_banner(size_t len)
{
    fprintf(stderr, "The server sent a login banner of %u bytes "
            "(not shown)\n", (unsigned)len);
    fflush(stderr);
}

/* Parses the wide command line by the rules the C runtime uses for argv
 * (backslashes count only before a double quote; "" inside quotes is a
 * quote), skipping the program's name. Each argument is added to `args`
 * as 8-bit text, one byte per character. Returns the number of arguments,
 * or -1 when a character does not fit in a byte. */
static int parse_wide_arguments(const wchar_t *p, char **args, int max,
                                char *store)
{
    int count = 0;
    /* The program's name: up to the closing quote, or the first blank. */
    if (*p == L'"') {
        for (p++; *p && *p != L'"'; p++)
            ;
        if (*p)
            p++;
    } else {
        while (*p && *p != L' ' && *p != L'\t')
            p++;
    }
    for (;;) {
        while (*p == L' ' || *p == L'\t')
            p++;
        if (!*p)
            break;
        char *arg = store;
        int quoted = 0;
        while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
            size_t backslashes = 0;
            while (*p == L'\\') {
                backslashes++;
                p++;
            }
            if (*p == L'"') {
                for (size_t i = 0; i < backslashes / 2; i++)
                    *store++ = '\\';
                if (backslashes % 2) {
                    *store++ = '"';
                    p++;
                } else if (quoted && p[1] == L'"') {
                    *store++ = '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    p++;
                }
                continue;
            }
            for (size_t i = 0; i < backslashes; i++)
                *store++ = '\\';
            if (!*p || (!quoted && (*p == L' ' || *p == L'\t')))
                break;
            if ((unsigned)*p > 0xFF)
                return -1;
            *store++ = (char)(unsigned char)*p++;
        }
        *store++ = '\0';
        if (count < max)
            args[count] = arg;
        count++;
    }
    return count;
}

void plinkex_wide_arguments(int *argc, char ***argv)
{
    const wchar_t *line = GetCommandLineW();
    if (!line)
        return;
    /* Each argument takes at least one character of the line (its text or a
     * blank before it), and never more bytes than characters. */
    size_t len = wcslen(line);
    char *store = malloc(len + 2);
    int max = (int)len + 1;
    char **args = malloc(sizeof(char *) * (max + 2));
    if (!store || !args) {
        fprintf(stderr, "plinkex: out of memory reading the command line\n");
        exit(1);
    }
    int count = parse_wide_arguments(line, args + 1, max, store);
    if (count < 0) {
        fprintf(stderr, "plinkex: an argument holds a character beyond "
                "U+00FF, which has no 8-bit form\n");
        exit(1);
    }
    if (count > max)
        count = max;
    /* The program's name stays as the C runtime gave it. */
    args[0] = *argc > 0 ? (*argv)[0] : "plinkex";
    args[count + 1] = NULL;
    *argc = count + 1;
    *argv = args;
    /* The parent's pipe for the traffic counts, if it gave one. */
    plinkex_traffic_start();
}

void plinkex_finish_log_filter(void)
{
    if (!filter_running)
        return;
    filter_running = 0;
    fflush(stdout);
    fflush(stderr);
    /* Close every write end this process holds, so each filter thread sees
     * the end of its pipe, and wait for them to pass the rest on. */
    int waits = 0;
    HANDLE done[2];
    for (int i = 0; i < 2; i++) {
        if (!channels[i].active)
            continue;
        done[waits++] = channels[i].done;
        _close(i + 1);
        SetStdHandle(i == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                     channels[i].target);
        CloseHandle(channels[i].write_end);
        channels[i].write_end = NULL;
    }
    if (waits > 0)
        WaitForMultipleObjects(waits, done, TRUE, 5000);
}
