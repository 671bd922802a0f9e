/*
 * handover.h - what the program that starts plinkex hands it through the
 * file that -pwfile names (for the tray client, a named pipe of that one
 * launch), and the rule that decides on the server's host key.
 *
 * The hand-over has two forms.
 *
 *  - A password alone: its bytes and a line end. It is read as PuTTY reads
 *    -pwfile (a text-mode line: "\r\n" counts as "\n", Ctrl+Z ends the
 *    text, the line end and any '\r' before it are dropped), so PuTTY's
 *    own plink reads the same bytes the same way.
 *
 *  - A frame, for everything else a login may need that has no room on the
 *    command line or must not be on it. It begins with the byte 0x1A
 *    (Ctrl+Z, which ends a text-mode file and which no password line
 *    holds), then PLX_HANDOVER_MAGIC's "plinkex-handover-1\n", then records:
 *    one letter, its length in decimal (no sign, no leading zeros but "0"),
 *    ':', exactly that many bytes, '\n'. The record ".0:\n" ends the frame.
 *
 *      p  the password, its 8-bit bytes
 *      k  the path of the private key file, UTF-8
 *      s  the private key's passphrase, UTF-8 as typed
 *      g  "0": the agent (Pageant) is not asked for keys
 *      h  a pinned host key fingerprint, "SHA256:" and the base64 digest
 *         as ssh-keygen -l prints it; one record per pin
 *      a  the fingerprint of a new host key the user has accepted
 *
 *    Every letter but h comes at most once. A frame that breaks any of this
 *    (an unknown letter, a length over PLX_HANDOVER_FIELD_MAX, bytes missing,
 *    more than PLX_HANDOVER_PINS pins) is damaged and nothing of it is used.
 *
 * Plain C with no Windows or PuTTY dependency, so that it can be tested on
 * its own.
 */
#ifndef PLINKEX_HANDOVER_H
#define PLINKEX_HANDOVER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLX_HANDOVER_START 0x1A
#define PLX_HANDOVER_MAGIC "plinkex-handover-1\n"
#define PLX_HANDOVER_FIELD_MAX 4096
#define PLX_HANDOVER_PINS 8

typedef struct plx_handover {
    int framed;              /* 1: read from a frame, 0: a password line */
    char *password;          /* NULL when none */
    char *key_file;          /* UTF-8; NULL when none */
    char *passphrase;        /* NULL when none */
    int no_agent;            /* 1: do not ask the agent */
    char *pins[PLX_HANDOVER_PINS];
    size_t pin_count;
    char *accepted;          /* NULL when none */
} plx_handover;

/* The next byte of the hand-over, or -1 at its end (or on an error). */
typedef int (*plx_next_byte)(void *ctx);

/* Reads one hand-over, byte by byte, never past its end (a frame's end
 * record, a password line's line end), so the writer may wait for the
 * reader to close its end. Returns 1 and fills h (the caller frees it with
 * plx_handover_free), or 0 when there is nothing to read (the file is
 * empty) or the frame is damaged; h is then empty. */
int plx_handover_read(plx_next_byte next, void *ctx, plx_handover *h);

/* Wipes every secret and frees everything h holds. */
void plx_handover_free(plx_handover *h);

/* A fingerprint in the form ssh-keygen -l prints, "SHA256:" and 43 base64
 * characters (PuTTY's "ssh-ed25519 255 SHA256:..." works too: only the
 * text after the last blank counts). Its 32-byte digest into out; 0 when it
 * is no such text. The prefix is matched without regard to case and
 * trailing '=' padding is allowed, as a hand-written pin may have it. */
int plx_fingerprint_digest(const char *text, unsigned char out[32]);

/* What plinkex does with the host key a server offers. */
typedef enum plx_trust {
    PLX_TRUST_KNOWN,      /* it is the stored key: go on */
    PLX_TRUST_FIRST_USE,  /* nothing is stored for the host and port: store
                           * it and go on (trust on first use) */
    PLX_TRUST_PINNED,     /* it matches a pin: go on (and store it when
                           * nothing is stored for the host and port) */
    PLX_TRUST_ACCEPTED,   /* it is the one the user accepted: it replaces
                           * every key stored for the host and port */
    PLX_TRUST_CHANGED,    /* it differs from the stored key, a key of
                           * another type is stored, or it matches none of
                           * the pins: abandon, store nothing */
} plx_trust;

/* The rule. offered: the key's digest. pins: the pinned digests (when there
 * are any they decide alone, over the stored key and an accepted one).
 * accepted: the accepted digest or NULL. stored: 0 when the same key is
 * stored, 1 when no key of its type is, 2 when another key of its type is.
 * any_stored: whether a key of any type is stored for the host and port. */
plx_trust plx_decide_host_key(const unsigned char offered[32],
                              const unsigned char (*pins)[32],
                              size_t pin_count,
                              const unsigned char *accepted,
                              int stored, int any_stored);

#ifdef __cplusplus
}
#endif

#endif
