/*
 * login.c - the hand-over of -pwfile put to use: the password, the private
 * key (read with PuTTY's own code: sshpubk.c for its .ppk files, import.c
 * for OpenSSH's and ssh.com's formats), the agent switch, and the decision
 * on the server's host key with the pins and the accepted key (see login.h
 * and handover.h).
 *
 * The private key is loaded before any connection: a missing or damaged
 * file, a wrong passphrase or a missing one ends the program at once with
 * its own line, so a server never sees an attempt that cannot succeed, and
 * nothing is asked twice. The passphrase is wiped as soon as the key is
 * loaded; it never reaches the log, the server or a prompt.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "putty.h"
#include "ssh.h"
#include "storage.h"

#include "plinkex.h"
#include "login.h"
#include "handover.h"

static plx_handover handover;
static ssh2_userkey *user_key;

static int next_file_byte(void *ctx)
{
    int c = getc((FILE *)ctx);
    return c == EOF ? -1 : c;
}

bool plinkex_read_pwfile(const char *name, char **password)
{
    *password = NULL;
    FILE *fp = fopen(name, "rb");
    if (!fp)
        return false;
    /* Unbuffered: not a byte past the hand-over's end is read, and no copy
     * of a secret stays in a stream buffer. */
    setvbuf(fp, NULL, _IONBF, 0);
    plx_handover_free(&handover);
    bool ok = plx_handover_read(next_file_byte, fp, &handover) != 0;
    fclose(fp);
    if (!ok)
        return false;
    if (handover.password) {
        *password = dupstr(handover.password);
        smemclr(handover.password, strlen(handover.password));
        free(handover.password);
        handover.password = NULL;
    }
    return true;
}

/* Ends the program before any connection: the reason's details (PuTTY's
 * words, filtered like every line) and then the tagged line. */
static void wipe_passphrase(void);

static void key_failure(const char *line, const char *detail)
{
    wipe_passphrase();
    if (detail && *detail)
        fprintf(stderr, "The private key: %s\n", detail);
    fflush(stderr);
    plinkex_signal(line);
    cleanup_exit(1);
}

static void wipe_passphrase(void)
{
    if (handover.passphrase) {
        smemclr(handover.passphrase, strlen(handover.passphrase));
        free(handover.passphrase);
        handover.passphrase = NULL;
    }
}

static void load_user_key(void)
{
    const char *path = handover.key_file;
    int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path,
                                       -1, NULL, 0);
    if (wide_len <= 0)
        key_failure(PLX_KEY_UNUSABLE, "its path is no UTF-8 text");
    wchar_t *wide = snewn(wide_len, wchar_t);
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, wide_len);
    FILE *fp = _wfopen(wide, L"rb");
    DWORD open_error = GetLastError();
    sfree(wide);
    if (!fp) {
        char detail[96];
        snprintf(detail, sizeof(detail), "the file cannot be opened "
                 "(system error %lu)", (unsigned long)open_error);
        key_failure(PLX_KEY_UNUSABLE, detail);
    }
    const char *error = NULL;
    LoadedFile *lf = lf_load_keyfile_fp(fp, &error);
    fclose(fp);
    if (!lf)
        key_failure(PLX_KEY_UNUSABLE, error);

    BinarySource *src = BinarySource_UPCAST(lf);
    int type = key_type_s(src);
    BinarySource_REWIND(src);
    Filename *fn = filename_from_str(path);
    char *comment = NULL;
    bool encrypted = false;
    ssh2_userkey *key = NULL;
    const char *passphrase = handover.passphrase;
    if (type == SSH_KEYTYPE_SSH2) {
        encrypted = ppk_encrypted_s(src, &comment);
        BinarySource_REWIND(src);
        if (encrypted && !passphrase)
            key_failure(PLX_KEY_PASSPHRASE_NEEDED, NULL);
        key = ppk_load_s(src, encrypted ? passphrase : NULL, &error);
    } else if (import_possible(type) &&
               import_target_type(type) == SSH_KEYTYPE_SSH2) {
        encrypted = import_encrypted_s(fn, src, type, &comment);
        BinarySource_REWIND(src);
        if (encrypted && !passphrase)
            key_failure(PLX_KEY_PASSPHRASE_NEEDED, NULL);
        /* import.c takes the passphrase as a modifiable string. */
        char *copy = encrypted ? dupstr(passphrase) : NULL;
        key = import_ssh2_s(src, type, copy, &error);
        if (copy) {
            smemclr(copy, strlen(copy));
            sfree(copy);
        }
    } else {
        char detail[160];
        snprintf(detail, sizeof(detail), "its format is not one plinkex "
                 "can log in with (%s)", key_type_to_str(type));
        key_failure(PLX_KEY_UNUSABLE, detail);
    }
    wipe_passphrase();
    lf_free(lf);
    filename_free(fn);
    sfree(comment);

    /* OpenSSH's new format says nothing but "decryption check failed" when
     * the passphrase is wrong. */
    if (key == SSH2_WRONG_PASSPHRASE ||
        (!key && encrypted && error &&
         !strcmp(error, "decryption check failed")))
        key_failure(PLX_KEY_PASSPHRASE_WRONG, NULL);
    if (!key)
        key_failure(PLX_KEY_UNUSABLE, error);
    char *invalid = ssh_key_invalid(key->key, 0);
    if (invalid)
        key_failure(PLX_KEY_UNUSABLE, invalid);
    user_key = key;
    fprintf(stderr, "The private key (%s) is loaded\n",
            ssh_key_ssh_id(key->key));
    fflush(stderr);
}

void plinkex_prepare_login(Conf *conf)
{
    if (handover.no_agent)
        conf_set_bool(conf, CONF_tryagent, false);
    if (handover.key_file)
        load_user_key();
    wipe_passphrase();
}

ssh2_userkey *plinkex_user_key(void)
{
    return user_key;
}

void plinkex_release_user_key(void)
{
    if (user_key) {
        ssh_key_free(user_key->key);
        sfree(user_key->comment);
        sfree(user_key);
        user_key = NULL;
    }
}

void plinkex_access_denied(void)
{
    static bool said;
    if (said)
        return;
    said = true;
    plinkex_signal("Access denied");
}

/* The key type's name for the report: PuTTY's own, and only when it is of
 * the characters such names have and holds no key word. */
static const char *reported_type(ssh_key *key)
{
    const char *id = key ? ssh_key_ssh_id(key) : NULL;
    if (!id || !*id || strlen(id) > 64 ||
        strspn(id, "abcdefghijklmnopqrstuvwxyz0123456789@.-") != strlen(id))
        return "unnamed";
    for (size_t k = 0; k < PLX_KEY_WORD_COUNT; k++)
        if (strstr(id, plx_key_words[k]))
            return "unnamed";
    return id;
}

static void report_host_key(ssh_key *key, const unsigned char digest[32])
{
    static const char hex[] = "0123456789abcdef";
    char line[256];
    int n = snprintf(line, sizeof(line), "%s%s%s", PLX_HOST_KEY_REPORT,
                     reported_type(key), PLX_HOST_KEY_DIGEST);
    if (n < 0 || (size_t)n + 65 > sizeof(line))
        return;
    for (int i = 0; i < 32; i++) {
        line[n++] = hex[digest[i] >> 4];
        line[n++] = hex[digest[i] & 15];
    }
    line[n] = '\0';
    plinkex_signal(line);
}

SeatPromptResult plinkex_verify_host_key(
    const char *host, int port, ssh_key *key, const char *keytype,
    char *keystr, char **fingerprints)
{
    unsigned char offered[32];
    const char *fingerprint =
        fingerprints ? fingerprints[SSH_FPTYPE_SHA256] : NULL;
    if (!fingerprint || !plx_fingerprint_digest(fingerprint, offered))
        return SPR_SW_ABORT("The server's host key has no SHA-256 "
                            "fingerprint to check");
    report_host_key(key, offered);

    unsigned char pins[PLX_HANDOVER_PINS][32];
    size_t pin_count = 0;
    for (size_t i = 0; i < handover.pin_count; i++)
        if (plx_fingerprint_digest(handover.pins[i], pins[pin_count]))
            pin_count++;
    unsigned char accepted[32];
    bool has_accepted = handover.accepted &&
        plx_fingerprint_digest(handover.accepted, accepted);

    int stored = check_stored_host_key(host, port, keytype, keystr);
    bool any_stored = plinkex_host_key_known(host, port);
    switch (plx_decide_host_key(offered, (const unsigned char (*)[32])pins,
                                pin_count, has_accepted ? accepted : NULL,
                                stored, any_stored)) {
      case PLX_TRUST_KNOWN:
        return SPR_OK;
      case PLX_TRUST_FIRST_USE:
        store_host_key(host, port, keytype, keystr);
        fprintf(stderr, "The server's host key was not in the cache yet; "
                "it has been stored (trusted on first use).\n");
        fflush(stderr);
        return SPR_OK;
      case PLX_TRUST_PINNED:
        /* The pin decides; the cache is made to agree with it. */
        if (stored != 0) {
            plinkex_forget_host_keys(host, port);
            store_host_key(host, port, keytype, keystr);
        }
        fprintf(stderr, "The server's host key matches the pinned "
                "fingerprint.\n");
        fflush(stderr);
        return SPR_OK;
      case PLX_TRUST_ACCEPTED:
        plinkex_forget_host_keys(host, port);
        store_host_key(host, port, keytype, keystr);
        fprintf(stderr, "The new host key the user accepted has been "
                "stored in place of the earlier one.\n");
        fflush(stderr);
        return SPR_OK;
      case PLX_TRUST_CHANGED:
        break;
    }
    if (pin_count > 0)
        plinkex_signal(PLX_HOST_KEY_CHANGED ": it is not the one pinned for "
                       "this server. The connection is abandoned; nothing "
                       "is stored.");
    else
        plinkex_signal(PLX_HOST_KEY_CHANGED " since it was stored. The "
                       "connection is abandoned; the stored key is kept.");
    return SPR_SW_ABORT(PLX_HOST_KEY_CHANGED);
}
