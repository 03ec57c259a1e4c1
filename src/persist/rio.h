/* rio: one stream interface over memory buffers, stdio files, raw file
 * descriptors and connections, used by everything that reads or writes the
 * snapshot format.
 *
 * Contract:
 * - rioWrite/rioRead move exactly `len` bytes and return 1, or 0 on failure.
 *   A failure sets RIO_FLAG_WRITE_ERROR / RIO_FLAG_READ_ERROR, after which
 *   every later write (or read) fails at once without touching the target.
 * - With max_chunk non-zero a transfer is cut into pieces of at most that
 *   size; checksum_fn (when set) sees every piece, before it is written and
 *   after it is read, so a progress hook installed there runs often.
 *   rioGenericUpdateChecksum is the plain CRC-64 fold; a hook that wants the
 *   checksum too calls it.
 * - processed_bytes counts the bytes moved so far.
 * - The buffer target and the descriptor reading target hand out bytes
 *   straight from a read window (their own memory), without a call per
 *   read; checksum_fn then sees the consumed bytes in bulk, when the window
 *   is refilled or on rioFoldChecksum, with processed_bytes as it stood when
 *   they were read. Read r->cksum only after rioFoldChecksum.
 * - The stream record is owned by the caller (usually on the stack); the
 *   buffer target appends to / reads from the caller's sds (which a write
 *   may reallocate: read it back from io.buffer.ptr), the file target
 *   neither opens nor closes the FILE, and the descriptor and connection
 *   targets own only their internal buffers (rioFreeFd / rioFreeConn). */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/sds.h"

struct connection;

#define RIO_FLAG_READ_ERROR (1 << 0)
#define RIO_FLAG_WRITE_ERROR (1 << 1)

/* Internal buffering of the descriptor and connection targets. */
#define RIO_FD_BUFFER_BYTES (16 * 1024)
/* Large enough that a load makes a few hundred reads per second, not one
 * per field; small enough to stay within the progress-hook interval. */
#define RIO_FD_READ_BYTES (1024 * 1024)
#define RIO_CONN_READ_BYTES (16 * 1024)

struct rio {
    size_t (*read_fn)(rio *r, void *buf, size_t len);
    size_t (*write_fn)(rio *r, const void *buf, size_t len);
    off_t (*tell_fn)(rio *r);
    int (*flush_fn)(rio *r);
    void (*checksum_fn)(rio *r, const void *buf, size_t len);
    uint64_t cksum;
    uint64_t flags;
    size_t processed_bytes;
    size_t max_chunk;
    /* Read window: [rpos, rend) can be copied out at once; [rsum, rpos) was
     * consumed but not yet shown to checksum_fn. Null when unused. */
    const char *rpos, *rend, *rsum;
    /* Makes a new window of at least one byte; 0 on end of input or error. */
    int (*refill_fn)(rio *r);
    /* Write buffer (rioSetWriteBuffer): [wbuf, wpos) waits to be
     * checksummed and written; wend is its end. Null when unused. */
    char *wbuf, *wpos, *wend;
    union {
        struct {
            sds ptr;
            off_t pos;
        } buffer;
        struct {
            FILE *fp;
            off_t buffered; /* bytes written since the last fsync */
            off_t autosync; /* fsync every this many bytes; 0: never */
        } file;
        struct {
            connection *conn;
            off_t pos;          /* read position in buf */
            sds buf;
            size_t read_limit;  /* 0: none */
            size_t read_so_far; /* bytes taken from the connection */
        } conn;
        struct {
            int fd;
            off_t pos; /* bytes written out, or read in */
            sds buf;
            struct rioReadAhead *ahead; /* reading thread, rioInitWithFdRead only */
        } fd;
    } io;
};

size_t rioWriteSlow(rio *r, const void *buf, size_t len);

inline size_t rioWrite(rio *r, const void *buf, size_t len) {
    if (r->wpos != nullptr && len <= (size_t)(r->wend - r->wpos)) {
        memcpy(r->wpos, buf, len);
        r->wpos += len;
        r->processed_bytes += len;
        return 1;
    }
    return rioWriteSlow(r, buf, len);
}

/* The transfer itself, without the write buffer. */
inline size_t rioWriteThrough(rio *r, const void *buf, size_t len) {
    if (r->flags & RIO_FLAG_WRITE_ERROR) return 0;
    const char *p = static_cast<const char *>(buf);
    while (len) {
        size_t n = (r->max_chunk && r->max_chunk < len) ? r->max_chunk : len;
        if (r->checksum_fn) r->checksum_fn(r, p, n);
        if (r->write_fn(r, p, n) == 0) {
            r->flags |= RIO_FLAG_WRITE_ERROR;
            return 0;
        }
        p += n;
        len -= n;
        r->processed_bytes += n;
    }
    return 1;
}

size_t rioReadSlow(rio *r, void *buf, size_t len);

inline size_t rioRead(rio *r, void *buf, size_t len) {
    if (r->rpos != nullptr && len <= (size_t)(r->rend - r->rpos)) {
        memcpy(buf, r->rpos, len);
        r->rpos += len;
        r->processed_bytes += len;
        return 1;
    }
    return rioReadSlow(r, buf, len);
}

/* The next len bytes where they lie in the window, consumed, or null (and
 * nothing consumed) when the window does not hold them all: lets a decoder
 * read in place and fall back to rioRead. */
inline const char *rioReadInPlace(rio *r, size_t len) {
    if (r->rpos == nullptr || len > (size_t)(r->rend - r->rpos)) return nullptr;
    const char *p = r->rpos;
    r->rpos += len;
    r->processed_bytes += len;
    return p;
}

/* Shows checksum_fn the bytes consumed from the window so far. */
void rioFoldChecksum(rio *r);

/* Gathers small writes into a buffer of `bytes` (0: back to writing
 * through), so that the target and checksum_fn see large pieces; a write
 * error may then surface at a later write. Turning it off, or
 * rioFlushWriteBuffer, pushes out what waits: 0 on a write error. Read
 * r->cksum of a writer only after one of them. */
int rioSetWriteBuffer(rio *r, size_t bytes);
int rioFlushWriteBuffer(rio *r);

inline off_t rioTell(rio *r) { return r->tell_fn(r) + (r->wbuf ? (off_t)(r->wpos - r->wbuf) : 0); }
inline int rioFlush(rio *r) { return r->flush_fn(r); }
inline int rioGetReadError(const rio *r) { return (r->flags & RIO_FLAG_READ_ERROR) != 0; }
inline int rioGetWriteError(const rio *r) { return (r->flags & RIO_FLAG_WRITE_ERROR) != 0; }
inline void rioClearErrors(rio *r) { r->flags &= ~(uint64_t)(RIO_FLAG_READ_ERROR | RIO_FLAG_WRITE_ERROR); }

void rioInitWithBuffer(rio *r, sds s);
void rioInitWithFile(rio *r, FILE *fp);
/* Write-only. */
void rioInitWithFd(rio *r, int fd);
/* Read-only, through RIO_FD_READ_BYTES windows; rioFreeFd moves the
 * descriptor back to just after the bytes consumed. On a regular file a
 * reading thread fills the next windows (and folds their CRC-64) while the
 * caller decodes the current one: rioGenericUpdateChecksum then takes a
 * whole window's checksum from it instead of computing it. The thread
 * touches only its descriptor and windows, and rioFreeFd ends it. */
void rioInitWithFdRead(rio *r, int fd);
/* Read-only; read_limit 0 means no limit. */
void rioInitWithConn(rio *r, connection *conn, size_t read_limit);
void rioFreeFd(rio *r);
/* With `remaining` non-null, hands back the bytes read from the connection
 * but not consumed (null when none); the caller frees them. */
void rioFreeConn(rio *r, sds *remaining);

/* File streams only: flush and fsync every `bytes` written (0: never). */
void rioSetAutoSync(rio *r, off_t bytes);

/* Bytes a buffer stream can still give (SIZE_MAX for other targets): lets a
 * loader refuse a length that the input cannot back before sizing by it. */
size_t rioBufferRemaining(const rio *r);

void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len);

/* Request-protocol writers; each returns the bytes written, 0 on failure. */
size_t rioWriteBulkCount(rio *r, char prefix, long count);
size_t rioWriteBulkString(rio *r, const char *buf, size_t len);
size_t rioWriteBulkLongLong(rio *r, long long l);
size_t rioWriteBulkDouble(rio *r, double d);
