/* rivuver_ae: attaches an async context to the server's event loop.
 *
 * The glue registers a read and a write file event for the context's socket
 * when the library asks for them, calls zolvaAsyncHandleRead /
 * zolvaAsyncHandleWrite from them, and unregisters both when the context
 * detaches (its cleanup hook frees the glue). No timer is scheduled: an
 * owner that wants command time limits calls zolvaAsyncHandleTimeout. */
#pragma once

#include "net/ae.h"
#include "rivuver_async.h"

/* ZOLVA_ERR when the context already has an event loop or memory is short.
 * Attach before setting the connect callback. */
int zolvaAeAttach(aeEventLoop *loop, zolvaAsyncContext *ac);
