/* blocked: clients that wait for keys to receive data (or for replicas, a
 * module, the end of a pause), and the serving of those clients.
 *
 * Contract for a type that blocks clients on keys (lists here; sorted sets,
 * streams and modules reuse it):
 *   - A command that finds nothing to serve calls blockForKeys with its
 *     BLOCKED_* type and returns without replying. Its argv stays with the
 *     client until it is unblocked.
 *   - Whatever adds data of a type that can wake clients calls
 *     signalKeyAsReady (dbAdd does so for new keys). That only queues the
 *     key: handleClientsBlockedOnKeys serves it after the signalling command
 *     has finished, so that command's effects and propagation come first.
 *   - Clients waiting on one key are served first blocked, first served; a
 *     served client's operation is propagated as its non-blocking form.
 *   - unblockClient works in every state and removes the client from every
 *     table (waiting lists, time-out table); a freed client is unblocked by
 *     freeClient.
 *   - A key that is deleted or changes type leaves its clients blocked until
 *     their deadline; a list recreated under it signals them again.
 * Everything here runs on the main thread. */
#pragma once

#include <cstdint>

#include "core/server.h"

/* A stream entry ID, remembered per key by stream readers. */
struct streamID {
    uint64_t ms;
    uint64_t seq;
};

/* The per-key part of a client's blocking state (value of bpop.keys). */
struct bkinfo {
    listNode *listnode; /* the client's node in db->blocking_keys[key] */
    streamID stream_id; /* streams: the ID to read after */
};

/* One key that received data while clients wait on it. */
struct readyList {
    zolvaDb *db;
    robj *key; /* referenced */
};

/* keys[0..numkeys): a key named twice is waited on once. timeout is an
 * absolute deadline in ms (0: none); target (BLMOVE's destination) gets a
 * reference; listpos and ids may be null when the type has no use for them. */
void blockForKeys(client *c, int btype, robj **keys, int numkeys, long long timeout, robj *target,
                  const blockingListPos *listpos, const streamID *ids);
void blockClient(client *c, int btype);
void unblockClient(client *c);
void queueClientForReprocessing(client *c);
void replyToBlockedClientTimedOut(client *c);
/* Every client blocked by a command gets an error and is closed after it. */
void disconnectAllBlockedClients(void);
/* A client served after blocking: the one place where its command reaches the
 * slow log (with its whole time) and the "command-unblocking" latency event. */
void updateStatsOnUnblock(client *c, long blocked_us, long reply_us);

void signalKeyAsReady(zolvaDb *db, robj *key, int type);
void handleClientsBlockedOnKeys(void);
void processUnblockedClients(void);

/* freeClient's part: unblocks and releases the blocking state. */
void freeClientBlockingState(client *c);
/* CLIENT UNBLOCK: 1 when the client was blocked in an operation that may
 * time out and has now been unblocked (with an error when `error`). */
int unblockClientByRequest(client *c, int error);

/* Filled by the types that serve their own blocked clients (sorted sets,
 * streams: t_stream.h, modules); each must serve, in waiting order, the clients of
 * rl->key blocked with its BLOCKED_* type and unblockClient each one served.
 * Null until that type is part of the server. */
__attribute__((weak)) void serveClientsBlockedOnSortedSetKey(robj *o, readyList *rl);
__attribute__((weak)) void serveClientsBlockedOnKeyByModule(readyList *rl);
