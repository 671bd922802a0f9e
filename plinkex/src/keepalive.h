/*
 * keepalive.h - when plinkex asks a silent server whether it is still there.
 *
 * A session whose server stops answering without closing (a laptop back
 * from sleep, a NAT that forgot the connection, a stopped server process)
 * looks alive to TCP for as long as the peer's kernel acknowledges. So
 * after a period of silence from the server plinkex sends a request that
 * needs an answer (any answer counts, a refusal too). Nothing heard for
 * three periods, with a keepalive sent at the end of each of the first
 * two, ends the session: the tunnel is reported gone at most three periods
 * after the server last said anything.
 *
 * Plain C with no Windows or PuTTY dependency, so that it can be tested on
 * its own. Times are milliseconds of any clock that counts up and wraps
 * (GetTickCount); only differences are used.
 */
#ifndef PLINKEX_KEEPALIVE_H
#define PLINKEX_KEEPALIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Silence that sends a keepalive, and the number of such periods without
 * a word from the server that end the session. */
#define PLX_KEEPALIVE_PERIOD_MS 15000UL
#define PLX_KEEPALIVE_PERIODS 3

/* The signal line printed when the server is given up on: it carries the
 * time-out word. */
#define PLX_KEEPALIVE_DEAD_LINE \
    "Network error: Connection timed out (no answer from the server to " \
    "keepalives for 45 seconds)"

typedef struct plx_keepalive {
    unsigned long heard;     /* when the server last said anything */
    unsigned long sent_at;   /* when the last keepalive went out */
    int sent;                /* keepalives sent since it was last heard */
} plx_keepalive;

typedef enum plx_keepalive_action {
    PLX_KEEPALIVE_WAIT,      /* nothing to do yet */
    PLX_KEEPALIVE_SEND,      /* send one keepalive now */
    PLX_KEEPALIVE_DEAD       /* the server is gone: end the session */
} plx_keepalive_action;

/* The server said something (any message) at time now; also the start. */
void plx_keepalive_heard(plx_keepalive *k, unsigned long now);

/* What to do at time now. *next_in receives how many milliseconds from now
 * to ask again (always at least 1; meaningless after DEAD). A check that
 * comes late (the machine slept, the timer was held up) sends a keepalive
 * first rather than giving up at once: the server gets a full period to
 * answer each keepalive before the next step. */
plx_keepalive_action plx_keepalive_check(plx_keepalive *k, unsigned long now,
                                         unsigned long *next_in);

#ifdef __cplusplus
}
#endif

#endif
