/*
 * traffic.c - the byte counts of the forwarded channels, written as binary
 * records to a pipe of the parent's (see traffic.h).
 */
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "putty.h"
#include "traffic.h"

static HANDLE report_pipe;
static uint32_t count_up, count_down, sequence;
static bool dirty, timer_pending;
static unsigned long timer_due;

static void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void plinkex_traffic_encode(unsigned char out[PLINKEX_TRAFFIC_RECORD],
                            unsigned long seq, unsigned long up,
                            unsigned long down)
{
    put32(out, PLINKEX_TRAFFIC_MAGIC);
    put32(out + 4, (uint32_t)seq);
    put32(out + 8, (uint32_t)up);
    put32(out + 12, (uint32_t)down);
}

/* Writes the counts. A parent that stopped reading (the pipe is broken)
 * gets nothing more. */
static void traffic_write(void)
{
    if (!report_pipe || !dirty)
        return;
    dirty = false;
    unsigned char record[PLINKEX_TRAFFIC_RECORD];
    plinkex_traffic_encode(record, ++sequence, count_up, count_down);
    DWORD written = 0;
    if (!WriteFile(report_pipe, record, sizeof record, &written, NULL) ||
        written != sizeof record) {
        CloseHandle(report_pipe);
        report_pipe = NULL;
    }
}

static void traffic_timer(void *ctx, unsigned long now)
{
    (void)ctx;
    if (!timer_pending || now != timer_due)
        return; /* an older timer's call, or one whose record went out */
    timer_pending = false;
    traffic_write();
}

static void traffic_count(uint32_t *count, size_t len)
{
    if (!report_pipe || len == 0)
        return;
    *count += (uint32_t)len; /* wraps at 2^32, as the reader expects */
    dirty = true;
    /* PuTTY's loop runs no timers while callbacks are pending, which they
     * are all through a fast transfer: a record that is due goes out from
     * here, and its timer's later call finds nothing pending. */
    if (timer_pending && (long)(GETTICKCOUNT() - timer_due) >= 0) {
        timer_pending = false;
        traffic_write();
        return;
    }
    if (!timer_pending) {
        timer_pending = true;
        /* PuTTY's timers need a context that is not null. */
        timer_due = schedule_timer(TICKSPERSEC, traffic_timer, &report_pipe);
    }
}

void plinkex_traffic_up(size_t len)
{
    traffic_count(&count_up, len);
}

void plinkex_traffic_down(size_t len)
{
    traffic_count(&count_down, len);
}

/* The last counts go out when the program ends on its own. */
static void traffic_at_exit(void)
{
    traffic_write();
}

void plinkex_traffic_start(void)
{
    char value[32];
    DWORD length = GetEnvironmentVariableA(PLINKEX_TRAFFIC_VARIABLE, value,
                                           sizeof value);
    if (length == 0)
        return;
    SetEnvironmentVariableA(PLINKEX_TRAFFIC_VARIABLE, NULL);
    char *end = NULL;
    unsigned long long handle =
        length < sizeof value ? strtoull(value, &end, 10) : 0;
    bool number = value[0] >= '0' && value[0] <= '9' && end && *end == '\0';
    HANDLE h = (HANDLE)(uintptr_t)handle;
    if (!number || handle == 0 || GetFileType(h) != FILE_TYPE_PIPE) {
        fprintf(stderr, "plinkex: the traffic report handle is unusable; "
                "no traffic is reported\n");
        return;
    }
    report_pipe = h;
    atexit(traffic_at_exit);
}
