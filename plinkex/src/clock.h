/*
 * clock.h - the clock that times a window adjustment's round trip.
 *
 * GetTickCount moves in steps of the system timer, mostly 16 ms on Windows
 * and under Wine: a round trip of 150 ms reads as 141 or as 156 by chance,
 * a difference larger than the sixteenth (9 ms) by which window.c tells a
 * queue on the way, so the step decided whether a window grew. This clock
 * counts milliseconds of the performance counter, exact to well under a
 * millisecond. Like GetTickCount it is 32 bits wide and wraps; only
 * differences are used.
 */
#ifndef PLINKEX_CLOCK_H
#define PLINKEX_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned long plx_clock_ms(void);

#ifdef __cplusplus
}
#endif

#endif
