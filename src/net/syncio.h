/* syncio: synchronous, time-limited I/O on a non-blocking descriptor.
 *
 * Used where the server deliberately waits (replication handshake steps,
 * MIGRATE). The time limit, in milliseconds, covers the whole call; between
 * attempts the call sleeps in poll for the remaining time (at least 10 ms), so
 * a call may overrun its limit by that much. A call that runs out of time
 * fails with errno ETIMEDOUT. */
#pragma once

#include <sys/types.h>

/* Writes all size bytes: returns size, or -1. */
ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout);
/* Reads exactly size bytes: returns size, or -1 (also at end of file). */
ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout);
/* Reads one line, byte by byte, each byte with the full time limit. Stores at
 * most size - 1 bytes and always terminates the buffer; the newline and a
 * carriage return just before it are not stored. Returns the bytes read before
 * the newline (a removed carriage return counts), or -1. */
ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout);
