/* rivuver_async: the non-blocking client driven by an event loop.
 *
 * An async context wraps a non-blocking context. The owner attaches it to an
 * event loop through five hooks (rivuver_ae.h does it for ours); the loop
 * calls zolvaAsyncHandleRead / zolvaAsyncHandleWrite when the socket is
 * ready, and the library calls the owner back once per reply.
 *
 * Guarantees:
 * - Replies reach the callbacks of their commands in the order the commands
 *   were queued. While subscribed, pub/sub frames go to the callback stored
 *   for their channel or pattern; other push frames go to the push callback.
 * - Every queued callback is called exactly once: with its reply, or with a
 *   null reply when the connection ends first.
 * - onConnect is called once with the outcome of the connect; onDisconnect
 *   is called once, and only if the connect had succeeded.
 * - Unless ZOLVA_NO_AUTO_FREE is set, the context frees itself when it
 *   disconnects, after the callbacks above; it must not be used after
 *   onDisconnect (or a failed onConnect) returns.
 * - Freeing or disconnecting from inside a callback is deferred until the
 *   callback returns. Commands queued while closing are refused. */
#pragma once

#include "rivuver.h"

struct dict;

/* (context, reply or null, privdata). The library frees the reply afterwards. */
typedef void(zolvaCallbackFn)(zolvaAsyncContext *ac, void *reply, void *privdata);
/* status is ZOLVA_OK or ZOLVA_ERR (details in ac->err / ac->errstr). */
typedef void(zolvaConnectCallback)(const zolvaAsyncContext *ac, int status);
typedef void(zolvaDisconnectCallback)(const zolvaAsyncContext *ac, int status);

struct zolvaCallback {
    zolvaCallback *next;
    zolvaCallbackFn *fn;
    int pending_subs; /* subscribe confirmations still expected */
    void *privdata;
};

struct zolvaCallbackList {
    zolvaCallback *head, *tail;
};

struct zolvaAsyncContext {
    zolvaContext c; /* must stay first */

    /* The context's error, for the owner. */
    int err;
    const char *errstr;

    void *data; /* the owner's pointer */
    void (*dataCleanup)(void *data); /* called with data when the context goes */

    /* Event-loop hooks, each given ev.data. */
    struct {
        void *data;
        void (*addRead)(void *data);
        void (*delRead)(void *data);
        void (*addWrite)(void *data);
        void (*delWrite)(void *data);
        void (*cleanup)(void *data);
        void (*scheduleTimer)(void *data, struct timeval tv);
    } ev;

    zolvaDisconnectCallback *onDisconnect;
    zolvaConnectCallback *onConnect;

    zolvaCallbackList replies; /* callbacks of commands awaiting replies */

    struct {
        zolvaCallbackList invalid; /* commands sent while subscribed */
        dict *channels;            /* channel name (sds) -> zolvaCallback * */
        dict *patterns;            /* pattern (sds) -> zolvaCallback * */
    } sub;

    zolvaAsyncPushFn *push_cb;
};

/* Start a non-blocking connect. Null only when memory runs out; an
 * immediate failure is in ac->err / ac->errstr. */
zolvaAsyncContext *zolvaAsyncConnectWithOptions(const zolvaOptions *options);
zolvaAsyncContext *zolvaAsyncConnect(const char *ip, int port);
zolvaAsyncContext *zolvaAsyncConnectBind(const char *ip, int port, const char *source_addr);
zolvaAsyncContext *zolvaAsyncConnectBindWithReuse(const char *ip, int port, const char *source_addr);
zolvaAsyncContext *zolvaAsyncConnectUnix(const char *path);

/* Each can be set once (a second call returns ZOLVA_ERR). Setting the connect
 * callback asks for write readiness, which tells that the connect ended:
 * attach the event loop first. */
int zolvaAsyncSetConnectCallback(zolvaAsyncContext *ac, zolvaConnectCallback *fn);
int zolvaAsyncSetDisconnectCallback(zolvaAsyncContext *ac, zolvaDisconnectCallback *fn);
zolvaAsyncPushFn *zolvaAsyncSetPushCallback(zolvaAsyncContext *ac, zolvaAsyncPushFn *fn);
/* Command time limit enforced through ev.scheduleTimer, when the loop has one. */
int zolvaAsyncSetTimeout(zolvaAsyncContext *ac, struct timeval tv);

/* Orderly close once every pending reply has been delivered. */
void zolvaAsyncDisconnect(zolvaAsyncContext *ac);
/* Immediate close: pending callbacks get a null reply. */
void zolvaAsyncFree(zolvaAsyncContext *ac);

/* Delivers every complete reply in the reader to its callback. Called after
 * each read; the context may be freed on return. */
void zolvaProcessCallbacks(zolvaAsyncContext *ac);

/* Called by the event-loop glue. */
void zolvaAsyncHandleRead(zolvaAsyncContext *ac);
void zolvaAsyncHandleWrite(zolvaAsyncContext *ac);
void zolvaAsyncHandleTimeout(zolvaAsyncContext *ac);

/* Queue a command. ZOLVA_ERR when the format is invalid or memory runs out,
 * when the context is closing, or for (P)UNSUBSCRIBE while not subscribed;
 * nothing is queued then. fn may be null (the reply is dropped). */
int zolvavAsyncCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *format,
                       va_list ap);
int zolvaAsyncCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *format, ...);
int zolvaAsyncCommandArgv(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, int argc,
                          const char **argv, const size_t *argvlen);
int zolvaAsyncFormattedCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *cmd,
                               size_t len);
