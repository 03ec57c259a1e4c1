/* connhelpers: the handler-call rule shared by every kind of connection.
 *
 * While a handler runs, the connection holds a reference; a connClose from
 * inside the handler then only closes the descriptor and marks the object.
 * callHandler frees the object once the outermost handler has returned, and
 * tells its caller to stop touching the connection. For the kinds' own
 * modules only (socket, TLS). */
#pragma once

#include "net/connection.h"

/* Calls handler (if any) with a reference held. Returns 1 to go on, 0 when
 * the connection was closed meanwhile (and freed if no other handler still
 * runs on it): the caller must not touch it any more. */
static inline int callHandler(connection *conn, ConnectionCallbackFunc handler) {
    connIncrRefs(conn);
    if (handler) handler(conn);
    connDecrRefs(conn);
    if (conn->flags & CONN_FLAG_CLOSE_SCHEDULED) {
        if (!connHasRefs(conn)) connClose(conn);
        return 0;
    }
    return 1;
}
