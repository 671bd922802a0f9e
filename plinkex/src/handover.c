/*
 * handover.c - reading the hand-over of -pwfile, and the host key rule
 * (see handover.h).
 */
#include <stdlib.h>
#include <string.h>

#include "handover.h"

/* Overwrites a secret so that it does not linger in freed memory; the
 * volatile pointer keeps the compiler from dropping the stores. */
static void wipe(char *s, size_t len)
{
    volatile char *p = s;
    while (len-- > 0)
        *p++ = 0;
}

static void free_secret(char **s)
{
    if (*s) {
        wipe(*s, strlen(*s));
        free(*s);
        *s = NULL;
    }
}

void plx_handover_free(plx_handover *h)
{
    free_secret(&h->password);
    free_secret(&h->passphrase);
    free(h->key_file);
    h->key_file = NULL;
    for (size_t i = 0; i < h->pin_count; i++) {
        free(h->pins[i]);
        h->pins[i] = NULL;
    }
    h->pin_count = 0;
    free(h->accepted);
    h->accepted = NULL;
    h->no_agent = 0;
    h->framed = 0;
}

/* A growing byte buffer bounded at PLX_HANDOVER_FIELD_MAX. */
typedef struct field {
    char data[PLX_HANDOVER_FIELD_MAX + 1];
    size_t len;
} field;

static char *field_string(field *f)
{
    char *s = malloc(f->len + 1);
    if (s) {
        memcpy(s, f->data, f->len);
        s[f->len] = '\0';
    }
    wipe(f->data, f->len);
    f->len = 0;
    return s;
}

/* The password line, after its first byte c. */
static int read_line(plx_next_byte next, void *ctx, int c, plx_handover *h)
{
    field f;
    f.len = 0;
    int ok = 1;
    while (c >= 0 && c != PLX_HANDOVER_START && c != '\n') {
        if (c == '\r') {
            int after = next(ctx);
            if (after == '\n')
                break;          /* a text-mode "\r\n" is one line end */
            if (f.len < PLX_HANDOVER_FIELD_MAX)
                f.data[f.len++] = '\r';
            else
                ok = 0;
            c = after;
            continue;
        }
        if (f.len < PLX_HANDOVER_FIELD_MAX)
            f.data[f.len++] = (char)c;
        else
            ok = 0;
        c = next(ctx);
    }
    /* PuTTY's chomp: every '\r' and '\n' at the end goes. */
    while (f.len > 0 && (f.data[f.len - 1] == '\r' || f.data[f.len - 1] == '\n'))
        f.len--;
    if (!ok) {
        wipe(f.data, f.len);
        return 0;
    }
    h->password = field_string(&f);
    return h->password != NULL;
}

/* One record's length: decimal digits up to ':'. -1 when malformed. */
static long read_length(plx_next_byte next, void *ctx)
{
    long n = 0;
    int digits = 0;
    for (;;) {
        int c = next(ctx);
        if (c == ':')
            return digits > 0 ? n : -1;
        if (c < '0' || c > '9' || digits >= 5 || (digits == 1 && n == 0))
            return -1;
        n = n * 10 + (c - '0');
        digits++;
        if (n > PLX_HANDOVER_FIELD_MAX)
            return -1;
    }
}

static int set_once(char **slot, field *f)
{
    if (*slot)
        return 0;
    *slot = field_string(f);
    return *slot != NULL;
}

static int read_frame(plx_next_byte next, void *ctx, plx_handover *h)
{
    for (const char *m = PLX_HANDOVER_MAGIC; *m; m++)
        if (next(ctx) != (unsigned char)*m)
            return 0;
    h->framed = 1;
    int agent_set = 0;
    field f;
    for (;;) {
        int letter = next(ctx);
        long n = read_length(next, ctx);
        if (letter < 0 || n < 0)
            return 0;
        f.len = 0;
        int ok = 1;
        for (long i = 0; i < n; i++) {
            int c = next(ctx);
            if (c < 0)
                return 0;
            if (c == 0)
                ok = 0;         /* no value may hold a NUL */
            f.data[f.len++] = (char)c;
        }
        if (next(ctx) != '\n' || !ok) {
            wipe(f.data, f.len);
            return 0;
        }
        unsigned char digest[32];
        switch (letter) {
          case '.':
            return n == 0;
          case 'p':
            ok = set_once(&h->password, &f);
            break;
          case 'k':
            ok = n > 0 && set_once(&h->key_file, &f);
            break;
          case 's':
            ok = set_once(&h->passphrase, &f);
            break;
          case 'g':
            ok = !agent_set && n == 1 && (f.data[0] == '0' || f.data[0] == '1');
            agent_set = 1;
            h->no_agent = f.data[0] == '0';
            break;
          case 'h':
            f.data[f.len] = '\0';
            ok = h->pin_count < PLX_HANDOVER_PINS &&
                 plx_fingerprint_digest(f.data, digest);
            if (ok) {
                h->pins[h->pin_count] = field_string(&f);
                ok = h->pins[h->pin_count++] != NULL;
            }
            break;
          case 'a':
            f.data[f.len] = '\0';
            ok = plx_fingerprint_digest(f.data, digest) &&
                 set_once(&h->accepted, &f);
            break;
          default:
            ok = 0;
            break;
        }
        wipe(f.data, f.len);
        if (!ok)
            return 0;
    }
}

int plx_handover_read(plx_next_byte next, void *ctx, plx_handover *h)
{
    memset(h, 0, sizeof(*h));
    int c = next(ctx);
    int ok;
    if (c < 0)
        return 0;
    if (c == PLX_HANDOVER_START)
        ok = read_frame(next, ctx, h);
    else
        ok = read_line(next, ctx, c, h);
    if (!ok)
        plx_handover_free(h);
    return ok;
}

static int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int plx_fingerprint_digest(const char *text, unsigned char out[32])
{
    const char *blank = strrchr(text, ' ');
    if (blank)
        text = blank + 1;
    static const char prefix[] = "sha256:";
    for (size_t i = 0; i < sizeof(prefix) - 1; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != prefix[i])
            return 0;
    }
    text += sizeof(prefix) - 1;
    size_t len = strlen(text);
    if (len == 44 && text[43] == '=')
        len = 43;
    if (len != 43)
        return 0;
    /* 43 characters carry 258 bits: 32 bytes and two bits that must be 0,
     * so one digest has one text. */
    unsigned long acc = 0;
    int bits = 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int v = base64_value(text[i]);
        if (v < 0)
            return 0;
        acc = (acc << 6) | (unsigned long)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (unsigned char)(acc >> bits);
            acc &= (1UL << bits) - 1;
        }
    }
    return n == 32 && acc == 0;
}

plx_trust plx_decide_host_key(const unsigned char offered[32],
                              const unsigned char (*pins)[32],
                              size_t pin_count,
                              const unsigned char *accepted,
                              int stored, int any_stored)
{
    if (pin_count > 0) {
        for (size_t i = 0; i < pin_count; i++)
            if (memcmp(pins[i], offered, 32) == 0)
                return PLX_TRUST_PINNED;
        return PLX_TRUST_CHANGED;
    }
    if (accepted && memcmp(accepted, offered, 32) == 0)
        return PLX_TRUST_ACCEPTED;
    if (stored == 0)
        return PLX_TRUST_KNOWN;
    if (stored == 1 && !any_stored)
        return PLX_TRUST_FIRST_USE;
    return PLX_TRUST_CHANGED;
}
