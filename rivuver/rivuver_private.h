/* Internal glue between the parts of the protocol client; not for users. */
#pragma once

#include "rivuver.h"

/* Records an error in the context (the text is truncated to fit). */
void zolvaSetError(zolvaContext *c, int type, const char *str);
/* Records errno's text, after "prefix: " when prefix is given. */
void zolvaSetErrorFromErrno(zolvaContext *c, int type, const char *prefix);

/* Fills a zeroed context: default I/O table, empty buffers, no socket. */
int zolvaContextInit(zolvaContext *c);
/* Releases everything a context holds except its own block. */
void zolvaContextRelease(zolvaContext *c);
/* Opens the connection described by options into an initialised context;
 * failures are recorded in the context. */
void zolvaContextConnect(zolvaContext *c, const zolvaOptions *options);

/* Socket layer. The endpoint is remembered in the context for reconnects;
 * addr and path may point at the remembered copies. */
int zolvaNetConnectTcp(zolvaContext *c, const char *addr, int port, const char *source_addr);
int zolvaNetConnectUnix(zolvaContext *c, const char *path);
/* Whether a non-blocking connect has finished: ZOLVA_OK with *completed 1
 * (connected) or 0 (still in progress), ZOLVA_ERR with the error recorded. */
int zolvaNetCheckConnectDone(zolvaContext *c, int *completed);
int zolvaNetSetTcpNoDelay(zolvaContext *c);
int zolvaNetSetTimeout(zolvaContext *c, const struct timeval tv);
void zolvaNetClose(zolvaContext *c);
ssize_t zolvaNetRead(zolvaContext *c, char *buf, size_t bufcap);
ssize_t zolvaNetWrite(zolvaContext *c);

/* The plain-socket halves of the async I/O paths (async.cpp), and what
 * another I/O table needs to build its own. */
void zolvaAsyncRead(zolvaAsyncContext *ac);
void zolvaAsyncWrite(zolvaAsyncContext *ac);
/* Ends the connection now (after an I/O error, or an orderly close with
 * nothing pending); the context may be freed on return. */
void zolvaAsyncDisconnectNow(zolvaAsyncContext *ac);
/* Ask the event loop for read / write readiness, or stop asking for write. */
void zolvaElAddRead(zolvaAsyncContext *ac);
void zolvaElAddWrite(zolvaAsyncContext *ac);
void zolvaElDelWrite(zolvaAsyncContext *ac);

inline bool zolvaTimevalIsSet(const struct timeval &tv) { return tv.tv_sec != 0 || tv.tv_usec != 0; }
