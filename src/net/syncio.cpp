/*
 * Blocking-style write, read and line read on a descriptor with a millisecond limit, built from
 * direct system calls and aeWait. Each call retries the transfer after waiting for readiness and
 * fails with ETIMEDOUT once the time measured by its own CLOCK_MONOTONIC clock reaches timeout.
 * syncReadLine reads one byte at a time through syncRead.
 */
#include "net/syncio.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "net/ae.h"

namespace {

/* Shortest sleep between two attempts, so that a nearly spent limit does not
 * turn into a busy loop. */
constexpr long long SYNCIO_RESOLUTION_MS = 10;

/* A clock of its own: these calls may run before any event loop exists. */
long long syncioMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds: 3 s and 999,999,999 ns give 3999.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// EINTR is handled like a full buffer: the call waits and retries instead of failing.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout) {
    ssize_t ret = size;
    long long start = syncioMs();
    long long remaining = timeout;
    while (true) {
        // Each wait lasts at least 10 ms: with 4 ms left the wait is 10 ms, and the elapsed check
        // after it ends the call.
        long long wait = remaining > SYNCIO_RESOLUTION_MS ? remaining : SYNCIO_RESOLUTION_MS;
        ssize_t nwritten = write(fd, ptr, size);
        if (nwritten == -1) {
            if (!wouldBlock(errno)) return -1;
        } else {
            ptr += nwritten;
            size -= nwritten;
        }
        // Success reports the whole requested size; after a timeout or error the bytes already
        // written are not reported.
        if (size == 0) return ret;

        aeWait(fd, AE_WRITABLE, wait);
        long long elapsed = syncioMs() - start;
        // Checked only after a wait, so even a zero timeout makes one attempt and one wait.
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}

ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout) {
    ssize_t totread = 0;
    long long start = syncioMs();
    long long remaining = timeout;
    // Returning before any read means a 0 from read below can only be end of file.
    if (size == 0) return 0;
    while (true) {
        long long wait = remaining > SYNCIO_RESOLUTION_MS ? remaining : SYNCIO_RESOLUTION_MS;
        ssize_t nread = read(fd, ptr, size);
        if (nread == 0) return -1;  // end of file before size bytes
        if (nread == -1) {
            if (!wouldBlock(errno)) return -1;
        } else {
            ptr += nread;
            size -= nread;
            totread += nread;
        }
        if (size == 0) return totread;

        aeWait(fd, AE_READABLE, wait);
        long long elapsed = syncioMs() - start;
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}

// One byte is kept for the terminator, so size 1 returns 0 at once with an empty string.
ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout) {
    if (size <= 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t nread = 0;
    *ptr = '\0';
    size--;
    while (size) {
        char c;
        // Each byte gets the full timeout anew, so a whole line can take longer than timeout.
        if (syncRead(fd, &c, 1, timeout) == -1) return -1;
        if (c == '\n') {
            *ptr = '\0';
            // The '\r' is erased but still counted: "OK\r\n" leaves "OK" in the buffer and returns
            // 3.
            if (nread && *(ptr - 1) == '\r') *(ptr - 1) = '\0';
            return nread;
        }
        *ptr++ = c;
        *ptr = '\0';
        nread++;
        size--;
    }
    // The buffer filled up before a newline: the bytes so far are returned and the rest of the
    // line stays unread.
    return nread;
}
