/*
 * logfilter.c - the rewording of plinkex's log (see logfilter.h).
 *
 * The table below holds every phrase of PuTTY's that carries one of the
 * four key words in another sense; it is applied in order, longer phrases
 * before the shorter ones they contain. Whatever still holds a key word (or
 * a phrase of plinkex's own lines) after it is masked, so outside text never
 * carries one into the log.
 */
#include <string.h>

#include "logfilter.h"

const char *const plx_key_words[PLX_KEY_WORD_COUNT] = {
    "granted", "denied", "out", "refused",
};

const char *const plx_masked_phrases[PLX_MASKED_PHRASE_COUNT] = {
    PLX_HOST_KEY_CHANGED, PLX_HOST_KEY_REPORT, PLX_KEY_PASSPHRASE_WRONG,
    PLX_KEY_PASSPHRASE_NEEDED, PLX_KEY_UNUSABLE,
};

const plx_rewording plx_rewordings[] = {
    /* The meaning-carrying lines are written by plinkex itself (tagged);
     * PuTTY's versions of them are only descriptions. */
    { "Access granted", "Authentication accepted" },
    { "Access denied", "Authentication rejected" },
    { "Connection refused", "Connection rejected by the server" },
    { "Connection timed out", "Connection attempt expired" },
    /* Host keys. */
    { "If you want to carry on connecting but without adding the key to "
      "the cache", "To connect once while leaving the key cache alone" },
    { "without adding the key to the cache",
      "leaving the key cache alone" },
    /* Key exchange and ciphers. */
    { "outbound", "client-to-server" },
    { "outdated", "old" },
    { "outstanding", "pending" },
    { "outside", "beyond" },
    /* Authentication. */
    { "Server refused our key", "Server declined our key" },
    { "Server refused our public key", "Server declined our public key" },
    { "Server refused public-key signature",
      "Server declined public-key signature" },
    { "Server refused keyboard-interactive",
      "Server declined keyboard-interactive" },
    { "GSSAPI authentication request refused",
      "GSSAPI authentication request declined" },
    { "TIS authentication refused", "TIS authentication declined" },
    { "CryptoCard authentication refused",
      "CryptoCard authentication declined" },
    { "Authentication refused", "Authentication declined" },
    { "Key refused", "Key declined" },
    { "Pageant refused signing request", "Pageant declined signing request" },
    { "user refused to supply passphrase",
      "user declined to supply passphrase" },
    /* Channels and forwardings. */
    { "Forwarded connection refused by remote",
      "Forwarded connection declined by remote" },
    { "Forwarded connection refused by server",
      "Forwarded connection declined by server" },
    { "X11 forwarding refused", "X11 forwarding declined" },
    { "Agent forwarding refused", "Agent forwarding declined" },
    { "downstream refused X channel open",
      "downstream declined X channel open" },
    { "Server refused to", "Server declined to" },
    { "All environment variables refused",
      "All environment variables declined" },
    { "Server refused request to start", "Server declined request to start" },
    { "refused", "declined" },
    /* Network errors. */
    { "Permission denied", "Permission not given" },
    { "No route to host", "No path to host" },
    { "timed out", "expired" },
    { "timeouts", "time limits" },
    { "timeout", "time limit" },
    { "Timeout", "Time limit" },
    { "time stamp was too far out", "time stamp was too far off" },
    /* Everything else of PuTTY's own. */
    { "out of memory", "memory exhausted" },
    { "out of range", "beyond range" },
    { "out of sync", "unsynchronised" },
    { "without", "with no" },
    { "standard output", "standard print stream" },
    { "output", "printed data" },
    { "denied", "not allowed" },
};
const size_t plx_rewording_count =
    sizeof(plx_rewordings) / sizeof(plx_rewordings[0]);

/* Bounded writer into the caller's buffer. */
typedef struct {
    char *p;
    size_t len, cap;
} outbuf;

static void put(outbuf *o, const char *s, size_t n)
{
    while (n-- > 0 && o->len + 1 < o->cap)
        o->p[o->len++] = *s++;
}

static int starts_with(const char *s, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return n <= len && memcmp(s, prefix, n) == 0;
}

/* Copies src into o with every occurrence of the secret hidden. */
static void put_hiding(outbuf *o, const char *src, size_t len,
                       const char *secret)
{
    size_t slen = secret ? strlen(secret) : 0;
    size_t i = 0;
    while (i < len) {
        if (slen >= 3 && len - i >= slen && memcmp(src + i, secret, slen) == 0) {
            put(o, "***", 3);
            i += slen;
        } else {
            put(o, src + i, 1);
            i++;
        }
    }
}

/* Length of the key word that starts at s[i], 0 when none does. */
static size_t key_word_at(const char *s, size_t len, size_t i)
{
    for (size_t k = 0; k < PLX_KEY_WORD_COUNT; k++) {
        size_t wlen = strlen(plx_key_words[k]);
        if (len - i >= wlen && memcmp(s + i, plx_key_words[k], wlen) == 0)
            return wlen;
    }
    return 0;
}

/* True when s[from..from+n) overlaps a key word of s. */
static int touches_key_word(const char *s, size_t len, size_t from, size_t n)
{
    size_t start = from >= 6 ? from - 6 : 0;   /* longest key word: 7 */
    for (size_t i = start; i < from + n && i < len; i++) {
        size_t wlen = key_word_at(s, len, i);
        if (wlen && i + wlen > from)
            return 1;
    }
    return 0;
}

/* One left-to-right pass hiding the secret in s[0..*len) in place, except
 * where an occurrence overlaps a key word (a signal line keeps its word; in
 * any other text key words are masked before this runs). "***" is never
 * longer than the secret, so the text only shrinks. Returns the number of
 * occurrences hidden. */
static size_t hide_pass(char *s, size_t *len, const char *secret, size_t slen)
{
    size_t r = 0, w = 0, hidden = 0;
    while (r < *len) {
        if (*len - r >= slen && memcmp(s + r, secret, slen) == 0 &&
            !touches_key_word(s, *len, r, slen)) {
            memcpy(s + w, "***", 3);
            w += 3;
            r += slen;
            hidden++;
        } else {
            s[w++] = s[r++];
        }
    }
    *len = w;
    return hidden;
}

/* Hides the secret in s[0..*len) until none is left, also where hiding or
 * the rewording before it brought pieces of text together into it. Each
 * pass that hides something turns at least one byte other than '*' into a
 * star (or shortens the text), so this ends. */
static void hide_all(char *s, size_t *len, const char *secret)
{
    size_t slen = secret ? strlen(secret) : 0;
    if (slen < 3)
        return;
    int stars_only = strspn(secret, "*") == slen;
    while (hide_pass(s, len, secret, slen) > 0 && !stars_only)
        ;
}

static int is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
}

/* One pass of one rewording from src to o. A phrase counts only as whole
 * words, so names that merely contain one (a user called "pxrefused") are
 * masked rather than reworded into something that looks like a message. */
static void apply_rewording(outbuf *o, const char *src, size_t len,
                            const plx_rewording *r)
{
    size_t flen = strlen(r->find), rlen = strlen(r->replace);
    size_t i = 0;
    while (i < len) {
        if (len - i >= flen && memcmp(src + i, r->find, flen) == 0 &&
            (i == 0 || !is_word_char(src[i - 1])) &&
            (i + flen == len || !is_word_char(src[i + flen]))) {
            put(o, r->replace, rlen);
            i += flen;
        } else {
            put(o, src + i, 1);
            i++;
        }
    }
}

/* Masks every occurrence of w in s[0..len), and with `partial` also a
 * trailing beginning of it. */
static void mask_text(char *s, size_t len, const char *w, int partial)
{
    size_t wlen = strlen(w);
    for (size_t i = 0; i + wlen <= len; i++) {
        if (memcmp(s + i, w, wlen) == 0)
            memset(s + i, '*', wlen);
    }
    if (partial) {
        for (size_t n = wlen - 1; n > 0; n--) {
            if (n <= len && memcmp(s + len - n, w, n) == 0) {
                memset(s + len - n, '*', n);
                break;
            }
        }
    }
}

/* Masks every key word and every phrase of plinkex's own lines left in
 * s[0..len). */
static void mask_key_words(char *s, size_t len, int partial)
{
    for (size_t k = 0; k < PLX_KEY_WORD_COUNT; k++)
        mask_text(s, len, plx_key_words[k], partial);
    for (size_t k = 0; k < PLX_MASKED_PHRASE_COUNT; k++)
        mask_text(s, len, plx_masked_phrases[k], partial);
}

size_t plx_filter_line(const char *line, size_t len, const char *tag,
                       const char *secret, int partial,
                       char *out, size_t cap)
{
    if (!out || cap == 0)
        return 0;
    outbuf o = { out, 0, cap };
    if (len > PLX_MAX_LINE)
        len = PLX_MAX_LINE;

    if (tag && *tag && starts_with(line, len, tag)) {
        /* The program's own line: its key word stays whatever the secret
         * is (a password "ant" must not turn "granted" into "gr***ed"). */
        size_t tlen = strlen(tag);
        char own[PLX_MAX_LINE];
        size_t olen = len - tlen;
        memcpy(own, line + tlen, olen);
        hide_all(own, &olen, secret);
        put(&o, own, olen);
        out[o.len] = '\0';
        return o.len;
    }

    /* Hide the secret first, then reword, passing between two buffers. */
    char a[PLX_MAX_OUT], b[PLX_MAX_OUT];
    outbuf cur = { a, 0, sizeof(a) };
    put_hiding(&cur, line, len, secret);
    char *src = a, *dst = b;
    size_t srclen = cur.len;
    for (size_t r = 0; r < plx_rewording_count; r++) {
        outbuf next = { dst, 0, sizeof(a) };
        apply_rewording(&next, src, srclen, &plx_rewordings[r]);
        char *t = src; src = dst; dst = t;
        srclen = next.len;
    }
    for (size_t i = 0; i < srclen; i++) {
        unsigned char c = (unsigned char)src[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            src[i] = '?';
    }
    mask_key_words(src, srclen, partial);
    /* The rewording, the masks and the '?'s may have joined text into the
     * secret again. */
    hide_all(src, &srclen, secret);
    put(&o, src, srclen);
    out[o.len] = '\0';
    return o.len;
}

void plx_stream_init(plx_stream *s, const char *tag, const char *secret,
                     plx_emit_fn emit, void *ctx)
{
    s->used = 0;
    s->held = 0;
    s->tag = tag;
    s->secret = secret;
    s->emit = emit;
    s->ctx = ctx;
}

/* Length of the longest end of text[0..len) that is a beginning of the
 * secret (shorter than the whole secret): what may be the first part of a
 * password whose rest has not come yet. */
static size_t secret_start_at_end(const char *text, size_t len,
                                  const char *secret)
{
    size_t slen = secret ? strlen(secret) : 0;
    if (slen < 3 || slen > PLX_MAX_HELD + 1)
        return 0;
    size_t n = slen - 1 < len ? slen - 1 : len;
    for (; n > 0; n--)
        if (memcmp(text + len - n, secret, n) == 0)
            return n;
    return 0;
}

/* Passes filtered text on. Whatever was held back comes first; the secret is
 * hidden in the joined text, and an end that may be the start of the secret
 * is held back again until the text after it is known (or the stream ends),
 * so the secret never leaves in two halves. */
static void pass_on(plx_stream *s, const char *data, size_t len, int final)
{
    char joined[PLX_MAX_HELD + PLX_MAX_OUT + 2];
    size_t n = s->held;
    memcpy(joined, s->held_text, n);
    memcpy(joined + n, data, len);
    n += len;
    hide_all(joined, &n, s->secret);
    size_t keep = final ? 0 : secret_start_at_end(joined, n, s->secret);
    memcpy(s->held_text, joined + n - keep, keep);
    s->held = keep;
    if (n > keep)
        s->emit(s->ctx, joined, n - keep);
}

static void emit_line(plx_stream *s, const char *line, size_t len, int partial)
{
    while (len > 0 && line[len - 1] == '\r')
        len--;
    if (len == 0)
        return;
    char out[PLX_MAX_OUT + 2];
    size_t n = plx_filter_line(line, len, s->tag, s->secret, partial,
                               out, PLX_MAX_OUT);
    if (!partial) {
        out[n++] = '\r';
        out[n++] = '\n';
    }
    pass_on(s, out, n, 0);
}

/* Passes the buffered part of a line on as a piece, except an end that may
 * be the start of the secret: that stays for the next piece, so a password
 * is always filtered whole. */
static void emit_piece(plx_stream *s)
{
    size_t keep = secret_start_at_end(s->buf, s->used, s->secret);
    emit_line(s, s->buf, s->used - keep, 1);
    memmove(s->buf, s->buf + s->used - keep, keep);
    s->used = keep;
}

void plx_stream_feed(plx_stream *s, const char *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        char c = data[i];
        if (c == '\n') {
            emit_line(s, s->buf, s->used, 0);
            s->used = 0;
            continue;
        }
        if (s->used == sizeof(s->buf))
            emit_piece(s);
        s->buf[s->used++] = c;
    }
}

void plx_stream_flush(plx_stream *s, int final)
{
    if (!final) {
        if (s->used > 0)
            emit_piece(s);
        return;
    }
    emit_line(s, s->buf, s->used, 0);
    s->used = 0;
    pass_on(s, "", 0, 1);
}
