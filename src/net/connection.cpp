/*
 * Implements socket-backed connections: CT_Socket is the table of functions the connection layer
 * dispatches through for them. A connection is a heap object from connCreateSocket or
 * connCreateAcceptedSocket holding the descriptor, state, last_errno, handlers and flags. Event
 * interest goes to one file-wide event loop, set by connSetEventLoop; that loop calls
 * connSocketEventHandler, which finishes pending connects and runs the read and write handlers in
 * barrier order. The loop must be set before a non-blocking connect or a handler is installed, or
 * those fail with EINVAL. Closing is deferred while a handler still holds a reference.
 */
#include "net/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "net/anet.h"
#include "net/connhelpers.h"
#include "net/syncio.h"

namespace {

// Shared by every connection in this file; null until connSetEventLoop is called.
aeEventLoop *connEventLoop = nullptr;

void connSocketEventHandler(aeEventLoop *el, int fd, void *clientData, int mask);

/* Events are only registered while a loop is set; blocking users live
 * without one. */
int connAddEvent(connection *conn, int mask) {
    if (!connEventLoop) {
        errno = EINVAL;
        return AE_ERR;
    }
    // Registers conn->type->ae_handler with conn as client data, so for CT_Socket connections the
    // loop calls connSocketEventHandler.
    return aeCreateFileEvent(connEventLoop, conn->fd, mask, conn->type->ae_handler, conn);
}

void connDelEvent(connection *conn, int mask) {
    // Skipping when fd is -1 lets handler removal and close run on a connection that never got a
    // descriptor.
    if (connEventLoop && conn->fd != -1) aeDeleteFileEvent(connEventLoop, conn->fd, mask);
}

int connSocketConnect(connection *conn, const char *addr, int port, const char *src_addr,
                      ConnectionCallbackFunc connect_handler) {
    // The connect is always non-blocking with best-effort source binding: if binding to src_addr
    // fails, the connect is retried unbound. Success only means the attempt started; its outcome
    // reaches connect_handler through connSocketEventHandler.
    int fd = anetTcpNonBlockBestEffortBindConnect(nullptr, addr, port, src_addr);
    if (fd == -1) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = errno;
        return C_ERR;
    }
    conn->fd = fd;
    conn->state = CONN_STATE_CONNECTING;
    conn->conn_handler = connect_handler;
    /* Without the writable interest the completion would never be noticed. */
    if (connAddEvent(conn, AE_WRITABLE) == AE_ERR) {
        conn->last_errno = errno;
        // Rolling back fd, state and handler leaves the connection as before the connect, except
        // for last_errno.
        close(fd);
        conn->fd = -1;
        conn->state = CONN_STATE_ERROR;
        conn->conn_handler = nullptr;
        return C_ERR;
    }
    return C_OK;
}

int connSocketBlockingConnect(connection *conn, const char *addr, int port, long long timeout) {
    int fd = anetTcpNonBlockConnect(nullptr, addr, port);
    if (fd == -1) {
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = errno;
        return C_ERR;
    }
    // 0 is treated as timeout, a negative result as failure with errno, any positive result as
    // writable. On success the descriptor stays non-blocking and no event is registered.
    int rc = aeWait(fd, AE_WRITABLE, timeout);
    int err = 0;
    if (rc == 0) {
        err = ETIMEDOUT;
    } else if (rc < 0) {
        err = errno;
    } else {
        /* Writable also means "failed": a refused connect must not pass. */
        socklen_t errlen = sizeof(err);
        // A failed getsockopt reports its own errno as the connect error.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) err = errno;
    }
    if (err) {
        close(fd);
        conn->state = CONN_STATE_ERROR;
        conn->last_errno = err;
        return C_ERR;
    }
    conn->fd = fd;
    conn->state = CONN_STATE_CONNECTED;
    return C_OK;
}

/* Would-block (and an interrupted call) only mean "try again later". */
bool connRetryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

ssize_t connSocketWrite(connection *conn, const void *data, size_t data_len) {
    ssize_t ret = write(conn->fd, data, data_len);
    // Retryable errors leave the state alone; others record errno and move only a CONNECTED
    // connection to ERROR, so CONNECTING or CLOSED is kept.
    if (ret < 0 && !connRetryable(errno)) {
        conn->last_errno = errno;
        if (conn->state == CONN_STATE_CONNECTED) conn->state = CONN_STATE_ERROR;
    }
    return ret;
}

ssize_t connSocketRead(connection *conn, void *buf, size_t buf_len) {
    ssize_t ret = read(conn->fd, buf, buf_len);
    if (ret == 0) {
        // A zero return for a non-empty buffer is end of stream; a zero-length read also returns 0
        // and must not mark the connection closed.
        if (buf_len) conn->state = CONN_STATE_CLOSED;
    } else if (ret < 0 && !connRetryable(errno)) {
        conn->last_errno = errno;
        if (conn->state == CONN_STATE_CONNECTED) conn->state = CONN_STATE_ERROR;
    }
    return ret;
}

void connSocketClose(connection *conn) {
    if (conn->fd != -1) {
        // Events are removed before close so the loop keeps no registration for a descriptor
        // number the system may hand out again.
        connDelEvent(conn, AE_READABLE | AE_WRITABLE);
        close(conn->fd);
        conn->fd = -1;
    }
    /* A handler still runs on this connection: callHandler frees it when the
     * outermost one returns. */
    if (connHasRefs(conn)) {
        conn->flags |= CONN_FLAG_CLOSE_SCHEDULED;
        return;
    }
    zfree(conn);
}

int connSocketAccept(connection *conn, ConnectionCallbackFunc accept_handler) {
    // Only a connection still in ACCEPTING is accepted, so a second call returns C_ERR. The state
    // turns CONNECTED before the handler runs so it can read and write at once.
    if (conn->state != CONN_STATE_ACCEPTING) return C_ERR;
    conn->state = CONN_STATE_CONNECTED;
    /* The extra reference keeps the object alive even if the handler closes
     * it: the caller still needs it to find and free the owner. */
    int ret = C_OK;
    connIncrRefs(conn);
    if (!callHandler(conn, accept_handler)) ret = C_ERR;
    connDecrRefs(conn);
    return ret;
}

int connSocketSetWriteHandler(connection *conn, ConnectionCallbackFunc func, int barrier) {
    // Returns before the barrier is applied when func is unchanged, so changing only the barrier
    // has no effect. Installing a handler needs a descriptor; clearing one drops the writable
    // interest and cannot fail.
    if (func == conn->write_handler) return C_OK;
    if (func && conn->fd == -1) return C_ERR;
    conn->write_handler = func;
    if (barrier)
        conn->flags |= CONN_FLAG_WRITE_BARRIER;
    else
        conn->flags &= ~CONN_FLAG_WRITE_BARRIER;
    if (!func)
        connDelEvent(conn, AE_WRITABLE);
    else if (connAddEvent(conn, AE_WRITABLE) == AE_ERR)
        return C_ERR;
    return C_OK;
}

int connSocketSetReadHandler(connection *conn, ConnectionCallbackFunc func) {
    // Same rules as the write handler without a barrier: a repeated func is a no-op and null
    // removes the readable interest.
    if (func == conn->read_handler) return C_OK;
    if (func && conn->fd == -1) return C_ERR;
    conn->read_handler = func;
    if (!func)
        connDelEvent(conn, AE_READABLE);
    else if (connAddEvent(conn, AE_READABLE) == AE_ERR)
        return C_ERR;
    return C_OK;
}

// last_errno is set only on failure paths and starts at 0 from zcalloc, so before any failure this
// returns strerror(0).
const char *connSocketGetLastError(connection *conn) { return strerror(conn->last_errno); }

void connSocketEventHandler(aeEventLoop *el, int fd, void *clientData, int mask) {
    (void)fd;
    auto *conn = static_cast<connection *>(clientData);

    // The first writable event of a pending connect completes it, with SO_ERROR telling success
    // from failure. Without a write handler the writable interest is dropped so the connected
    // socket does not keep firing writable events.
    if (conn->state == CONN_STATE_CONNECTING && (mask & AE_WRITABLE) && conn->conn_handler) {
        int conn_error = connGetSocketError(conn);
        if (conn_error) {
            conn->last_errno = conn_error;
            conn->state = CONN_STATE_ERROR;
        } else {
            conn->state = CONN_STATE_CONNECTED;
        }
        if (!conn->write_handler) aeDeleteFileEvent(el, conn->fd, AE_WRITABLE);
        // A false callHandler result stops here without touching conn again; otherwise
        // conn_handler is cleared so it runs once.
        if (!callHandler(conn, conn->conn_handler)) return;
        conn->conn_handler = nullptr;
    }

    /* Normally the read handler runs first, so that a reply to what was just
     * read goes out in the same iteration. With the barrier the write handler
     * runs first (e.g. to persist state before anything new is answered). */
    int invert = conn->flags & CONN_FLAG_WRITE_BARRIER;
    // Both decisions come from the mask and the handlers as they were before any handler in this
    // call ran.
    int call_write = (mask & AE_WRITABLE) && conn->write_handler;
    int call_read = (mask & AE_READABLE) && conn->read_handler;

    if (!invert && call_read) {
        if (!callHandler(conn, conn->read_handler)) return;
    }
    if (call_write) {
        if (!callHandler(conn, conn->write_handler)) return;
    }
    if (invert && call_read) {
        if (!callHandler(conn, conn->read_handler)) return;
    }
}

ssize_t connSocketSyncWrite(connection *conn, const char *ptr, ssize_t size, long long timeout) {
    // The sync helpers work on the raw descriptor with a timeout and leave state and last_errno
    // untouched.
    return syncWrite(conn->fd, ptr, size, timeout);
}

ssize_t connSocketSyncRead(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncRead(conn->fd, ptr, size, timeout);
}

ssize_t connSocketSyncReadLine(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return syncReadLine(conn->fd, ptr, size, timeout);
}

int connSocketGetType(connection *conn) {
    (void)conn;
    return CONN_TYPE_SOCKET;
}

// A null connection gives -1, which the wrappers below turn into C_ERR.
int connFd(connection *conn) { return conn ? conn->fd : -1; }

}  // namespace

// The initializers are positional, so their order must follow the member order of ConnectionType.
ConnectionType CT_Socket = {
    connSocketEventHandler,
    connSocketConnect,
    connSocketWrite,
    connSocketRead,
    connSocketClose,
    connSocketAccept,
    connSocketSetWriteHandler,
    connSocketSetReadHandler,
    connSocketGetLastError,
    connSocketBlockingConnect,
    connSocketSyncWrite,
    connSocketSyncRead,
    connSocketSyncReadLine,
    connSocketGetType,
};

// Replacing the loop does not move registrations already made on the previous one.
void connSetEventLoop(aeEventLoop *el) { connEventLoop = el; }

aeEventLoop *connGetEventLoop(void) { return connEventLoop; }

connection *connCreateSocket(void) {
    // zcalloc zeroes every field, so handlers, flags, last_errno and references start empty; fd is
    // set to -1 because 0 is a valid descriptor.
    auto *conn = static_cast<connection *>(zcalloc(sizeof(connection)));
    conn->type = &CT_Socket;
    conn->fd = -1;
    conn->state = CONN_STATE_NONE;
    return conn;
}

connection *connCreateAcceptedSocket(int cfd) {
    connection *conn = connCreateSocket();
    conn->fd = cfd;
    // ACCEPTING is the state connSocketAccept requires; cfd now belongs to the connection and is
    // closed by connSocketClose.
    conn->state = CONN_STATE_ACCEPTING;
    return conn;
}

int connGetSocketError(connection *conn) {
    int sockerr = 0;
    socklen_t errlen = sizeof(sockerr);
    // Reading SO_ERROR also clears the pending error. If getsockopt itself fails its errno is
    // returned, so any nonzero result means failure.
    if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &sockerr, &errlen) == -1) sockerr = errno;
    return sockerr;
}

int connPeerToString(connection *conn, char *ip, size_t ip_len, int *port) {
    return anetFdToString(connFd(conn), ip, ip_len, port, FD_TO_PEER_NAME);
}

int connSockName(connection *conn, char *ip, size_t ip_len, int *port) {
    return anetFdToString(connFd(conn), ip, ip_len, port, FD_TO_SOCK_NAME);
}

int connFormatFdAddr(connection *conn, char *buf, size_t buf_len, int fd_to_str_type) {
    return anetFormatFdAddr(connFd(conn), buf, buf_len, fd_to_str_type);
}

// These wrappers give C_ERR for a null connection or one without a descriptor and skip the system
// call; otherwise they return the anet result, with the error text dropped because the buffer is
// null.
int connBlock(connection *conn) { return connFd(conn) == -1 ? C_ERR : anetBlock(nullptr, conn->fd); }

int connNonBlock(connection *conn) { return connFd(conn) == -1 ? C_ERR : anetNonBlock(nullptr, conn->fd); }

int connEnableTcpNoDelay(connection *conn) {
    return connFd(conn) == -1 ? C_ERR : anetEnableTcpNoDelay(nullptr, conn->fd);
}

int connDisableTcpNoDelay(connection *conn) {
    return connFd(conn) == -1 ? C_ERR : anetDisableTcpNoDelay(nullptr, conn->fd);
}

int connKeepAlive(connection *conn, int interval) {
    return connFd(conn) == -1 ? C_ERR : anetKeepAlive(nullptr, conn->fd, interval);
}

int connSendTimeout(connection *conn, long long ms) {
    return connFd(conn) == -1 ? C_ERR : anetSendTimeout(nullptr, conn->fd, ms);
}

int connRecvTimeout(connection *conn, long long ms) {
    return connFd(conn) == -1 ? C_ERR : anetRecvTimeout(nullptr, conn->fd, ms);
}

const char *connGetInfo(connection *conn, char *buf, size_t buf_len) {
    // For a null connection this writes "fd=-1".
    snprintf(buf, buf_len, "fd=%i", connFd(conn));
    return buf;
}
