/* The socket layer of the protocol client: connect over TCP and Unix
 * sockets (blocking, with a time limit, or non-blocking), and the plain I/O
 * functions of the default table. */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "rivuver_private.h"

namespace {

/* Connect attempts when the local port range is exhausted with reuse on. */
constexpr int CONNECT_RETRIES = 10;

// On failure the socket is already closed, so callers only need to return.
int setBlocking(zolvaContext *c, bool blocking) {
    int flags = fcntl(c->fd, F_GETFL);
    if (flags == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "fcntl(F_GETFL)");
        zolvaNetClose(c);
        return ZOLVA_ERR;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(c->fd, F_SETFL, flags) == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "fcntl(F_SETFL)");
        zolvaNetClose(c);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

/* Milliseconds for poll(): -1 (forever) when no limit is set. */
int timeoutMsec(const struct timeval &tv) {
    // Rounds microseconds up so that a small limit never becomes a zero-wait poll. For example, {1
    // s, 500 us} gives 1000 + (500 + 999) / 1000 = 1001 ms, and {0, 1 us} gives 1 ms. A negative
    // field gives 0, so poll returns at once.
    if (!zolvaTimevalIsSet(tv)) return -1;
    if (tv.tv_sec < 0 || tv.tv_usec < 0) return 0;
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int checkSocketError(zolvaContext *c) {
    int err = 0;
    socklen_t errlen = sizeof(err);
    // Reading SO_ERROR also clears the pending error. This function never closes the socket;
    // callers do.
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "getsockopt(SO_ERROR)");
        return ZOLVA_ERR;
    }
    if (err) {
        errno = err;
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

/* Blocking mode: waits for a connect in progress, within connect_timeout. */
int waitConnected(zolvaContext *c) {
    // POLLOUT only says the connect has finished, whether it succeeded or failed, so SO_ERROR is
    // checked afterwards.
    struct pollfd wfd = {c->fd, POLLOUT, 0};
    int res;
    do {
        res = poll(&wfd, 1, timeoutMsec(c->connect_timeout));
    } while (res == -1 && errno == EINTR);
    if (res == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "poll(2)");
        zolvaNetClose(c);
        return ZOLVA_ERR;
    }
    if (res == 0) {
        errno = ETIMEDOUT;
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_TIMEOUT, nullptr);
        zolvaNetClose(c);
        return ZOLVA_ERR;
    }
    if (checkSocketError(c) != ZOLVA_OK) {
        zolvaNetClose(c);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

/* Replaces *slot with a copy of value (null clears it); value may be *slot. */
bool rememberString(zolvaContext *c, char **slot, const char *value) {
    // Returning early when value is the stored string keeps it from being freed before it is
    // copied.
    if (value == *slot) return true;
    char *copy = nullptr;
    if (value) {
        copy = rv_strdup(value);
        if (!copy) {
            zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
            return false;
        }
    }
    // The old string is freed only after the copy succeeds, so on out of memory the slot keeps its
    // old value.
    rv_free(*slot);
    *slot = copy;
    return true;
}

// The peer address is kept so that zolvaNetCheckConnectDone can call connect again with it.
bool rememberPeer(zolvaContext *c, const struct sockaddr *addr, size_t len) {
    auto *copy = static_cast<struct sockaddr *>(rv_malloc(len));
    if (!copy) {
        zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
        return false;
    }
    memcpy(copy, addr, len);
    rv_free(c->saddr);
    c->saddr = copy;
    c->addrlen = len;
    return true;
}

/* Binds the socket to the first address of source_addr that accepts it. */
int bindSource(zolvaContext *c, const char *source_addr, const struct addrinfo *hints) {
    struct addrinfo *bservinfo;
    int rv = getaddrinfo(source_addr, nullptr, hints, &bservinfo);
    if (rv != 0) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't get addr: %s", gai_strerror(rv));
        zolvaSetError(c, ZOLVA_ERR_OTHER, buf);
        return ZOLVA_ERR;
    }
    if (c->flags & ZOLVA_REUSEADDR) {
        int on = 1;
        if (setsockopt(c->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
            zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "setsockopt(SO_REUSEADDR)");
            freeaddrinfo(bservinfo);
            return ZOLVA_ERR;
        }
    }
    bool bound = false;
    // The message below uses the errno of the last bind that failed.
    for (struct addrinfo *b = bservinfo; b; b = b->ai_next) {
        if (bind(c->fd, b->ai_addr, b->ai_addrlen) != -1) {
            bound = true;
            break;
        }
    }
    freeaddrinfo(bservinfo);
    if (!bound) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't bind socket: %s", strerror(errno));
        zolvaSetError(c, ZOLVA_ERR_OTHER, buf);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

}  // namespace

// Setting fd to -1 makes repeated calls harmless. The error paths depend on this, because some of
// them close the socket before they reach the shared exit.
void zolvaNetClose(zolvaContext *c) {
    if (c && c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
    }
}

int zolvaNetSetTcpNoDelay(zolvaContext *c) {
    int yes = 1;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)) == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "setsockopt(TCP_NODELAY)");
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

// The same limit applies to receive and send. In blocking mode, the resulting EAGAIN is reported
// as a timeout by zolvaNetRead and zolvaNetWrite.
int zolvaNetSetTimeout(zolvaContext *c, const struct timeval tv) {
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "setsockopt(SO_RCVTIMEO)");
        return ZOLVA_ERR;
    }
    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "setsockopt(SO_SNDTIMEO)");
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

// Resolves addr and tries each address in turn until one connects. In blocking mode it waits
// within connect_timeout and sets ZOLVA_CONNECTED. In non-blocking mode a connect in progress
// returns ZOLVA_OK without that flag.
int zolvaNetConnectTcp(zolvaContext *c, const char *addr, int port, const char *source_addr) {
    const bool blocking = c->flags & ZOLVA_BLOCK;
    const bool reuseaddr = c->flags & ZOLVA_REUSEADDR;

    c->connection_type = ZOLVA_CONN_TCP;
    c->tcp.port = port;
    if (!rememberString(c, &c->tcp.host, addr) || !rememberString(c, &c->tcp.source_addr, source_addr))
        return ZOLVA_ERR;
    // From here on, the copies held in the context are used instead of the caller's strings.
    addr = c->tcp.host;
    source_addr = c->tcp.source_addr;

    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // The IPv6 lookup runs only when the IPv4 lookup fails. Its error is the one that gets
    // reported.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *servinfo;
    /* IPv4 first: a name with both kinds of address connects over IPv4. */
    int rv = getaddrinfo(addr, portstr, &hints, &servinfo);
    if (rv != 0) {
        hints.ai_family = AF_INET6;
        rv = getaddrinfo(addr, portstr, &hints, &servinfo);
        if (rv != 0) {
            zolvaSetError(c, ZOLVA_ERR_OTHER, gai_strerror(rv));
            return ZOLVA_ERR;
        }
    }

    int result = ZOLVA_ERR;
    int attempts = 0;
    struct addrinfo *p;
    for (p = servinfo; p; p = p->ai_next) {
    retry:
        c->fd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (c->fd == -1) continue;
        // setBlocking has already closed the socket on failure, so this jumps past fail.
        if (setBlocking(c, false) != ZOLVA_OK) goto done;
        // The source address is resolved with the same hints, so its family matches the socket.
        if (source_addr && bindSource(c, source_addr, &hints) != ZOLVA_OK) goto fail;
        if (!rememberPeer(c, p->ai_addr, p->ai_addrlen)) goto fail;

        if (connect(c->fd, p->ai_addr, p->ai_addrlen) == -1) {
            // An unreachable host moves on to the next resolved address.
            if (errno == EHOSTUNREACH) {
                zolvaNetClose(c);
                continue;
            } else if (errno == EINPROGRESS) {
                // ZOLVA_CONNECTED stays unset here; completion is checked later through
                // zolvaNetCheckConnectDone.
                if (!blocking) {
                    /* Finishes later; the owner watches the socket. */
                    result = ZOLVA_OK;
                    goto done;
                }
                if (waitConnected(c) != ZOLVA_OK) goto done;
            } else if (errno == EADDRNOTAVAIL && reuseaddr) {
                // attempts is not reset for each address, so at most 10 EADDRNOTAVAIL failures are
                // allowed in the whole call. goto retry makes a new socket for the same address.
                if (++attempts >= CONNECT_RETRIES) {
                    zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
                    goto fail;
                }
                zolvaNetClose(c);
                goto retry;
            } else {
                zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
                goto fail;
            }
        }
        if (zolvaNetSetTcpNoDelay(c) != ZOLVA_OK) goto fail;
        // The socket stays non-blocking until the connect succeeds, then is switched back for
        // blocking use.
        if (blocking && setBlocking(c, true) != ZOLVA_OK) goto done;
        c->flags |= ZOLVA_CONNECTED;
        result = ZOLVA_OK;
        goto done;
    }
    {
        // This is reached when the address list runs out. The message takes the errno of the last
        // attempt.
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't create socket: %s", strerror(errno));
        zolvaSetError(c, ZOLVA_ERR_OTHER, buf);
        goto done;
    }
fail:
    zolvaNetClose(c);
done:
    // servinfo is released on every path that reaches this point after a successful lookup.
    freeaddrinfo(servinfo);
    return result;
}

int zolvaNetConnectUnix(zolvaContext *c, const char *path) {
    const bool blocking = c->flags & ZOLVA_BLOCK;
    c->connection_type = ZOLVA_CONN_UNIX;
    if (!rememberString(c, &c->unix_sock.path, path)) return ZOLVA_ERR;
    path = c->unix_sock.path;

    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    // The path and its terminator must fit in sun_path.
    if (strlen(path) >= sizeof(sa.sun_path)) {
        zolvaSetError(c, ZOLVA_ERR_OTHER, "Unix socket path too long");
        return ZOLVA_ERR;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path) + 1);
    // The address is stored before the socket exists, so a connect still in progress can be
    // checked later.
    if (!rememberPeer(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) return ZOLVA_ERR;

    c->fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (c->fd == -1) {
        char buf[128];
        snprintf(buf, sizeof(buf), "Can't create socket: %s", strerror(errno));
        zolvaSetError(c, ZOLVA_ERR_OTHER, buf);
        return ZOLVA_ERR;
    }
    if (setBlocking(c, false) != ZOLVA_OK) return ZOLVA_ERR;
    if (connect(c->fd, c->saddr, static_cast<socklen_t>(c->addrlen)) == -1) {
        if (errno == EINPROGRESS) {
            if (!blocking) return ZOLVA_OK;
            if (waitConnected(c) != ZOLVA_OK) return ZOLVA_ERR;
        } else {
            zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
            zolvaNetClose(c);
            return ZOLVA_ERR;
        }
    }
    if (blocking && setBlocking(c, true) != ZOLVA_OK) return ZOLVA_ERR;
    c->flags |= ZOLVA_CONNECTED;
    return ZOLVA_OK;
}

int zolvaNetCheckConnectDone(zolvaContext *c, int *completed) {
    *completed = 0;
    // Calling connect again on the stored address reports progress. Success, or EISCONN, means the
    // connection is complete.
    if (connect(c->fd, c->saddr, static_cast<socklen_t>(c->addrlen)) == 0) {
        *completed = 1;
        return ZOLVA_OK;
    }
    int error = errno;
    switch (error) {
    case EISCONN: *completed = 1; return ZOLVA_OK;
    case EALREADY:
    case EINPROGRESS:
    case EWOULDBLOCK:
        /* Still in progress, unless the socket already holds the failure. */
        return checkSocketError(c);
    default: {
        /* The failed connect may have consumed the socket error: fall back
         * to its own errno. */
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == -1) {
            zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, "getsockopt(SO_ERROR)");
            return ZOLVA_ERR;
        }
        // The socket's own error is preferred; if it is empty, the errno from connect is used.
        errno = soerr ? soerr : error;
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
        return ZOLVA_ERR;
    }
    }
}

// Returns the number of bytes read, 0 when the call should be repeated later, or -1 with the
// context error set.
ssize_t zolvaNetRead(zolvaContext *c, char *buf, size_t bufcap) {
    ssize_t nread = recv(c->fd, buf, bufcap, 0);
    if (nread == -1) {
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && !(c->flags & ZOLVA_BLOCK)))
            return 0; /* try again later */
        // ETIMEDOUT is counted as a timeout as well.
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) && (c->flags & ZOLVA_BLOCK)) {
            /* Only a receive time limit makes a blocking socket say this. */
            zolvaSetError(c, ZOLVA_ERR_TIMEOUT, "Timeout");
            return -1;
        }
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
        return -1;
    }
    // A zero-byte read means the peer closed the connection, so it is reported as EOF and not as
    // "try again".
    if (nread == 0) {
        zolvaSetError(c, ZOLVA_ERR_EOF, "Server closed the connection");
        return -1;
    }
    return nread;
}

ssize_t zolvaNetWrite(zolvaContext *c) {
    /* MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE. */
    ssize_t nwritten = send(c->fd, c->obuf, sdslen(c->obuf), MSG_NOSIGNAL);
    if (nwritten == -1) {
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && !(c->flags & ZOLVA_BLOCK)))
            return 0;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && (c->flags & ZOLVA_BLOCK)) {
            zolvaSetError(c, ZOLVA_ERR_TIMEOUT, "Timeout");
            return -1;
        }
        zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
        return -1;
    }
    return nwritten;
}
