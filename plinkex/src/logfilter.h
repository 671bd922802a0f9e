/*
 * logfilter.h - the rewording of plinkex's log.
 *
 * The program that reads plinkex's output gives four words a meaning
 * wherever they appear: "granted", "denied", "out" and "refused" (exact
 * case). Every line the program prints passes through here: PuTTY's own
 * phrases are reworded by one table, and whatever still holds one of the
 * four words (host and user names, server banners, forwarded destinations,
 * anything that came from outside) has it masked with '*'. The same holds
 * for the phrases of plinkex's own lines that program reads (a changed host
 * key, the host key's report, a private key it cannot use). Only lines that
 * begin with the process's private tag pass unchanged; plinkex writes them
 * itself when a key word or the phrase is meant.
 *
 * Plain C with no Windows or PuTTY dependency, so that it can be tested on
 * its own.
 */
#ifndef PLINKEX_LOGFILTER_H
#define PLINKEX_LOGFILTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The four words in the order of their meaning: login accepted and tunnel
 * up, credentials rejected, a time-out, a refused connection. */
#define PLX_KEY_WORD_COUNT 4
extern const char *const plx_key_words[PLX_KEY_WORD_COUNT];

/* The line plinkex writes (tagged) when the server's host key differs from
 * the stored one; outside text holding it (a server's version text or
 * disconnect message) is masked as the key words are. */
#define PLX_HOST_KEY_CHANGED "The server's host key has changed"

/* The line plinkex writes (tagged) with the type and SHA-256 digest of the
 * host key a server offers, before deciding on it: the phrase, the key
 * type's name as PuTTY's table has it, ", SHA-256 digest " and 64 lower-case
 * hex digits, which can hold no key word. */
#define PLX_HOST_KEY_REPORT "The server's host key is "
#define PLX_HOST_KEY_DIGEST ", SHA-256 digest "

/* The lines plinkex writes (tagged) about a private key that cannot be used,
 * before any connection. */
#define PLX_KEY_PASSPHRASE_WRONG \
    "The passphrase does not open the private key"
#define PLX_KEY_PASSPHRASE_NEEDED \
    "The private key needs its passphrase and none was given"
#define PLX_KEY_UNUSABLE "The private key file cannot be used"

/* Outside text holding any of these phrases has it masked as the key words
 * are: only plinkex's own tagged lines carry them. */
#define PLX_MASKED_PHRASE_COUNT 5
extern const char *const plx_masked_phrases[PLX_MASKED_PHRASE_COUNT];

/* One rewording: every occurrence of `find` becomes `replace`. */
typedef struct plx_rewording {
    const char *find;
    const char *replace;
} plx_rewording;
extern const plx_rewording plx_rewordings[];
extern const size_t plx_rewording_count;

/* Longest line (in bytes, without its line end) that is handled whole;
 * longer lines are cut into pieces of this size. */
#define PLX_MAX_LINE 4096
/* Room for one filtered line: every rewording at most triples a text. */
#define PLX_MAX_OUT (3 * PLX_MAX_LINE + 16)

/* Rewrites one line (no line end) into out, NUL-terminated and cut to
 * cap - 1 bytes; returns the length written.
 *  - tag: when non-NULL and non-empty and the line begins with it, the rest
 *    of the line is the program's own text and is copied unchanged (apart
 *    from hiding the secret where it does not overlap a key word).
 *  - secret: when non-NULL and at least 3 bytes long, every occurrence is
 *    replaced by "***" (the password given on the command line), also one
 *    that the rewording or the masks bring together.
 *  - partial: the line is a piece that the next piece continues, so a key
 *    word may be cut at its end; a trailing start of a key word is masked
 *    too, so the two pieces never join into a key word.
 * Control characters other than tab become '?'. */
size_t plx_filter_line(const char *line, size_t len, const char *tag,
                       const char *secret, int partial,
                       char *out, size_t cap);

/* Longest secret the stream masks across the cuts it makes; a longer one is
 * still masked within each piece. */
#define PLX_MAX_HELD (PLX_MAX_LINE / 2)

/* Splits a byte stream into lines and hands each filtered line, followed by
 * "\r\n", to `emit`. Empty lines are dropped. Where a line is cut (at
 * PLX_MAX_LINE bytes or by a partial flush) an end that may begin the secret
 * is kept back for the next piece, and the text handed on is held back where
 * it may end in the first part of the secret, so the secret never comes out
 * in parts; only the final flush passes everything on. */
typedef void (*plx_emit_fn)(void *ctx, const char *data, size_t len);
typedef struct plx_stream {
    char buf[PLX_MAX_LINE];
    size_t used;
    char held_text[PLX_MAX_HELD];
    size_t held;
    const char *tag;
    const char *secret;
    plx_emit_fn emit;
    void *ctx;
} plx_stream;

void plx_stream_init(plx_stream *s, const char *tag, const char *secret,
                     plx_emit_fn emit, void *ctx);
void plx_stream_feed(plx_stream *s, const char *data, size_t len);
/* Emits what is buffered without a line end: as a partial piece when more
 * of the line may follow (final = 0; an end that may begin the secret stays
 * buffered), or as a whole line at the end of the stream (final = 1, which
 * also passes on whatever was held back). */
void plx_stream_flush(plx_stream *s, int final);

#ifdef __cplusplus
}
#endif

#endif
