/*
 * keepalive.c - the counting of unanswered keepalives (see keepalive.h).
 */
#include "keepalive.h"

void plx_keepalive_heard(plx_keepalive *k, unsigned long now)
{
    k->heard = now;
    k->sent_at = now;
    k->sent = 0;
}

/* Milliseconds from now to one period after `from`; 0 once due. Unsigned
 * differences in 32 bits keep this right across the wrap of GetTickCount. */
static unsigned long until(unsigned long from, unsigned long now)
{
    unsigned long passed = (now - from) & 0xFFFFFFFFUL;
    return passed >= PLX_KEEPALIVE_PERIOD_MS ?
        0 : PLX_KEEPALIVE_PERIOD_MS - passed;
}

plx_keepalive_action plx_keepalive_check(plx_keepalive *k, unsigned long now,
                                         unsigned long *next_in)
{
    /* Each step is due one period after the last word from the server or
     * the last keepalive, whichever came later. */
    unsigned long wait = until(k->sent ? k->sent_at : k->heard, now);
    if (wait > 0) {
        *next_in = wait;
        return PLX_KEEPALIVE_WAIT;
    }
    if (k->sent + 1 >= PLX_KEEPALIVE_PERIODS) {
        *next_in = PLX_KEEPALIVE_PERIOD_MS;
        return PLX_KEEPALIVE_DEAD;
    }
    k->sent++;
    k->sent_at = now;
    *next_in = PLX_KEEPALIVE_PERIOD_MS;
    return PLX_KEEPALIVE_SEND;
}
