/* lazyfree: releasing values, whole keyspaces and large tables on the
 * background free thread.
 *
 * Keys always leave the keyspace at once, on the main thread, so a deleted
 * key is gone for every later command; only the release of memory is
 * deferred. A value goes to the free thread only when releasing it is real
 * work (its free effort exceeds LAZYFREE_THRESHOLD) and nobody else holds
 * it (reference count 1); everything else is released on the spot.
 *
 * Guarantees:
 * - The free thread only touches what the main thread can no longer reach:
 *   unlinked entries, replaced tables, values with a single reference.
 * - lazyfree_objects counts objects handed over and not yet freed;
 *   lazyfreed_objects counts objects freed by the thread since start and is
 *   never reset (not even by CONFIG RESETSTAT). Both are atomics, readable
 *   from any thread without a lock. */
#pragma once

#include <cstddef>
#include <cstdint>

struct robj;
struct rax;
struct zolvaDb;

/* Values whose free effort is above this are released in the background. */
#define LAZYFREE_THRESHOLD 64

/* The work releasing val takes, in units of inner allocations to visit:
 * list nodes, hash-table elements, skip-list nodes, stream nodes and group
 * entries; 1 for everything compact. */
uint64_t lazyfreeGetFreeEffort(robj *key, robj *val);

/* Deletes key (and its expiry) from db, freeing the value in the background
 * when worthwhile. 1 if the key existed, else 0. */
int dbAsyncDelete(zolvaDb *db, robj *key);
/* Releases obj, which is no longer in any database: in the background when
 * worthwhile, else by dropping one reference now. */
void freeObjAsync(robj *key, robj *obj);
/* Gives db fresh empty tables and frees the old pair in the background,
 * whatever their size. */
void emptyDbAsync(zolvaDb *db);
/* Frees the cluster slot-to-key index in the background, whatever its size. */
void freeSlotsToKeysMapAsync(rax *rt);
/* Frees a client-side caching table (key -> set of client ids) in the
 * background, whatever its size. */
void freeTrackingRadixTreeAsync(rax *rt);
/* Hands over the databases emptyDbAsync kept back while EXEC ran: until the
 * transaction's queue is released, its arguments may share values with those
 * databases, and the free thread must never touch a shared reference. */
void lazyfreeSubmitDeferred(void);

size_t lazyfreeGetPendingObjectsCount(void);
size_t lazyfreeGetFreedObjectsCount(void);
