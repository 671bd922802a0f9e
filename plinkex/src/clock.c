/*
 * clock.c - milliseconds of the performance counter (see clock.h).
 */
#include "clock.h"

#include <windows.h>

unsigned long plx_clock_ms(void)
{
    /* The counter's rate is fixed at boot; reading it twice is harmless. */
    static LONGLONG per_second;
    LARGE_INTEGER count;
    if (!per_second) {
        LARGE_INTEGER f;
        if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0)
            return GetTickCount();
        per_second = f.QuadPart;
    }
    QueryPerformanceCounter(&count);
    /* In two parts, so that the product cannot overflow. */
    return (unsigned long)(count.QuadPart / per_second * 1000 +
                           count.QuadPart % per_second * 1000 / per_second);
}
