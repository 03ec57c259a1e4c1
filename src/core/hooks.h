/* hooks: what the keyspace tells the subsystems that watch it.
 *
 * Every function here has the name and the contract of the subsystem that
 * owns it. Until that subsystem is part of the server, its body is what a
 * server without it does: nobody is blocked, watching, tracking or
 * subscribed, there is no cluster, no module and no background freeing.
 * When the owner arrives it takes the function over (declaration into its
 * own header, body into its module) and deletes it here; the callers do not
 * change. */
#pragma once

#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/evict.h"    /* LFU access updates, overMaxmemoryAfterAlloc (started here) */
#include "memory/lazyfree.h" /* dbAsyncDelete, freeObjAsync, emptyDbAsync (started here) */
#include "types/blocked.h"   /* signalKeyAsReady */

/* --- Keyspace events -------------------------------------------------------- */

#define NOTIFY_KEYSPACE (1 << 0) /* K */
#define NOTIFY_KEYEVENT (1 << 1) /* E */
#define NOTIFY_GENERIC (1 << 2)  /* g */
#define NOTIFY_STRING (1 << 3)   /* $ */
#define NOTIFY_LIST (1 << 4)     /* l */
#define NOTIFY_SET (1 << 5)      /* s */
#define NOTIFY_HASH (1 << 6)     /* h */
#define NOTIFY_ZSET (1 << 7)     /* z */
#define NOTIFY_EXPIRED (1 << 8)  /* x */
#define NOTIFY_EVICTED (1 << 9)  /* e */
#define NOTIFY_STREAM (1 << 10)  /* t */
#define NOTIFY_KEY_MISS (1 << 11) /* m */
#define NOTIFY_LOADED (1 << 12)  /* module subscribers only */
#define NOTIFY_MODULE (1 << 13)  /* d */
#define NOTIFY_ALL                                                                                        \
    (NOTIFY_GENERIC | NOTIFY_STRING | NOTIFY_LIST | NOTIFY_SET | NOTIFY_HASH | NOTIFY_ZSET | NOTIFY_EXPIRED | \
     NOTIFY_EVICTED | NOTIFY_STREAM | NOTIFY_MODULE)

inline void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    (void)type, (void)event, (void)key, (void)dbid;
}

/* --- Transactions ----------------------------------------------------------- */

inline void touchWatchedKey(zolvaDb *db, robj *key) { (void)db, (void)key; }
/* Keys watched in `emptied` that exist there, or in `replaced_with` when it
 * is given, are marked touched. */
inline void touchAllWatchedKeysInDb(zolvaDb *emptied, zolvaDb *replaced_with) { (void)emptied, (void)replaced_with; }

/* --- Client-side caching ---------------------------------------------------- */

inline void trackingInvalidateKey(client *c, robj *keyobj, int bcast) { (void)c, (void)keyobj, (void)bcast; }
inline void trackingInvalidateKeysOnFlush(int async) { (void)async; }

/* --- Modules ---------------------------------------------------------------- */

inline void moduleNotifyKeyUnlink(robj *key, robj *val) { (void)key, (void)val; }

/* --- Cluster slot index ----------------------------------------------------- */

inline void slotToKeyAdd(sds key) { (void)key; }
inline void slotToKeyDel(sds key) { (void)key; }
inline void slotToKeyFlush(int async) { (void)async; }
