/*
 * traffic.h - the byte counts of plinkex's forwarded channels, reported to
 * the program that started it.
 *
 * The report goes through a pipe whose write end the parent lets plinkex
 * inherit and names in the environment variable PELMAR_TRAFFIC_HANDLE (the
 * handle's value in decimal), so that the command line stays plink's own. It
 * never mixes with the log: the log is read for key words, the pipe carries
 * only fixed-size binary records.
 *
 * One record is 16 bytes, four little-endian 32-bit words:
 *   magic    PLINKEX_TRAFFIC_MAGIC
 *   sequence 1 for the first record, one more for each next (wraps)
 *   up       bytes taken from local clients and sent into channels (wraps)
 *   down     bytes from channels written to local clients (wraps)
 * The counts run from the program's start and wrap at 2^32; the reader takes
 * the difference to its previous record modulo 2^32. A record goes out at
 * most once a second and only when a count changed since the last one, so
 * an idle tunnel writes nothing and wakes nobody.
 */
#ifndef PLINKEX_TRAFFIC_H
#define PLINKEX_TRAFFIC_H

#include <stddef.h>

#define PLINKEX_TRAFFIC_VARIABLE "PELMAR_TRAFFIC_HANDLE"
#define PLINKEX_TRAFFIC_MAGIC 0x31435450u /* "PTC1" */
#define PLINKEX_TRAFFIC_RECORD 16

/* Takes the handle named by PELMAR_TRAFFIC_HANDLE (and removes the
 * variable) when it is a pipe. A value that is no number, or a handle that
 * is no pipe, is named on standard error and no traffic is reported.
 * Without the variable nothing is reported and nothing said. */
void plinkex_traffic_start(void);

/* Counts bytes of forwarded channels: up from a local client into a
 * channel, down from a channel to a local client. */
void plinkex_traffic_up(size_t len);
void plinkex_traffic_down(size_t len);

/* Encodes one record (exposed for tests). */
void plinkex_traffic_encode(unsigned char out[PLINKEX_TRAFFIC_RECORD],
                            unsigned long sequence, unsigned long up,
                            unsigned long down);

#endif
