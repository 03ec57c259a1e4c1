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

#include "base/sds.h"

struct connection;

#define RIO_FLAG_READ_ERROR (1 << 0)
#define RIO_FLAG_WRITE_ERROR (1 << 1)

/* Internal buffering of the descriptor and connection targets. */
#define RIO_FD_BUFFER_BYTES (16 * 1024)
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
            off_t pos; /* bytes written out */
            sds buf;
        } fd;
    } io;
};

inline size_t rioWrite(rio *r, const void *buf, size_t len) {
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

inline size_t rioRead(rio *r, void *buf, size_t len) {
    if (r->flags & RIO_FLAG_READ_ERROR) return 0;
    char *p = static_cast<char *>(buf);
    while (len) {
        size_t n = (r->max_chunk && r->max_chunk < len) ? r->max_chunk : len;
        if (r->read_fn(r, p, n) == 0) {
            r->flags |= RIO_FLAG_READ_ERROR;
            return 0;
        }
        if (r->checksum_fn) r->checksum_fn(r, p, n);
        p += n;
        len -= n;
        r->processed_bytes += n;
    }
    return 1;
}

inline off_t rioTell(rio *r) { return r->tell_fn(r); }
inline int rioFlush(rio *r) { return r->flush_fn(r); }
inline int rioGetReadError(const rio *r) { return (r->flags & RIO_FLAG_READ_ERROR) != 0; }
inline int rioGetWriteError(const rio *r) { return (r->flags & RIO_FLAG_WRITE_ERROR) != 0; }
inline void rioClearErrors(rio *r) { r->flags &= ~(uint64_t)(RIO_FLAG_READ_ERROR | RIO_FLAG_WRITE_ERROR); }

void rioInitWithBuffer(rio *r, sds s);
void rioInitWithFile(rio *r, FILE *fp);
/* Write-only. */
void rioInitWithFd(rio *r, int fd);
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
