/* connection: one object per network connection, whatever its kind.
 *
 * A connection carries a state, the error code of its last failure, an opaque
 * owner pointer and three handlers (connect, read, write). Every operation
 * goes through the operation table of its kind (`ConnectionType`): plain
 * sockets (`CT_Socket`) here, TLS in its own module with the same table. All
 * client, replica, master, cluster-bus and migration I/O uses this layer.
 *
 * Guarantees:
 * - The state only moves forward inside this layer: none -> connecting ->
 *   connected, or accepting -> connected; connected -> closed (the peer
 *   closed) or error. A connection that is still connected after a failed
 *   connRead/connWrite only has to be retried later (the call would block).
 * - Handlers run on the main thread from the event loop set with
 *   connSetEventLoop. A handler may call connClose on its own connection: the
 *   descriptor is closed at once, but the object is freed only when the
 *   outermost handler running on it returns, and no further handler of that
 *   event is called.
 * - connRead and connWrite may also be called from an I/O thread that owns the
 *   connection for a parallel phase; everything else is main-thread only. */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/ae.h"

#define CONN_INFO_LEN 32

/* States (values are fixed). */
enum ConnectionState {
    CONN_STATE_NONE = 0,
    CONN_STATE_CONNECTING,
    CONN_STATE_ACCEPTING,
    CONN_STATE_CONNECTED,
    CONN_STATE_CLOSED,
    CONN_STATE_ERROR,
};

/* connection.flags */
#define CONN_FLAG_CLOSE_SCHEDULED (1 << 0)  // connClose ran while a handler held a reference
#define CONN_FLAG_WRITE_BARRIER (1 << 1)    // write handler runs before the read handler

/* connGetType results. */
#define CONN_TYPE_SOCKET 1
#define CONN_TYPE_TLS 2

struct connection;
using ConnectionCallbackFunc = void (*)(connection *conn);

/* The operation table of one kind of connection. */
struct ConnectionType {
    aeFileProc ae_handler;  // registered with the event loop; clientData is the connection
    int (*connect)(connection *conn, const char *addr, int port, const char *source_addr,
                   ConnectionCallbackFunc connect_handler);
    ssize_t (*write)(connection *conn, const void *data, size_t data_len);
    ssize_t (*read)(connection *conn, void *buf, size_t buf_len);
    void (*close)(connection *conn);
    int (*accept)(connection *conn, ConnectionCallbackFunc accept_handler);
    int (*set_write_handler)(connection *conn, ConnectionCallbackFunc handler, int barrier);
    int (*set_read_handler)(connection *conn, ConnectionCallbackFunc handler);
    const char *(*get_last_error)(connection *conn);
    int (*blocking_connect)(connection *conn, const char *addr, int port, long long timeout);
    ssize_t (*sync_write)(connection *conn, const char *ptr, ssize_t size, long long timeout);
    ssize_t (*sync_read)(connection *conn, char *ptr, ssize_t size, long long timeout);
    ssize_t (*sync_readline)(connection *conn, char *ptr, ssize_t size, long long timeout);
    int (*get_type)(connection *conn);
};

/* Kinds with more state (TLS) embed this record as their first member. */
struct connection {
    ConnectionType *type;
    int state;  // ConnectionState
    uint16_t flags;  // CONN_FLAG_*
    uint16_t refs;  // handler invocations currently running on this connection
    int last_errno;  // system error code of the last failure
    void *private_data;  // the owner, usually the client
    ConnectionCallbackFunc conn_handler;
    ConnectionCallbackFunc write_handler;
    ConnectionCallbackFunc read_handler;
    int fd;  // -1 when none
};

extern ConnectionType CT_Socket;

/* The loop that connections register their descriptors with; set once by the
 * server after creating its loop. Without a loop, connections can still be
 * used through the blocking and synchronous calls. */
void connSetEventLoop(aeEventLoop *el);
aeEventLoop *connGetEventLoop(void);

/* New socket connection: kind CT_Socket, no descriptor, state none. */
connection *connCreateSocket(void);
/* Connection for a descriptor returned by accept, state accepting. */
connection *connCreateAcceptedSocket(int cfd);

/* Reference count held while handlers run (see connhelpers.h). */
static inline void connIncrRefs(connection *conn) { conn->refs++; }
static inline void connDecrRefs(connection *conn) { conn->refs--; }
static inline int connHasRefs(connection *conn) { return conn->refs; }

/* Completes an accept: the handler is called once the connection is ready
 * (at once for sockets). -1 when the connection was not accepting or the
 * handler closed it; the object then stays allocated until its owner closes
 * it. */
static inline int connAccept(connection *conn, ConnectionCallbackFunc accept_handler) {
    return conn->type->accept(conn, accept_handler);
}

/* Starts a non-blocking connect, bound to source_addr if possible (may be
 * null); connect_handler is called once it completes or fails. 0, or -1 with
 * the connection in the error state. */
static inline int connConnect(connection *conn, const char *addr, int port, const char *source_addr,
                              ConnectionCallbackFunc connect_handler) {
    return conn->type->connect(conn, addr, port, source_addr, connect_handler);
}

/* Connects and waits at most timeout milliseconds. */
static inline int connBlockingConnect(connection *conn, const char *addr, int port, long long timeout) {
    return conn->type->blocking_connect(conn, addr, port, timeout);
}

/* One non-blocking transfer; the result is that of the system call. */
static inline ssize_t connWrite(connection *conn, const void *data, size_t data_len) {
    return conn->type->write(conn, data, data_len);
}
static inline ssize_t connRead(connection *conn, void *buf, size_t buf_len) {
    return conn->type->read(conn, buf, buf_len);
}

/* Installs (or with null removes) a handler; 0 or -1. Installing the handler
 * already installed does nothing, even if only the barrier differs. */
static inline int connSetWriteHandler(connection *conn, ConnectionCallbackFunc func) {
    return conn->type->set_write_handler(conn, func, 0);
}
static inline int connSetReadHandler(connection *conn, ConnectionCallbackFunc func) {
    return conn->type->set_read_handler(conn, func);
}
static inline int connSetWriteHandlerWithBarrier(connection *conn, ConnectionCallbackFunc func, int barrier) {
    return conn->type->set_write_handler(conn, func, barrier);
}

/* Closes and frees, or only closes and schedules the free while a handler
 * runs on the connection. */
static inline void connClose(connection *conn) { conn->type->close(conn); }

static inline const char *connGetLastError(connection *conn) { return conn->type->get_last_error(conn); }

static inline ssize_t connSyncWrite(connection *conn, const char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_write(conn, ptr, size, timeout);
}
static inline ssize_t connSyncRead(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_read(conn, ptr, size, timeout);
}
static inline ssize_t connSyncReadLine(connection *conn, char *ptr, ssize_t size, long long timeout) {
    return conn->type->sync_readline(conn, ptr, size, timeout);
}

static inline int connGetType(connection *conn) { return conn->type->get_type(conn); }
static inline int connGetState(connection *conn) { return conn->state; }
static inline void *connGetPrivateData(connection *conn) { return conn->private_data; }
static inline void connSetPrivateData(connection *conn, void *data) { conn->private_data = data; }
static inline int connHasReadHandler(connection *conn) { return conn->read_handler != nullptr; }
static inline int connHasWriteHandler(connection *conn) { return conn->write_handler != nullptr; }

/* The pending socket error (SO_ERROR), or the error of the query itself. */
int connGetSocketError(connection *conn);

/* Remote / local address and port; a null connection (or one without a
 * descriptor) gives "?", port 0 and -1, as anetFdToString. */
int connPeerToString(connection *conn, char *ip, size_t ip_len, int *port);
int connSockName(connection *conn, char *ip, size_t ip_len, int *port);
/* "ip:port" of the remote (FD_TO_PEER_NAME) or local (FD_TO_SOCK_NAME) side. */
int connFormatFdAddr(connection *conn, char *buf, size_t buf_len, int fd_to_str_type);

/* Socket options; -1 when the connection has no descriptor. */
int connBlock(connection *conn);
int connNonBlock(connection *conn);
int connEnableTcpNoDelay(connection *conn);
int connDisableTcpNoDelay(connection *conn);
int connKeepAlive(connection *conn, int interval);
int connSendTimeout(connection *conn, long long ms);
int connRecvTimeout(connection *conn, long long ms);

/* "fd=%i" with the descriptor (or -1); returns buf. */
const char *connGetInfo(connection *conn, char *buf, size_t buf_len);
