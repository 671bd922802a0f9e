/*
 * plinkex.h - what plinkex adds to PuTTY's plink, as seen from PuTTY's code.
 *
 * plinkex is run by a program without a console that reads its output and
 * acts on four words (see logfilter.h). These calls are made from the few
 * places in PuTTY's source that our patches touch.
 */
#ifndef PLINKEX_H
#define PLINKEX_H

#include <stdbool.h>
#include <stddef.h>

/* Puts the log filter between the program and its standard output and
 * error. Call first thing in main, before anything is printed. */
void plinkex_start_log_filter(void);

/* Replaces argc and argv by the process's wide command line, each
 * character of an argument as one byte (the caller never passes characters
 * beyond U+00FF; such a line ends the program with an error). Whatever the
 * system's code page, an argument arrives exactly as the caller meant it:
 * no best-fit mapping, no character that turns into a quote or backslash.
 * The program's name (argv[0]) is kept. Call right after
 * plinkex_start_log_filter. */
void plinkex_wide_arguments(int *argc, char ***argv);

/* Lets the filter hide the password given with -pw. */
void plinkex_log_secret(const char *secret);

/* Prints one line of the program's own that may carry a key word in its
 * meaning ("Access granted", "Access denied", ...). */
void plinkex_signal(const char *line);

/* Called once a local forwarding listener is up: the first call prints the
 * line with "granted" in it. */
void plinkex_forwarding_up(const char *description);

/* Called with the message of a fatal error before it is printed: prints the
 * signal line for a refused or timed-out connection. */
void plinkex_fatal_error(const char *msg);

/* Reports a server banner without showing its text. */
void plinkex_banner(size_t len);

/* Why an attempt ends when PuTTY asks whether to accept weak cryptography
 * or a weak cached host key: nobody can answer, so the answer is no. */
#define PLINKEX_REFUSED_QUESTION \
    "A security question came up (weak cryptography or a weak stored host " \
    "key) and nobody is here to accept the risk, so the connection is " \
    "abandoned"

/* True when a host key of any type is stored for this host and port
 * (windows/storage.c). */
bool plinkex_host_key_known(const char *hostname, int port);
/* Deletes every host key stored for this host and port, of any type
 * (windows/storage.c). */
void plinkex_forget_host_keys(const char *hostname, int port);

/* Drains the filter; registered with atexit by plinkex_start_log_filter. */
void plinkex_finish_log_filter(void);

#endif
