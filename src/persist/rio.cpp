#include "persist/rio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crc64.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "net/connection.h"

/* --- Buffer --------------------------------------------------------------- */

static size_t rioBufferWrite(rio *r, const void *buf, size_t len) {
    r->io.buffer.ptr = sdscatlen(r->io.buffer.ptr, buf, len);
    r->io.buffer.pos += len;
    return 1;
}

static size_t rioBufferRead(rio *r, void *buf, size_t len) {
    if (sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos < len) return 0;
    memcpy(buf, r->io.buffer.ptr + r->io.buffer.pos, len);
    r->io.buffer.pos += len;
    return 1;
}

static off_t rioBufferTell(rio *r) { return r->io.buffer.pos; }
static int rioBufferFlush(rio *) { return 1; }

static void rioInitCommon(rio *r) {
    memset(r, 0, sizeof(*r));
}

void rioInitWithBuffer(rio *r, sds s) {
    rioInitCommon(r);
    r->read_fn = rioBufferRead;
    r->write_fn = rioBufferWrite;
    r->tell_fn = rioBufferTell;
    r->flush_fn = rioBufferFlush;
    r->io.buffer.ptr = s;
    r->io.buffer.pos = 0;
}

size_t rioBufferRemaining(const rio *r) {
    if (r->read_fn != rioBufferRead) return SIZE_MAX;
    return sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos;
}

/* --- stdio file ------------------------------------------------------------- */

static size_t rioFileWrite(rio *r, const void *buf, size_t len) {
    size_t ret = fwrite(buf, len, 1, r->io.file.fp);
    if (ret == 0) return 0;
    r->io.file.buffered += len;
    if (r->io.file.autosync && r->io.file.buffered >= r->io.file.autosync) {
        /* Syncing as we go keeps the kernel from piling up dirty pages and
         * then stalling everything with one huge write-back at the end. */
        if (fflush(r->io.file.fp) != 0) return 0;
        if (fdatasync(fileno(r->io.file.fp)) != 0) return 0;
        r->io.file.buffered = 0;
    }
    return 1;
}

static size_t rioFileRead(rio *r, void *buf, size_t len) { return fread(buf, len, 1, r->io.file.fp); }
static off_t rioFileTell(rio *r) { return ftello(r->io.file.fp); }
static int rioFileFlush(rio *r) { return fflush(r->io.file.fp) == 0 ? 1 : 0; }

void rioInitWithFile(rio *r, FILE *fp) {
    rioInitCommon(r);
    r->read_fn = rioFileRead;
    r->write_fn = rioFileWrite;
    r->tell_fn = rioFileTell;
    r->flush_fn = rioFileFlush;
    r->io.file.fp = fp;
}

void rioSetAutoSync(rio *r, off_t bytes) {
    serverAssert(r->write_fn == rioFileWrite);
    r->io.file.autosync = bytes;
}

/* --- Connection (read only) -------------------------------------------------- */

static size_t rioConnWrite(rio *, const void *, size_t) {
    errno = EBADF;
    return 0;
}

static size_t rioConnRead(rio *r, void *buf, size_t len) {
    auto &c = r->io.conn;
    size_t avail = sdslen(c.buf) - c.pos;

    /* Drop what was consumed before the buffer must grow. */
    if (sdsavail(c.buf) < len) {
        sdsrange(c.buf, c.pos, -1);
        c.pos = 0;
    }
    if (avail < len && c.read_limit != 0 && c.read_so_far + (len - avail) > c.read_limit) {
        errno = EOVERFLOW;
        return 0;
    }

    while (avail < len) {
        size_t missing = len - avail;
        size_t toread = missing > RIO_CONN_READ_BYTES ? missing : RIO_CONN_READ_BYTES;
        if (c.read_limit != 0 && c.read_so_far + toread > c.read_limit) toread = c.read_limit - c.read_so_far;
        if (sdsavail(c.buf) < toread) c.buf = sdsMakeRoomFor(c.buf, toread);
        ssize_t n = connRead(c.conn, c.buf + sdslen(c.buf), toread);
        if (n <= 0) {
            if (n == 0) errno = ECONNRESET;
            else if (errno == EWOULDBLOCK || errno == EAGAIN) errno = ETIMEDOUT;
            return 0;
        }
        sdsIncrLen(c.buf, n);
        c.read_so_far += n;
        avail += n;
    }
    memcpy(buf, c.buf + c.pos, len);
    c.pos += len;
    return 1;
}

/* What the reader consumed, not what was read ahead. */
static off_t rioConnTell(rio *r) {
    return (off_t)(r->io.conn.read_so_far - (sdslen(r->io.conn.buf) - r->io.conn.pos));
}
static int rioConnFlush(rio *) { return 0; }

void rioInitWithConn(rio *r, connection *conn, size_t read_limit) {
    rioInitCommon(r);
    r->read_fn = rioConnRead;
    r->write_fn = rioConnWrite;
    r->tell_fn = rioConnTell;
    r->flush_fn = rioConnFlush;
    r->io.conn.conn = conn;
    r->io.conn.buf = sdsnewlen(nullptr, RIO_CONN_READ_BYTES);
    sdsclear(r->io.conn.buf);
    r->io.conn.read_limit = read_limit;
}

void rioFreeConn(rio *r, sds *remaining) {
    auto &c = r->io.conn;
    if (remaining && (size_t)c.pos < sdslen(c.buf)) {
        if (c.pos > 0) sdsrange(c.buf, c.pos, -1);
        *remaining = c.buf;
    } else {
        sdsfree(c.buf);
        if (remaining) *remaining = nullptr;
    }
    c.buf = nullptr;
}

/* --- File descriptor (write only) -------------------------------------------- */

static int rioFdWriteAll(rio *r, const char *p, size_t len) {
    while (len) {
        ssize_t n = write(r->io.fd.fd, p, len);
        if (n <= 0) {
            if (n == -1 && errno == EINTR) continue;
            if (n == -1 && errno == EAGAIN) errno = ETIMEDOUT;
            return 0;
        }
        p += n;
        len -= n;
        r->io.fd.pos += n;
    }
    return 1;
}

static size_t rioFdWrite(rio *r, const void *buf, size_t len) {
    auto &f = r->io.fd;
    if (len > RIO_FD_BUFFER_BYTES) {
        /* Large writes skip the buffer: copying them first gains nothing. */
        if (sdslen(f.buf)) {
            if (!rioFdWriteAll(r, f.buf, sdslen(f.buf))) return 0;
            sdsclear(f.buf);
        }
        return rioFdWriteAll(r, static_cast<const char *>(buf), len);
    }
    f.buf = sdscatlen(f.buf, buf, len);
    if (sdslen(f.buf) > RIO_FD_BUFFER_BYTES) {
        if (!rioFdWriteAll(r, f.buf, sdslen(f.buf))) return 0;
        sdsclear(f.buf);
    }
    return 1;
}

static size_t rioFdRead(rio *, void *, size_t) {
    errno = EBADF;
    return 0;
}

static off_t rioFdTell(rio *r) { return r->io.fd.pos + (off_t)sdslen(r->io.fd.buf); }

static int rioFdFlush(rio *r) {
    if (sdslen(r->io.fd.buf) == 0) return 1;
    if (!rioFdWriteAll(r, r->io.fd.buf, sdslen(r->io.fd.buf))) return 0;
    sdsclear(r->io.fd.buf);
    return 1;
}

void rioInitWithFd(rio *r, int fd) {
    rioInitCommon(r);
    r->read_fn = rioFdRead;
    r->write_fn = rioFdWrite;
    r->tell_fn = rioFdTell;
    r->flush_fn = rioFdFlush;
    r->io.fd.fd = fd;
    r->io.fd.buf = sdsempty();
}

void rioFreeFd(rio *r) {
    sdsfree(r->io.fd.buf);
    r->io.fd.buf = nullptr;
}

/* --- Checksum and protocol helpers ------------------------------------------ */

void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len) {
    r->cksum = crc64(r->cksum, static_cast<const unsigned char *>(buf), len);
}

size_t rioWriteBulkCount(rio *r, char prefix, long count) {
    char buf[LONG_STR_SIZE + 3];
    buf[0] = prefix;
    int len = 1 + ll2string(buf + 1, sizeof(buf) - 1, count);
    buf[len++] = '\r';
    buf[len++] = '\n';
    return rioWrite(r, buf, len) ? (size_t)len : 0;
}

size_t rioWriteBulkString(rio *r, const char *buf, size_t len) {
    size_t hdr = rioWriteBulkCount(r, '$', (long)len);
    if (hdr == 0) return 0;
    if (len > 0 && rioWrite(r, buf, len) == 0) return 0;
    if (rioWrite(r, "\r\n", 2) == 0) return 0;
    return hdr + len + 2;
}

size_t rioWriteBulkLongLong(rio *r, long long l) {
    char buf[LONG_STR_SIZE];
    int len = ll2string(buf, sizeof(buf), l);
    return rioWriteBulkString(r, buf, len);
}

size_t rioWriteBulkDouble(rio *r, double d) {
    char buf[128];
    int len = snprintf(buf, sizeof(buf), "%.17g", d);
    return rioWriteBulkString(r, buf, len);
}
