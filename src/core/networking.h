/* networking: clients, the TOKA request parser, replies and the write path.
 *
 * A `client` (server.h) stands for one connection, or for a fake client
 * without one (scripting, modules, the append-only loader). Bytes read from
 * the socket collect in the query buffer; the parser turns them into argv
 * (inline or multi-bulk form) and hands each complete command to the
 * dispatcher. Commands never write to sockets: the addReply family appends
 * encoded bytes to the client's static buffer, then to its list of reply
 * blocks, and the write path sends them before the loop sleeps again or from
 * the write handler.
 *
 * Guarantees:
 * - Replies come out in the order they were added, whatever mix of static
 *   buffer, blocks and deferred lengths carried them.
 * - Once CLIENT_CLOSE_AFTER_REPLY is set no byte is added any more, and the
 *   client is closed as soon as what it already has is written.
 * - A client is never freed while one of its handlers runs: code that may be
 *   below such a handler uses freeClientAsync; freeClient of a protected
 *   client turns into freeClientAsync.
 * - Every protocol error replies its error first, then closes.
 * - server.current_client becomes null when the client whose command is
 *   running gets freed; that is how callers learn it died. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/server.h"
#include "net/connection.h"

/* Start-up: the client lists, the id index and the error table. */
void networkingInit(void);

/* --- Clients ------------------------------------------------------------- */

/* New client for conn, linked into server.clients; with a null conn a fake
 * client that is not linked. Null if the connection cannot be watched. */
client *createClient(connection *conn);
void linkClient(client *c);
void unlinkClient(client *c);
void freeClient(client *c);
void freeClientAsync(client *c);
int freeClientsInAsyncFreeQueue(void); /* returns how many were freed */
void protectClient(client *c);
void unprotectClient(client *c);
client *lookupClientByID(uint64_t id);

/* Listener handlers (register with aeCreateFileEvent / createSocketAcceptHandler). */
void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptCommonHandler(connection *conn, uint64_t flags, const char *ip);

/* Classes: CLIENT_TYPE_NORMAL, _SLAVE, _PUBSUB, _MASTER; -1 for an unknown name. */
int getClientType(client *c);
int getClientTypeByName(const char *name);
const char *getClientTypeName(int cls);

/* 1 when the client must still authenticate before running commands. */
int authRequired(client *c);

/* --- Requests ------------------------------------------------------------ */

void readQueryFromClient(connection *conn);
/* Runs every complete command in the query buffer; C_ERR if the client was
 * freed meanwhile (it must not be touched any more). */
int processInputBuffer(client *c);
/* One command each: C_OK when argv holds a command (argc may be 0 for an
 * empty one), C_ERR when more input is needed or after a protocol error. */
int processInlineBuffer(client *c);
int processMultibulkBuffer(client *c);
/* The next multi-bulk request of the buffer, as processInputBuffer parses
 * it: one the look-ahead has seen whole and plain without the checks it
 * passes anyway, any other through processMultibulkBuffer. */
int processMultibulkRequest(client *c);
/* processInputBuffer's look-ahead over the complete requests after the one
 * just parsed: their keys are prefetched and how far they are plain is
 * noted (client.qb_plain_end). Returns the offset looked at up to. */
size_t prefetchPipelinedKeys(client *c);
void setProtocolError(const char *reason, client *c);
int processCommandAndResetClient(client *c);
int processPendingCommandsAndResetClient(client *c);
/* The clients of server.clients_pending_read, in list order: the first
 * command each one's read left parsed (the read handler defers it while the
 * I/O threads are parked, so that one iteration's readable clients are read
 * first and their keys fetched together), then the rest of its buffer.
 * Returns how many clients it took. */
int processClientsWithPendingReads(void);
void commandProcessed(client *c);
void resetClient(client *c);
void freeClientArgv(client *c);

/* --- Replies ------------------------------------------------------------- */

int prepareClientToWrite(client *c);
void clientInstallWriteHandler(client *c);
int clientHasPendingReplies(client *c);

void addReply(client *c, robj *obj);
void addReplySds(client *c, sds s); /* takes ownership of s */
void addReplyProto(client *c, const char *s, size_t len);
void addReplyStatus(client *c, const char *status);
void addReplyStatusLength(client *c, const char *s, size_t len);
void addReplyStatusFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void addReplyError(client *c, const char *err);
void addReplyErrorLength(client *c, const char *s, size_t len); /* not counted in the error stats */
void addReplyErrorSds(client *c, sds err);                      /* takes ownership of err */
void addReplyErrorObject(client *c, robj *err);                 /* a shared "-CODE text\r\n" object */
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void addReplySubcommandSyntaxError(client *c);
void addReplyHelp(client *c, const char **help); /* help: null-terminated lines */

void addReplyLongLong(client *c, long long ll);
void addReplyLongLongWithPrefix(client *c, long long ll, char prefix);
void addReplyAggregateLen(client *c, long length, int prefix);
void addReplyArrayLen(client *c, long length);
void addReplyMapLen(client *c, long length);
void addReplySetLen(client *c, long length);
void addReplyAttributeLen(client *c, long length);
void addReplyPushLen(client *c, long length);
void addReplyNull(client *c);
void addReplyNullArray(client *c);
void addReplyBool(client *c, int b);
void addReplyDouble(client *c, double d);
void addReplyHumanLongDouble(client *c, long double d);
void addReplyBigNum(client *c, const char *num, size_t len);
void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext);

void addReplyBulk(client *c, robj *obj);
void addReplyBulkLen(client *c, robj *obj);
/* As addReplyBulk, but a large raw string is queued by reference instead of
 * copied: only for values nobody changes in place while shared (the
 * keyspace's strings, which writers unshare first). */
void addReplyBulkByRef(client *c, robj *obj);
/* Replaces every queued reference by a copy of its bytes: before a thread
 * other than the main one may drop the referenced objects. */
void replyCopyReferencedValues(void);
/* I/O threads hand the objects of the referenced replies they wrote to the
 * main thread, which releases them after the phase. */
void networkingMarkIOThread(void);
void releaseReplyRefsFromIOThreads(void);
void addReplyBulkCBuffer(client *c, const void *p, size_t len);
void addReplyBulkCString(client *c, const char *s); /* null gives the null reply */
void addReplyBulkSds(client *c, sds s);             /* takes ownership of s */
void addReplyBulkLongLong(client *c, long long ll);

/* Lengths known only after the elements: the handle is null when the client
 * takes no reply, and setting a null handle does nothing. */
void *addReplyDeferredLen(client *c);
void setDeferredAggregateLen(client *c, void *node, long length, char prefix);
void setDeferredArrayLen(client *c, void *node, long length);
void setDeferredMapLen(client *c, void *node, long length);
void setDeferredSetLen(client *c, void *node, long length);
void setDeferredAttributeLen(client *c, void *node, long length);
void setDeferredPushLen(client *c, void *node, long length);
void setDeferredReplyBulkSds(client *c, void *node, sds s); /* takes ownership of s */

/* Moves everything src has buffered to dst (src ends empty). */
void AddReplyFromClient(client *dst, client *src);
/* Makes dst's pending output an exact copy of src's. */
void copyClientOutputBuffer(client *dst, client *src);

/* Error statistics. */
void afterErrorReply(client *c, const char *s, size_t len);
void deferredAfterErrorReply(client *c, list *errors);
void incrementErrorCount(const char *fullerr, size_t namelen);
void resetErrorTableStats(void);
struct errorStat {
    long long count;
};

/* --- Writing ------------------------------------------------------------- */

int writeToClient(client *c, int handler_installed); /* C_ERR: client is being freed */
void sendReplyToClient(connection *conn);
int handleClientsWithPendingWrites(void);
void trimReplyUnusedTailSpace(client *c);
size_t getClientOutputBufferMemoryUsage(client *c);
size_t getClientMemoryUsage(client *c);
int checkClientOutputBufferLimits(client *c);
int closeClientOnOutputBufferLimitReached(client *c, int async);
int clientDrawReplyMustStop(client *c);

/* --- Description and housekeeping ---------------------------------------- */

sds catClientInfoString(sds s, client *c);
/* argv as a client would send it ("*<argc>" and a "$<len>" bulk per
 * argument, integer-encoded ones in decimal), appended to buf: the form of
 * the append-only file and of the replication stream. */
sds catRequestArgv(sds buf, robj **argv, int argc);
char *getClientPeerId(client *c);
char *getClientSockname(client *c);

/* Per-client duties of the client cron; each returns 1 if it freed c. */
int clientsCronHandleIdleTimeout(client *c, long long now_ms);
int clientsCronResizeQueryBuffer(client *c);
int clientsCronTrackExpansiveClients(client *c, int time_idx);
int clientsCronTrackClientsMemUsage(client *c);
