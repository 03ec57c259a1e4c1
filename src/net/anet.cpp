/*
 * Wraps POSIX socket calls into helpers that create listening TCP and Unix sockets, accept
 * connections, connect out, set socket options and turn socket addresses into text. Each function
 * that can fail returns ANET_ERR, writes the reason through anetSetError into an optional buffer,
 * and keeps the errno of the failing call, using closeKeepErrno and saving errno around
 * freeaddrinfo. Servers resolve with getaddrinfo and then go socket, options, bind, listen.
 * Connects resolve, then walk the results with socket, options, an optional source bind and
 * connect. A descriptor that fails a step is closed before returning.
 */
#include "net/anet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// err must hold ANET_ERR_LEN bytes; vsnprintf cuts longer messages short and still terminates
// them. A null err only drops the text, so every error path still returns its code.
__attribute__((format(printf, 2, 3))) void anetSetError(char *err, const char *fmt, ...) {
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, ANET_ERR_LEN, fmt, ap);
    va_end(ap);
}

/* Closes fd without losing the errno of the failure that made us close it. */
void closeKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

/* Reports a resolver failure and leaves a meaningful errno behind it, so that
 * callers deciding by errno do not act on a stale value. */
void anetSetResolveError(char *err, int rv) {
    // errno is saved first because gai_strerror and the formatting may overwrite it. EAI_SYSTEM
    // means the resolver's reason is already in errno, so the saved value is put back; other
    // resolver codes carry no errno and are mapped to EAFNOSUPPORT or EINVAL.
    int saved = errno;
    anetSetError(err, "%s", gai_strerror(rv));
    if (rv == EAI_SYSTEM)
        errno = saved;
    else if (rv == EAI_FAMILY || rv == EAI_ADDRFAMILY)
        errno = EAFNOSUPPORT;
    else
        errno = EINVAL;
}

int anetSetBlock(char *err, int fd, int non_block) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        anetSetError(err, "fcntl(F_GETFL): %s", strerror(errno));
        return ANET_ERR;
    }
    // The wanted flag word is compared with the current one so the F_SETFL call is skipped when
    // O_NONBLOCK already matches, e.g. asking for non-blocking on a socket that already is costs
    // only the F_GETFL call.
    int wanted = non_block ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) return ANET_OK;
    if (fcntl(fd, F_SETFL, wanted) == -1) {
        anetSetError(err, "fcntl(F_SETFL,O_NONBLOCK): %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetSetReuseAddr(char *err, int fd) {
    int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt SO_REUSEADDR: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetSetTcpNoDelay(char *err, int fd, int val) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_NODELAY: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetSetTimeout(char *err, int fd, int optname, const char *optlabel, long long ms) {
    // Negative times are clamped to zero, which for SO_SNDTIMEO and SO_RCVTIMEO means the call
    // never times out. Example: ms 2500 gives tv_sec 2 and tv_usec 500000.
    if (ms < 0) ms = 0;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, optname, &tv, sizeof(tv)) == -1) {
        anetSetError(err, "setsockopt %s: %s", optlabel, strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// s is closed here on either failure, so callers must not close it again after ANET_ERR; on
// success it stays open and listening.
int anetListen(char *err, int s, const struct sockaddr *sa, socklen_t len, int backlog) {
    if (bind(s, sa, len) == -1) {
        anetSetError(err, "bind: %s", strerror(errno));
        closeKeepErrno(s);
        return ANET_ERR;
    }
    if (listen(s, backlog) == -1) {
        anetSetError(err, "listen: %s", strerror(errno));
        closeKeepErrno(s);
        return ANET_ERR;
    }
    return ANET_OK;
}

// getaddrinfo takes the service as text, so port is printed as a decimal string; 16 bytes fit any
// int. "*" and, for IPv6, "::*" become null so AI_PASSIVE yields the wildcard address.
int anetTcpGenericServer(char *err, int port, const char *bindaddr, int af, int backlog) {
    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", port);
    if (bindaddr && (!strcmp(bindaddr, "*") || (af == AF_INET6 && !strcmp(bindaddr, "::*")))) bindaddr = nullptr;

    struct addrinfo hints = {};
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo *servinfo;
    int rv = getaddrinfo(bindaddr, portstr, &hints, &servinfo);
    if (rv != 0) {
        anetSetResolveError(err, rv);
        return ANET_ERR;
    }

    int s = -1;
    struct addrinfo *p;
    // Only the first result for which socket() succeeds is used: after that every path breaks,
    // whether the options, bind and listen worked or not. Later results are tried only when
    // socket() itself fails.
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == -1) continue;
        /* IPv6 listeners never take IPv4 connections: those get their own. */
        if (af == AF_INET6) {
            int yes = 1;
            if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) == -1) {
                anetSetError(err, "setsockopt: %s", strerror(errno));
                closeKeepErrno(s);
                s = ANET_ERR;
                break;
            }
        }
        if (anetSetReuseAddr(err, s) == ANET_ERR) {
            closeKeepErrno(s);
            s = ANET_ERR;
            break;
        }
        // On failure anetListen has already closed s and set the error text, so only the result is
        // mapped here.
        if (anetListen(err, s, p->ai_addr, p->ai_addrlen, backlog) == ANET_ERR) s = ANET_ERR;
        break;
    }
    // p is null only when socket() failed for every result, and errno is then that of the last
    // socket() call.
    if (p == nullptr) {
        anetSetError(err, "unable to bind socket, errno: %d", errno);
        s = ANET_ERR;
    }
    // The errno of the failure is kept across freeaddrinfo so callers deciding by errno see it.
    int saved = errno;
    freeaddrinfo(servinfo);
    errno = saved;
    return s;
}

// Only EINTR is retried; EAGAIN from a non-blocking listener and every other error are reported.
// On success sa and len receive the peer address.
int anetGenericAccept(char *err, int s, struct sockaddr *sa, socklen_t *len) {
    int fd;
    do {
        fd = accept(s, sa, len);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        anetSetError(err, "accept: %s", strerror(errno));
        return ANET_ERR;
    }
    return fd;
}

/* Binds s to the first address of source_addr that takes it. */
int anetBindSource(char *err, int s, const char *source_addr) {
    // source_addr is resolved without a service, so the bind uses port 0 and the system picks the
    // local port. With AF_UNSPEC a name with both families is tried in resolver order; a result
    // whose family differs from the socket fails bind and the next one is tried.
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *bservinfo;
    int rv = getaddrinfo(source_addr, nullptr, &hints, &bservinfo);
    if (rv != 0) {
        anetSetResolveError(err, rv);
        return ANET_ERR;
    }
    int bound = 0;
    for (struct addrinfo *b = bservinfo; b != nullptr; b = b->ai_next) {
        if (bind(s, b->ai_addr, b->ai_addrlen) != -1) {
            bound = 1;
            break;
        }
    }
    int saved = errno;
    freeaddrinfo(bservinfo);
    errno = saved;
    // When nothing was bound, errno is that of the last failed bind, kept across freeaddrinfo.
    if (!bound) {
        anetSetError(err, "bind: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

}  // namespace

int anetNonBlock(char *err, int fd) { return anetSetBlock(err, fd, 1); }

int anetBlock(char *err, int fd) { return anetSetBlock(err, fd, 0); }

// Takes no error buffer and returns -1 with errno on failure. If FD_CLOEXEC is already set it
// returns the current flag word without a second call; otherwise it returns the F_SETFD result, 0
// on success. Both calls retry on EINTR.
int anetCloexec(int fd) {
    int r, flags;
    do {
        r = fcntl(fd, F_GETFD);
    } while (r == -1 && errno == EINTR);
    if (r == -1 || (r & FD_CLOEXEC)) return r;
    flags = r | FD_CLOEXEC;
    do {
        r = fcntl(fd, F_SETFD, flags);
    } while (r == -1 && errno == EINTR);
    return r;
}

// interval <= 0 only turns keep-alive on and leaves the system's timing. Example: interval 300
// gives 300 s idle, probes every 100 s and 3 probes, so a silent peer is dropped after about 600
// s.
int anetKeepAlive(char *err, int fd, int interval) {
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt SO_KEEPALIVE: %s", strerror(errno));
        return ANET_ERR;
    }
    if (interval <= 0) return ANET_OK;

    /* First probe after interval seconds of silence, then three probes spread
     * over one more interval: a dead peer is noticed within two intervals. */
    val = interval;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_KEEPIDLE: %s", strerror(errno));
        return ANET_ERR;
    }
    // For an interval of 1 or 2 the division gives 0, so the probe spacing is raised to one
    // second.
    val = interval / 3;
    if (val == 0) val = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_KEEPINTVL: %s", strerror(errno));
        return ANET_ERR;
    }
    val = 3;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_KEEPCNT: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetEnableTcpNoDelay(char *err, int fd) { return anetSetTcpNoDelay(err, fd, 1); }

int anetDisableTcpNoDelay(char *err, int fd) { return anetSetTcpNoDelay(err, fd, 0); }

int anetSendTimeout(char *err, int fd, long long ms) { return anetSetTimeout(err, fd, SO_SNDTIMEO, "SO_SNDTIMEO", ms); }

int anetRecvTimeout(char *err, int fd, long long ms) { return anetSetTimeout(err, fd, SO_RCVTIMEO, "SO_RCVTIMEO", ms); }

// Only the first getaddrinfo result is used, so for a name with both families the text is of
// whichever family the resolver lists first. ANET_IP_ONLY sets AI_NUMERICHOST, making host names
// fail instead of being looked up. ipbuf needs INET6_ADDRSTRLEN bytes for any IPv6 text, otherwise
// inet_ntop fails with ENOSPC.
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (flags & ANET_IP_ONLY) hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *info;
    int rv = getaddrinfo(host, nullptr, &hints, &info);
    if (rv != 0) {
        anetSetResolveError(err, rv);
        return ANET_ERR;
    }
    const void *src;
    // With AF_UNSPEC the resolver returns IPv4 or IPv6 results, so every family other than AF_INET
    // is read as IPv6.
    if (info->ai_family == AF_INET)
        src = &reinterpret_cast<struct sockaddr_in *>(info->ai_addr)->sin_addr;
    else
        src = &reinterpret_cast<struct sockaddr_in6 *>(info->ai_addr)->sin6_addr;
    int ret = ANET_OK;
    if (inet_ntop(info->ai_family, src, ipbuf, ipbuf_len) == nullptr) {
        anetSetError(err, "inet_ntop: %s", strerror(errno));
        ret = ANET_ERR;
    }
    freeaddrinfo(info);
    return ret;
}

int anetTcpServer(char *err, int port, const char *bindaddr, int backlog) {
    return anetTcpGenericServer(err, port, bindaddr, AF_INET, backlog);
}

int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog) {
    return anetTcpGenericServer(err, port, bindaddr, AF_INET6, backlog);
}

/* A Unix stream socket with address reuse, and its address for `path`. A
 * path longer than the address holds is refused: cut short, it would name
 * another file. */
static int anetUnixSocket(char *err, const char *path, struct sockaddr_un *sa) {
    // The check uses >= because the terminating NUL must fit too, so a path of exactly
    // sizeof(sun_path) characters is refused.
    if (strlen(path) >= sizeof(sa->sun_path)) {
        errno = ENAMETOOLONG;
        anetSetError(err, "unix socket path too long");
        return ANET_ERR;
    }
    int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR) {
        closeKeepErrno(s);
        return ANET_ERR;
    }
    *sa = {};
    // The address was zeroed just before, so strncpy copying at most size-1 bytes always leaves a
    // NUL after the path.
    sa->sun_family = AF_LOCAL;
    strncpy(sa->sun_path, path, sizeof(sa->sun_path) - 1);
    return s;
}

// On an anetListen failure s is already closed. chmod comes after listen because bind creates the
// socket file; perm 0 skips it.
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog) {
    struct sockaddr_un sa;
    int s = anetUnixSocket(err, path, &sa);
    if (s == ANET_ERR) return ANET_ERR;
    if (anetListen(err, s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa), backlog) == ANET_ERR) return ANET_ERR;
    if (perm) chmod(sa.sun_path, perm);
    return s;
}

// sockaddr_storage fits both families; the family then selects how address and port are read, with
// the port converted from network byte order. ip gets text only when non-null; other families give
// "" and port 0.
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port) {
    struct sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int fd = anetGenericAccept(err, serversock, reinterpret_cast<struct sockaddr *>(&sa), &salen);
    if (fd == ANET_ERR) return ANET_ERR;
    if (sa.ss_family == AF_INET) {
        auto *s = reinterpret_cast<struct sockaddr_in *>(&sa);
        if (ip) inet_ntop(AF_INET, &s->sin_addr, ip, ip_len);
        if (port) *port = ntohs(s->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<struct sockaddr_in6 *>(&sa);
        if (ip) inet_ntop(AF_INET6, &s->sin6_addr, ip, ip_len);
        if (port) *port = ntohs(s->sin6_port);
    } else {
        if (ip && ip_len) ip[0] = '\0';
        if (port) *port = 0;
    }
    return fd;
}

// The peer address is read into a local and discarded; only the new descriptor is returned.
int anetUnixAccept(char *err, int serversock) {
    struct sockaddr_un sa;
    socklen_t salen = sizeof(sa);
    return anetGenericAccept(err, serversock, reinterpret_cast<struct sockaddr *>(&sa), &salen);
}

// Flags for the generic connect helpers, combined by OR.
#define ANET_CONNECT_NONE 0
#define ANET_CONNECT_NONBLOCK 1
#define ANET_CONNECT_BE_BINDING 2 /* on a failed source bind, retry without it */

// A setup failure (reuse option, non-blocking, source bind) stops the walk with its own error
// text, while a failed socket or connect moves on to the next result. A non-blocking connect
// returning EINPROGRESS counts as success; the caller must then wait for writability to learn the
// outcome.
static int anetTcpGenericConnect(char *err, const char *addr, int port, const char *source_addr, int flags) {
    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *servinfo;
    int rv = getaddrinfo(addr, portstr, &hints, &servinfo);
    if (rv != 0) {
        anetSetResolveError(err, rv);
        return ANET_ERR;
    }

    int s = ANET_ERR;
    int done = 0;  // a setup step failed and already set the error text
    for (struct addrinfo *p = servinfo; p != nullptr; p = p->ai_next) {
        /* A result whose socket cannot be created or connected is no reason to
         * give up on the others; a broken setup step is. */
        if ((s = socket(p->ai_family, p->ai_socktype, p->ai_protocol)) == -1) continue;
        if (anetSetReuseAddr(err, s) == ANET_ERR ||
            ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) != ANET_OK) ||
            (source_addr && anetBindSource(err, s, source_addr) == ANET_ERR)) {
            closeKeepErrno(s);
            s = ANET_ERR;
            done = 1;
            break;
        }
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // EINPROGRESS is success only in non-blocking mode; any other connect failure closes
            // this socket and tries the next result.
            if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) break;
            closeKeepErrno(s);
            s = ANET_ERR;
            continue;
        }
        break;
    }
    // done is 0 here only when every result failed at socket or connect; errno is then from the
    // last attempt, kept by closeKeepErrno.
    if (s == ANET_ERR && !done) anetSetError(err, "creating socket: %s", strerror(errno));
    int saved = errno;
    freeaddrinfo(servinfo);
    errno = saved;

    // The retry passes a null source_addr, so it recurses at most once. It follows any failure,
    // including a failed connect unrelated to the source bind.
    if (s == ANET_ERR && source_addr && (flags & ANET_CONNECT_BE_BINDING))
        return anetTcpGenericConnect(err, addr, port, nullptr, flags);
    return s;
}

int anetTcpConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, nullptr, ANET_CONNECT_NONE);
}

int anetTcpNonBlockConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, nullptr, ANET_CONNECT_NONBLOCK);
}

int anetTcpNonBlockBindConnect(char *err, const char *addr, int port, const char *source_addr) {
    return anetTcpGenericConnect(err, addr, port, source_addr, ANET_CONNECT_NONBLOCK);
}

int anetTcpNonBlockBestEffortBindConnect(char *err, const char *addr, int port, const char *source_addr) {
    return anetTcpGenericConnect(err, addr, port, source_addr, ANET_CONNECT_NONBLOCK | ANET_CONNECT_BE_BINDING);
}

// path is turned into an address by anetUnixSocket, which refuses over-long paths. In non-blocking
// mode EINPROGRESS returns the live descriptor; every other failure closes it.
static int anetUnixGenericConnect(char *err, const char *path, int flags) {
    struct sockaddr_un sa;
    int s = anetUnixSocket(err, path, &sa);
    if (s == ANET_ERR) return ANET_ERR;
    if ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) != ANET_OK) {
        closeKeepErrno(s);
        return ANET_ERR;
    }
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == -1) {
        if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) return s;
        anetSetError(err, "connect: %s", strerror(errno));
        closeKeepErrno(s);
        return ANET_ERR;
    }
    return s;
}

int anetUnixConnect(char *err, const char *path) { return anetUnixGenericConnect(err, path, ANET_CONNECT_NONE); }

int anetUnixNonBlockConnect(char *err, const char *path) {
    return anetUnixGenericConnect(err, path, ANET_CONNECT_NONBLOCK);
}

// Any fd_to_str_type other than FD_TO_PEER_NAME describes the local side. Every failure, including
// an unknown family, goes to the error label, which fills ip and port.
int anetFdToString(int fd, char *ip, size_t ip_len, int *port, int fd_to_str_type) {
    struct sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int rc = fd_to_str_type == FD_TO_PEER_NAME ? getpeername(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen)
                                               : getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen);
    if (rc == -1) goto error;

    if (sa.ss_family == AF_INET) {
        auto *s = reinterpret_cast<struct sockaddr_in *>(&sa);
        if (ip && inet_ntop(AF_INET, &s->sin_addr, ip, ip_len) == nullptr) goto error;
        if (port) *port = ntohs(s->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<struct sockaddr_in6 *>(&sa);
        if (ip && inet_ntop(AF_INET6, &s->sin6_addr, ip, ip_len) == nullptr) goto error;
        if (port) *port = ntohs(s->sin6_port);
    } else if (sa.ss_family == AF_UNIX) {
        if (ip) {
            int res = snprintf(ip, ip_len, "/unixsocket");
            // snprintf returns the full length, so res >= ip_len means "/unixsocket" (11
            // characters) was cut short; ip_len must be at least 12.
            if (res < 0 || static_cast<size_t>(res) >= ip_len) goto error;
        }
        if (port) *port = 0;
    } else {
        goto error;
    }
    return 0;

error:
    // The "?" marker needs two bytes; with ip_len 1 only "" fits, and with 0 ip is left untouched.
    if (ip) {
        if (ip_len >= 2) {
            ip[0] = '?';
            ip[1] = '\0';
        } else if (ip_len == 1) {
            ip[0] = '\0';
        }
    }
    if (port) *port = 0;
    return -1;
}

int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port) {
    return snprintf(buf, buf_len, strchr(ip, ':') ? "[%s]:%d" : "%s:%d", ip, port);
}

int anetFormatFdAddr(int fd, char *buf, size_t buf_len, int fd_to_str_type) {
    char ip[INET6_ADDRSTRLEN];
    int port;
    // The result is ignored because on failure ip and port hold "?" and 0, giving "?:0";
    // INET6_ADDRSTRLEN bytes fit IPv6 text and "/unixsocket".
    anetFdToString(fd, ip, sizeof(ip), &port, fd_to_str_type);
    return anetFormatAddr(buf, buf_len, ip, port);
}
