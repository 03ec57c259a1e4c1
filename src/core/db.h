/* db: the numbered databases and the one set of functions through which every
 * command reads, adds, overwrites and deletes keys.
 *
 * Going through these functions is what lets expiry, access statistics,
 * blocked clients, WATCH, client-side caching, modules and the cluster slot
 * index see every change: no other module writes to a database's tables.
 *
 * Guarantees:
 * - Every key in a database's `expires` is also in its `dict` and shares the
 *   very sds of the keyspace entry; deleting a key removes its expiry first.
 * - A key is stored at most once per database (adding an existing key or
 *   overwriting a missing one stops the process).
 * - The keyspace owns one reference to each value: dbAdd and dbOverwrite take
 *   over the caller's reference, genericSetKey/setKey add one of their own.
 *   A small string (an integer, or up to OBJ_EMBSTR_SIZE_LIMIT bytes) is
 *   copied into the key's entry instead, and the reference given up at once:
 *   after dbAdd or dbOverwrite the caller's object is not the stored value
 *   (lookups return it), and may be gone unless the caller kept a reference.
 * - SCAN keeps no state between calls (the cursor is the whole state), and a
 *   full cursor loop returns every key that existed for the whole loop at
 *   least once; keys may come more than once.
 * - Flushing or swapping databases notifies WATCH and blocked clients while
 *   the affected keys can still be seen. */
#pragma once

#include <cstddef>
#include <cstring>

#include "base/dict.h"
#include "core/server.h"
#include "memory/expire.h" /* getExpire, setExpire, removeExpire, expireIfNeeded */

/* Lookup flags. */
#define LOOKUP_NONE 0
#define LOOKUP_NOTOUCH (1 << 0)  /* leave the value's access field alone */
#define LOOKUP_NONOTIFY (1 << 1) /* no keymiss event on a miss */

/* emptyDb() and FLUSHDB / FLUSHALL flags. */
#define EMPTYDB_NO_FLAGS 0
#define EMPTYDB_ASYNC (1 << 0) /* free the dropped tables in the background */

/* --- Table kinds of the keyspace ----------------------------------------- */

extern dictType dbDictType;                    /* key sds -> value robj */
extern dictType dbExpiresDictType;             /* key sds (the keyspace's) -> ms */
extern dictType keylistDictType;               /* key robj -> list of clients */
extern dictType objectKeyPointerValueDictType; /* key robj (maybe integer) -> pointer */

uint64_t dictSdsHash(const void *key);
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2);
uint64_t dictSdsCaseHash(const void *key);
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2);
void dictSdsDestructor(void *privdata, void *val);
/* Key callbacks of tables whose sds keys live inside their entries. */
size_t dictSdsEmbedSize(const void *key);
void *dictSdsEmbed(void *buf, const void *key);
uint64_t dictObjHash(const void *key);
int dictObjKeyCompare(void *privdata, const void *key1, const void *key2);
uint64_t dictEncObjHash(const void *key);
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2);
void dictObjectDestructor(void *privdata, void *val);
void dictListDestructor(void *privdata, void *val);
/* Growth of a keyspace table while the load factor is at most 1.618 is
 * refused when the new bucket array would cross the memory limit. */
int dictExpandAllowed(size_t moreMem, double usedRatio);

/* --- Databases ------------------------------------------------------------- */

/* Creates server.dbnum empty databases in server.db (start-up). */
void initDatabases(void);
/* C_ERR when id is not a database number. */
int selectDb(client *c, int id);

/* --- Lookups ---------------------------------------------------------------
 * Keys are sds-encoded string objects. The read rule expires logically
 * expired keys (on a master) and counts hits and misses; the write rule only
 * expires. A miss returns null. */

robj *lookupKey(zolvaDb *db, robj *key, int flags);
robj *lookupKeyRead(zolvaDb *db, robj *key);
robj *lookupKeyReadWithFlags(zolvaDb *db, robj *key, int flags);
robj *lookupKeyWrite(zolvaDb *db, robj *key);
robj *lookupKeyWriteWithFlags(zolvaDb *db, robj *key, int flags);
/* On a miss `reply` (a shared object) is sent: as an error when it is one. */
robj *lookupKeyReadOrReply(client *c, robj *key, robj *reply);
robj *lookupKeyWriteOrReply(client *c, robj *key, robj *reply);
void SentReplyOnKeyMiss(client *c, robj *reply);
/* A hint, changing nothing: starts loading the memory that lookups of these
 * n keys (raw bytes) will touch, so that their cache misses overlap instead
 * of coming one after another. With `members`, members[i] (null for none)
 * is a member to look up inside keys[i]'s value: a hash field, a set or
 * sorted-set member, whose lookup is started too. With `zscores` as well,
 * zscores[i] (NaN for none) is the score a ZADD of members[i] gives: the
 * skip-list search of its insert is walked ahead too. */
void dbPrefetchKeys(zolvaDb *db, const char *const *keys, const size_t *lens, int n,
                    const char *const *members = nullptr, const size_t *mlens = nullptr,
                    const double *zscores = nullptr);

/* --- Entries --------------------------------------------------------------- */

/* A keyspace entry is {key, next} and then one of two layouts: the value
 * object itself (16 bytes, a small string whose bytes follow the key's copy
 * in the same block), or a pointer to a value object of its own. The word
 * after `next` tells them apart: its upper half is the embedded object's
 * refcount, at least OBJ_EMBEDDED_REFCOUNT, where a pointer has zeros. */
static_assert(sizeof(void *) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the entry layout reads a pointer's upper half as a refcount");
inline bool dbValueAreaHoldsValue(const void *area) {
    int refcount;
    memcpy(&refcount, static_cast<const char *>(area) + offsetof(robj, refcount), sizeof(refcount));
    return refcount >= OBJ_EMBEDDED_REFCOUNT;
}
inline bool dbEntryHoldsValue(const dictEntry *de) { return dbValueAreaHoldsValue(&de->v); }
/* The value of a keyspace entry (never dictGetVal on the keyspace). */
inline robj *dbEntryValue(const dictEntry *de) {
    if (dbEntryHoldsValue(de)) return reinterpret_cast<robj *>(const_cast<void *>(static_cast<const void *>(&de->v)));
    return static_cast<robj *>(de->v.val);
}

/* The value of key in a keyspace table, straight from the table (none of a
 * lookup's effects), or null. */
inline robj *dbFindValue(dict *d, const void *key) {
    dictEntry *de = dictFind(d, key);
    return de ? dbEntryValue(de) : nullptr;
}

/* --- Writes ---------------------------------------------------------------- */

void dbAdd(zolvaDb *db, robj *key, robj *val);
/* For loaders: 1 when added (`key` is consumed: the entry keeps a copy and
 * the sds is freed), 0 when the key exists (nothing added, caller frees
 * both). */
int dbAddZDBLoad(zolvaDb *db, sds key, robj *val);
/* The same for a loader that keeps `key` (the entry copies it) and already
 * knows its hash (dictGetHash): the new entry, or null when the key exists. */
dictEntry *dbAddZDBLoadHashed(zolvaDb *db, sds key, uint64_t hash, robj *val);
void dbOverwrite(zolvaDb *db, robj *key, robj *val);
void genericSetKey(client *c, zolvaDb *db, robj *key, robj *val, int keepttl, int signal);
void setKey(client *c, zolvaDb *db, robj *key, robj *val);
int dbExists(zolvaDb *db, robj *key);
/* A new string object naming a random live key, or null when empty. */
robj *dbRandomKey(zolvaDb *db);
/* 1 when the key existed. dbDelete frees in the background when
 * lazyfree-lazy-server-del is on. */
int dbDelete(zolvaDb *db, robj *key);
int dbSyncDelete(zolvaDb *db, robj *key);
/* The string value of key made private and raw, so it can change in place. */
robj *dbUnshareStringValue(zolvaDb *db, robj *key, robj *o);

/* --- Signals --------------------------------------------------------------- */

void signalModifiedKey(client *c, zolvaDb *db, robj *key);
void signalFlushedDb(int dbid, int async);

/* --- Whole databases ------------------------------------------------------- */

/* Keys removed, or -1 with errno EINVAL for a bad dbnum (-1: all). */
long long emptyDb(int dbnum, int flags, void(callback)(void *));
long long emptyDbStructure(zolvaDb *dbarray, int dbnum, int async, void(callback)(void *));
/* FLUSHALL without the reply. */
void flushAllDataAndResetZDB(int flags);
int dbSwapDatabases(int id1, int id2);
void scanDatabaseForReadyLists(zolvaDb *db);
long long dbTotalServerKeyCount(void);

/* The databases set aside while a replica loads a snapshot from the socket. */
struct dbBackup {
    zolvaDb *dbarray;
};
dbBackup *backupDb(void);
void restoreDbBackup(dbBackup *backup);
void discardDbBackup(dbBackup *backup, int flags, void(callback)(void *));

/* --- Generic keyspace commands -------------------------------------------- */

/* "none" for null, else the type name TYPE replies. */
const char *getObjectTypeName(robj *o);
int getFlushCommandFlags(client *c, int *flags);
int parseScanCursorOrReply(client *c, robj *o, unsigned long *cursor);
/* SCAN when o is null, else SSCAN / HSCAN / ZSCAN over a set, hash or sorted
 * set value; options start after the cursor argument. */
void scanGenericCommand(client *c, robj *o, unsigned long cursor);

void delCommand(client *c);
void unlinkCommand(client *c);
void existsCommand(client *c);
void selectCommand(client *c);
void randomkeyCommand(client *c);
void keysCommand(client *c);
void scanCommand(client *c);
void dbsizeCommand(client *c);
void lastsaveCommand(client *c);
void typeCommand(client *c);
void shutdownCommand(client *c);
void renameCommand(client *c);
void renamenxCommand(client *c);
void moveCommand(client *c);
void copyCommand(client *c);
void swapdbCommand(client *c);
void flushdbCommand(client *c);
void flushallCommand(client *c);
