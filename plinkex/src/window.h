/*
 * window.h - when plinkex lets a channel's window grow.
 *
 * A channel opens with a window like OpenSSH's. When the server runs into
 * its end, a larger window helps only if the link could carry more in a
 * round trip than the window holds. If the link is already full, the extra
 * data only waits in a queue on the way (at the server, in a router), and a
 * real sshd pays for holding it with its own time. The channel's opening is
 * a round trip with nothing of the channel queued yet; every wide-open
 * window adjustment goes with a request the server answers, and the time
 * to that answer is a round trip through whatever is queued in front of
 * it. So the window may grow only while the latest such round trip is at
 * most a sixteenth longer than the shortest one seen on the channel:
 * nothing is queueing, the window is what holds the channel back.
 *
 * Plain C with no Windows or PuTTY dependency, so that it can be tested on
 * its own. Times are milliseconds of any clock that counts up and wraps
 * (plx_clock_ms of clock.h); only differences are used.
 */
#ifndef PLINKEX_WINDOW_H
#define PLINKEX_WINDOW_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plx_window {
    unsigned long asked;     /* when the channel was asked for */
    unsigned long shortest;  /* the shortest round trip seen, ms */
    unsigned long latest;    /* the latest adjustment's round trip, ms */
    unsigned long grown_at;  /* when the window last grew */
    int have_shortest, have_latest, grown;
} plx_window;

/* A channel asked for at time now: nothing measured, so no growth yet. */
void plx_window_init(plx_window *w, unsigned long now);

/* The server opened the channel at time now. This round trip only sets
 * the shortest: the window grows only after an adjustment's answer. */
void plx_window_opened(plx_window *w, unsigned long now);

/* The server answered at time now the request of a window adjustment sent
 * at time sent. */
void plx_window_answered(plx_window *w, unsigned long sent, unsigned long now);

/* Whether a window the server ran into may grow now. */
int plx_window_may_grow(const plx_window *w);

/* The window grew at time now. It may grow again only after the answer to
 * an adjustment sent a shortest round trip later or more, when a queue the
 * larger window builds on the way shows. */
void plx_window_grew(plx_window *w, unsigned long now);

#ifdef __cplusplus
}
#endif

#endif
