/*
 * Reads the notification address from NOTIFY_SOCKET once, keeps it in file-scope state, and then
 * sends each state string to it as one datagram over a new Unix socket per message.
 * superviseNotifyInit must run before any send: until it records a nonzero address length,
 * superviseNotify returns 0 without opening a socket. It also returns 0 unless the server is
 * configured as supervised by systemd. The status, ready and stopping helpers only build the
 * message text and pass it on.
 */
#include "core/supervise.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/server.h"

namespace {

sockaddr_un notifyAddr;
socklen_t notifyAddrLen = 0; /* 0: not supervised through NOTIFY_SOCKET */

} // namespace

int superviseNotifyInit(void) {
    notifyAddrLen = 0;
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || !path[0]) return 0;
    size_t len = strlen(path);
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof(notifyAddr.sun_path)) {
        serverLog(LL_WARNING, "NOTIFY_SOCKET is not a usable socket address, not notifying systemd");
        return 0;
    }
    memset(&notifyAddr, 0, sizeof(notifyAddr));
    notifyAddr.sun_family = AF_UNIX;
    memcpy(notifyAddr.sun_path, path, len);
    /* An abstract address: a leading NUL and exactly the name's bytes. */
    if (path[0] == '@') notifyAddr.sun_path[0] = '\0';
    // The length covers the family field plus the name bytes, and a path also counts its
    // terminating NUL while an abstract name does not: "/run/n" gives the offset plus 6 plus 1,
    // and "@n" gives the offset plus 2, with the leading NUL standing for the '@'.
    notifyAddrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '@' ? 0 : 1));
    return 1;
}

int superviseNotify(const char *state) {
    if (!notifyAddrLen || server.supervised != SUPERVISED_SYSTEMD) return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return 0;
    ssize_t n;
    do {
        n = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&notifyAddr), notifyAddrLen);
    } while (n == -1 && errno == EINTR);
    // errno is saved before close(), which may overwrite it, so the log line reports the sendto
    // failure.
    int saved = errno;
    close(fd);
    if (n == -1) {
        serverLog(LL_VERBOSE, "Could not notify systemd: %s", strerror(saved));
        return 0;
    }
    return 1;
}

int superviseNotifyStatus(const char *fmt, ...) {
    char buf[512];
    int prefix = snprintf(buf, sizeof(buf), "STATUS=");
    va_list ap;
    va_start(ap, fmt);
    // Text too long for the 512-byte buffer is cut short rather than failing, and the datagram
    // still starts with STATUS=.
    vsnprintf(buf + prefix, sizeof(buf) - static_cast<size_t>(prefix), fmt, ap);
    va_end(ap);
    return superviseNotify(buf);
}

void superviseNotifyReady(void) { superviseNotify("STATUS=Ready to accept connections\nREADY=1"); }

void superviseNotifyStopping(void) { superviseNotify("STATUS=Saving and stopping\nSTOPPING=1"); }
