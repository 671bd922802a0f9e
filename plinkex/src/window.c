/*
 * window.c - when plinkex lets a channel's window grow (see window.h).
 */
#include "window.h"

void plx_window_init(plx_window *w, unsigned long now)
{
    w->asked = now;
    w->shortest = w->latest = w->grown_at = 0;
    w->have_shortest = w->have_latest = w->grown = 0;
}

/* The clock is 32 bits wide and wraps. */
static unsigned long elapsed(unsigned long from, unsigned long to)
{
    return (to - from) & 0xFFFFFFFFUL;
}

static void shorter(plx_window *w, unsigned long rtt)
{
    if (!w->have_shortest || rtt < w->shortest)
        w->shortest = rtt;
    w->have_shortest = 1;
}

void plx_window_opened(plx_window *w, unsigned long now)
{
    shorter(w, elapsed(w->asked, now));
}

void plx_window_answered(plx_window *w, unsigned long sent, unsigned long now)
{
    unsigned long rtt = elapsed(sent, now);
    shorter(w, rtt);
    if (w->grown) {
        /* Sent before the growth, or before the server could have filled
         * the larger window: says nothing about it. */
        unsigned long since = elapsed(w->grown_at, sent);
        if (since >= 0x80000000UL || since < w->shortest)
            return;
    }
    w->latest = rtt;
    w->have_latest = 1;
}

int plx_window_may_grow(const plx_window *w)
{
    /* latest <= shortest * 17/16, without overflow */
    return w->have_latest && w->latest <= w->shortest + w->shortest / 16;
}

void plx_window_grew(plx_window *w, unsigned long now)
{
    w->grown = 1;
    w->grown_at = now;
    w->have_latest = 0;
}
