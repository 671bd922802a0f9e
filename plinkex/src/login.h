/*
 * login.h - how plinkex logs in: the hand-over of -pwfile (handover.h) put
 * to use, the private key it names loaded before any connection, and the
 * decision on the server's host key. Called from the few places in PuTTY's
 * source that our patches touch; include after putty.h and ssh.h.
 */
#ifndef PLINKEX_LOGIN_H
#define PLINKEX_LOGIN_H

#include <stdbool.h>

#include "logfilter.h"  /* the phrases of its lines */

/* cmdline.c's -pwfile: reads the hand-over from the file `name`. *password
 * gets the password (a copy the caller owns) or NULL when the hand-over has
 * none. False when the file cannot be opened or read, or holds a damaged
 * frame. */
bool plinkex_read_pwfile(const char *name, char **password);

/* After the command line: what the hand-over says goes into conf (the
 * agent switched off), and its private key is loaded. A key that cannot be
 * used ends the program here, before any connection, with one of the lines
 * above. */
void plinkex_prepare_login(Conf *conf);

/* The private key loaded from the hand-over, or NULL. */
ssh2_userkey *plinkex_user_key(void);
/* Frees it (PuTTY's key functions wipe what they free). */
void plinkex_release_user_key(void);

/* The one place that decides on a server's host key (after PuTTY's
 * -hostkey, which plinkex is never given): it reports the key's type and
 * SHA-256 digest on a tagged line (the digest in hex, so the line can hold
 * no key word), then follows plx_decide_host_key with the pins and the
 * accepted key of the hand-over and PuTTY's host key cache. */
SeatPromptResult plinkex_verify_host_key(
    const char *host, int port, ssh_key *key, const char *keytype,
    char *keystr, char **fingerprints);

/* The signal line "Access denied", at most once: the server accepted none
 * of the credentials plinkex had. */
void plinkex_access_denied(void);

#endif
