#include "persist/rio.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/crc64.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "net/connection.h"

/* --- Read windows ------------------------------------------------------------ */

void rioFoldChecksum(rio *r) {
    if (r->rsum == nullptr || r->rsum == r->rpos) return;
    size_t pending = (size_t)(r->rpos - r->rsum);
    if (r->checksum_fn) {
        /* The hook sees the stream as if it had been called at each read,
         * in pieces of at most max_chunk, with the count of that moment. */
        size_t now = r->processed_bytes;
        r->processed_bytes -= pending;
        const char *p = r->rsum;
        while (pending) {
            size_t n = (r->max_chunk && r->max_chunk < pending) ? r->max_chunk : pending;
            r->checksum_fn(r, p, n);
            p += n;
            pending -= n;
            r->processed_bytes += n;
        }
        r->processed_bytes = now;
    }
    r->rsum = r->rpos;
}

static void rioDropWindow(rio *r) {
    rioFoldChecksum(r);
    r->rpos = r->rend = r->rsum = nullptr;
}

size_t rioReadSlow(rio *r, void *buf, size_t len) {
    if (r->flags & RIO_FLAG_READ_ERROR) return 0;
    char *p = static_cast<char *>(buf);
    if (r->refill_fn) {
        /* A failed read consumes nothing as far as the count goes, so an
         * error report names the offset of the read that failed. */
        size_t start = r->processed_bytes;
        while (len) {
            size_t avail = r->rpos ? (size_t)(r->rend - r->rpos) : 0;
            if (avail == 0) {
                rioFoldChecksum(r);
                if (r->refill_fn(r) == 0) {
                    r->flags |= RIO_FLAG_READ_ERROR;
                    r->rpos = r->rend = r->rsum = nullptr;
                    r->processed_bytes = start;
                    return 0;
                }
                continue;
            }
            size_t n = avail < len ? avail : len;
            memcpy(p, r->rpos, n);
            r->rpos += n;
            r->processed_bytes += n;
            p += n;
            len -= n;
        }
        return 1;
    }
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

/* --- Write buffer ------------------------------------------------------------ */

int rioFlushWriteBuffer(rio *r) {
    if (r->wbuf == nullptr || r->wpos == r->wbuf) return (r->flags & RIO_FLAG_WRITE_ERROR) ? 0 : 1;
    size_t pending = (size_t)(r->wpos - r->wbuf);
    /* processed_bytes already counts these bytes; the transfer counts them
     * again as it goes. */
    r->processed_bytes -= pending;
    r->wpos = r->wbuf;
    if (rioWriteThrough(r, r->wbuf, pending)) return 1;
    /* No room any more: every later write goes the slow way and fails. */
    r->wend = r->wbuf;
    return 0;
}

size_t rioWriteSlow(rio *r, const void *buf, size_t len) {
    if (r->wbuf == nullptr) return rioWriteThrough(r, buf, len);
    if (!rioFlushWriteBuffer(r)) return 0;
    if (len >= (size_t)(r->wend - r->wbuf)) {
        if (rioWriteThrough(r, buf, len)) return 1;
        r->wend = r->wbuf; /* as in rioFlushWriteBuffer */
        return 0;
    }
    memcpy(r->wpos, buf, len);
    r->wpos += len;
    r->processed_bytes += len;
    return 1;
}

int rioSetWriteBuffer(rio *r, size_t bytes) {
    int ok = rioFlushWriteBuffer(r);
    zfree(r->wbuf);
    r->wbuf = r->wpos = r->wend = nullptr;
    if (bytes) {
        r->wbuf = r->wpos = static_cast<char *>(zmalloc(bytes));
        r->wend = r->wbuf + bytes;
    }
    return ok;
}

/* --- Buffer --------------------------------------------------------------- */

/* With a window open, io.buffer.pos is the offset of its end. */
static size_t rioBufferUnread(const rio *r) { return r->rpos ? (size_t)(r->rend - r->rpos) : 0; }

static size_t rioBufferWrite(rio *r, const void *buf, size_t len) {
    if (r->rpos) {
        /* The append may move the string under the window. */
        r->io.buffer.pos -= (off_t)rioBufferUnread(r);
        rioDropWindow(r);
    }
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

/* The window is capped at max_chunk so that a progress hook still runs
 * every max_chunk bytes. */
static int rioBufferRefill(rio *r) {
    size_t left = sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos;
    if (left == 0) return 0;
    if (r->max_chunk && left > r->max_chunk) left = r->max_chunk;
    r->rpos = r->rsum = r->io.buffer.ptr + r->io.buffer.pos;
    r->rend = r->rpos + left;
    r->io.buffer.pos += (off_t)left;
    return 1;
}

static off_t rioBufferTell(rio *r) { return r->io.buffer.pos - (off_t)rioBufferUnread(r); }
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
    r->refill_fn = rioBufferRefill;
    r->io.buffer.ptr = s;
    r->io.buffer.pos = 0;
}

size_t rioBufferRemaining(const rio *r) {
    if (r->read_fn != rioBufferRead) return SIZE_MAX;
    return sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos + rioBufferUnread(r);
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

/* --- File descriptor (read only) --------------------------------------------- */

static int rioFdReadRefill(rio *r) {
    auto &f = r->io.fd;
    for (;;) {
        ssize_t n = read(f.fd, f.buf, RIO_FD_READ_BYTES);
        if (n > 0) {
            f.pos += n;
            r->rpos = r->rsum = f.buf;
            r->rend = f.buf + n;
            return 1;
        }
        if (n == -1 && errno == EINTR) continue;
        return 0;
    }
}

/* The reading thread of a file load: the read() copies out of the page
 * cache and the CRC-64 run on the other core, a few windows ahead of the
 * decoder. Windows go round a ring; the thread fills a slot only once the
 * reader has handed it back, so a window never changes under the reader. */
struct rioReadAhead {
    static constexpr int SLOTS = 4;
    struct Slot {
        char *buf;
        size_t len = 0;
        uint64_t crc_before = 0, crc_after = 0; /* CRC-64 of the file before / through this window */
        int err = 0;                            /* errno of a failed read; len 0 and err 0: end of file */
        bool full = false;
    };
    Slot slot[SLOTS];
    int fd;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    int next = 0;      /* slot the reader takes next */
    int cur = -1;      /* slot the reader's window lies in */
    off_t read_in = 0; /* bytes the thread took from the descriptor; read after join */
    pthread_t th;

    void run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr); /* signals are the main thread's */
        uint64_t crc = 0;
        for (int i = 0;; i = (i + 1) % SLOTS) {
            Slot &s = slot[i];
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return stop || !s.full; });
                if (stop) return;
            }
            ssize_t n;
            do n = read(fd, s.buf, RIO_FD_READ_BYTES);
            while (n == -1 && errno == EINTR);
            int err = n == -1 ? errno : 0;
            uint64_t before = crc;
            if (n > 0) {
                crc = crc64(crc, reinterpret_cast<const unsigned char *>(s.buf), (uint64_t)n);
                read_in += n;
            }
            {
                std::lock_guard<std::mutex> lk(m);
                s.len = n > 0 ? (size_t)n : 0;
                s.err = err;
                s.crc_before = before;
                s.crc_after = crc;
                s.full = true;
            }
            cv.notify_all();
            if (n <= 0) return;
        }
    }
};

static int rioFdReadAheadRefill(rio *r) {
    rioReadAhead *a = r->io.fd.ahead;
    std::unique_lock<std::mutex> lk(a->m);
    if (a->cur != -1) {
        /* Already folded into the checksum by the caller: the slot is free. */
        a->slot[a->cur].full = false;
        a->cur = -1;
        a->cv.notify_all();
    }
    rioReadAhead::Slot &s = a->slot[a->next];
    a->cv.wait(lk, [&] { return s.full; });
    if (s.len == 0) {
        /* End of file or a read error: stays so for any later call. */
        errno = s.err;
        return 0;
    }
    a->cur = a->next;
    a->next = (a->next + 1) % rioReadAhead::SLOTS;
    r->io.fd.pos += (off_t)s.len;
    r->rpos = r->rsum = s.buf;
    r->rend = s.buf + s.len;
    return 1;
}

static size_t rioFdReadOnlyWrite(rio *, const void *, size_t) {
    errno = EBADF;
    return 0;
}

static off_t rioFdReadTell(rio *r) { return r->io.fd.pos - (r->rpos ? (off_t)(r->rend - r->rpos) : 0); }

void rioInitWithFdRead(rio *r, int fd) {
    rioInitCommon(r);
    r->read_fn = rioFdRead;
    r->write_fn = rioFdReadOnlyWrite;
    r->tell_fn = rioFdReadTell;
    r->flush_fn = rioBufferFlush;
    r->refill_fn = rioFdReadRefill;
    r->io.fd.fd = fd;
    struct stat st;
    /* Only a regular file: a read of a pipe may block for ever, and then
     * so would ending the thread. */
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        rioReadAhead *a = new rioReadAhead();
        a->fd = fd;
        for (auto &s : a->slot) s.buf = static_cast<char *>(zmalloc(RIO_FD_READ_BYTES));
        auto run = [](void *p) -> void * {
            static_cast<rioReadAhead *>(p)->run();
            return nullptr;
        };
        if (pthread_create(&a->th, nullptr, run, a) == 0) {
            r->io.fd.ahead = a;
            r->refill_fn = rioFdReadAheadRefill;
            return;
        }
        /* No thread to be had: the same reads, in line. */
        for (auto &s : a->slot) zfree(s.buf);
        delete a;
    }
    r->io.fd.buf = sdsnewlen(SDS_NOINIT, RIO_FD_READ_BYTES);
}

void rioFreeFd(rio *r) {
    off_t unread = r->rpos && r->rend > r->rpos ? (off_t)(r->rend - r->rpos) : 0;
    if (rioReadAhead *a = r->io.fd.ahead) {
        {
            std::lock_guard<std::mutex> lk(a->m);
            a->stop = true;
        }
        a->cv.notify_all();
        pthread_join(a->th, nullptr);
        /* The thread read past what was consumed. */
        unread = a->read_in - rioFdReadTell(r);
        for (auto &s : a->slot) zfree(s.buf);
        delete a;
        r->io.fd.ahead = nullptr;
    }
    if ((r->refill_fn == rioFdReadRefill || r->refill_fn == rioFdReadAheadRefill) && unread > 0) {
        /* Whoever reads on from the descriptor starts where we stopped. */
        lseek(r->io.fd.fd, -unread, SEEK_CUR);
    }
    r->rpos = r->rend = r->rsum = nullptr;
    sdsfree(r->io.fd.buf);
    r->io.fd.buf = nullptr;
}

/* --- Checksum and protocol helpers ------------------------------------------ */

void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len) {
    if (r->refill_fn == rioFdReadAheadRefill) {
        /* A whole window folded from the start of the file: the reading
         * thread has its checksum already. Anything else is computed. */
        rioReadAhead *a = r->io.fd.ahead;
        if (a->cur != -1) {
            const rioReadAhead::Slot &s = a->slot[a->cur];
            if (buf == s.buf && len == s.len && r->cksum == s.crc_before) {
                r->cksum = s.crc_after;
                return;
            }
        }
    }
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
