/* module_values: the key and value functions of the module API.
 *
 * Generic key operations, strings, lists, sorted sets with their range
 * cursor, hashes, streams with their iterator, keyspace and value scans, and
 * the access-time metadata of a key.
 *
 * Every write leaves the data as the equivalent command would: encodings and
 * conversions through the type's own layer, a container left empty deleted
 * with its key, the command's keyspace events and dirty count. A refusal
 * changes nothing.
 *
 * Safety of walks: a handle never keeps a bare pointer into a value across
 * calls. Each function reads the value from the keyspace again
 * (moduleKeyValue). A sorted-set range and a stream iterator hold a reference
 * to the value they walk and remember their position as data (the current
 * member and score, the last entry ID). The cached position (skip-list node,
 * ziplist entry, stream iterator) is used only while the key still holds
 * that very value and moduleKeyspaceEpoch has not moved; otherwise the walk
 * seeks again from the remembered position in whatever the key holds now. */
#include "modules/module_internal.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>

#include "base/intset.h"
#include "base/util.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "memory/lazyfree.h"
#include "messaging/notify.h"
#include "persist/aof.h"
#include "types/blocked.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_stream.h"
#include "types/t_zset.h"

// Moved by moduleKeyChanged and by the other steps below that may replace or reshape a value
// without an event. A cached walk position is trusted only while its recorded epoch equals this
// value.
uint64_t moduleKeyspaceEpoch;

/* ------------------------------------------------------------------------ */
/* Handles                                                                  */
/* ------------------------------------------------------------------------ */

robj *moduleKeyValue(ZolvaModuleKey *kp) {
    if (kp == nullptr) return nullptr; /* a read open of a missing key: empty */
    // Read again on every call because commands and callbacks may have replaced or deleted the
    // value since the handle last looked. kp->value is refreshed as a side effect.
    kp->value = dbFindValue(kp->db->dict, kp->key->ptr);
    return kp->value;
}

// Returns 1 only for a handle opened in write mode. A read handle gets a warning in the log that
// names the module, and 0.
int moduleKeyWritable(ZolvaModuleKey *kp) {
    if (kp == nullptr) return 0;
    if (kp->mode & ZOLVAMODULE_WRITE) return 1;
    serverLog(LL_WARNING, "API misuse detected in module %s: write through a key opened for reading",
              kp->ctx->module ? kp->ctx->module->name : "(none)");
    return 0;
}

// setKey may store an object other than the one the handle knew, so the handle's value is read
// back afterwards. The caller keeps its own reference to val and releases it.
void moduleKeySet(ZolvaModuleKey *kp, robj *val) {
    setKey(kp->ctx->client, kp->db, kp->key, val);
    moduleKeyValue(kp);
}

/* What the equivalent command does after a change: its event, its count of
 * changes. Any change also moves the epoch that walks check. */
static void moduleKeyChanged(ZolvaModuleKey *kp, int type, const char *event, long long dirty) {
    // dirty is what the equivalent command would add; 0 adds nothing. A null event skips the
    // notification, but the epoch still moves.
    moduleKeyspaceEpoch++;
    server.dirty += dirty;
    if (event) notifyKeyspaceEvent(type, event, kp->key, kp->db->id);
}

/* The key is gone because its container became empty. */
static void moduleKeyDeleteEmpty(ZolvaModuleKey *kp) {
    // dirty is 0 here because the removal of the last element was already counted. Only the del
    // event is added.
    dbDelete(kp->db, kp->key);
    kp->value = nullptr;
    moduleKeyChanged(kp, NOTIFY_GENERIC, "del", 0);
}

/* A value of the wanted type, or null (an empty handle, another type). */
static robj *moduleKeyValueOfType(ZolvaModuleKey *kp, int type) {
    robj *o = moduleKeyValue(kp);
    return o && o->type == type ? o : nullptr;
}

/* The bytes of a module string, as an sds the caller frees. */
static sds moduleStringSds(const robj *s) {
    size_t len;
    const char *p = ZM_StringPtrLen(s, &len);
    return sdsnewlen(p, len);
}

/* ------------------------------------------------------------------------ */
/* Generic key operations                                                   */
/* ------------------------------------------------------------------------ */

size_t ZM_ValueLength(ZolvaModuleKey *kp) {
    // Returns 0 for an empty handle, for a missing key and for a type not listed here.
    if (kp == nullptr || moduleKeyValue(kp) == nullptr) return 0;
    switch (kp->value->type) {
    case OBJ_STRING: return stringObjectLen(kp->value);
    case OBJ_LIST: return listTypeLength(kp->value);
    case OBJ_SET: return setTypeSize(kp->value);
    case OBJ_ZSET: return zsetLength(kp->value);
    case OBJ_HASH: return hashTypeLength(kp->value);
    case OBJ_STREAM: return streamLength(kp->value);
    default: return 0;
    }
}

// Deleting a missing key still returns OK, with no event. A present key is removed at once or
// handed to lazy freeing (unlink), then counted once with a del event.
static int moduleKeyDelete(ZolvaModuleKey *kp, bool async) {
    if (!moduleKeyWritable(kp)) return ZOLVAMODULE_ERR;
    if (moduleKeyValue(kp)) {
        if (async)
            dbAsyncDelete(kp->db, kp->key);
        else
            dbSyncDelete(kp->db, kp->key);
        kp->value = nullptr;
        moduleKeyChanged(kp, NOTIFY_GENERIC, "del", 1);
    }
    return ZOLVAMODULE_OK;
}

int ZM_DeleteKey(ZolvaModuleKey *kp) { return moduleKeyDelete(kp, false); }
int ZM_UnlinkKey(ZolvaModuleKey *kp) { return moduleKeyDelete(kp, true); }

long long ZM_GetAbsExpire(ZolvaModuleKey *kp) {
    // The absolute expire time, or ZOLVAMODULE_NO_EXPIRE both for a missing key and for a key
    // without an expire.
    if (moduleKeyValue(kp) == nullptr) return ZOLVAMODULE_NO_EXPIRE;
    long long when = getExpire(kp->db, kp->key);
    return when == -1 ? ZOLVAMODULE_NO_EXPIRE : when;
}

// Remaining time: the absolute expire minus now, floored at 0 for a key that is already due.
// Example: an expire at now+1500 returns 1500.
long long ZM_GetExpire(ZolvaModuleKey *kp) {
    long long when = ZM_GetAbsExpire(kp);
    if (when == ZOLVAMODULE_NO_EXPIRE) return ZOLVAMODULE_NO_EXPIRE;
    when -= mstime();
    return when >= 0 ? when : 0;
}

/* PEXPIREAT / PERSIST on the handle's key: `when` is absolute, or -1. */
static int moduleKeySetExpire(ZolvaModuleKey *kp, long long when) {
    // Read handles and missing keys are refused. Persist adds its event and dirty count only when
    // an expire was actually removed; setting an expire always counts.
    if (!moduleKeyWritable(kp) || moduleKeyValue(kp) == nullptr) return ZOLVAMODULE_ERR;
    if (when == ZOLVAMODULE_NO_EXPIRE) {
        if (removeExpire(kp->db, kp->key)) moduleKeyChanged(kp, NOTIFY_GENERIC, "persist", 1);
    } else {
        setExpire(kp->ctx->client, kp->db, kp->key, when);
        moduleKeyChanged(kp, NOTIFY_GENERIC, "expire", 1);
    }
    return ZOLVAMODULE_OK;
}

int ZM_SetExpire(ZolvaModuleKey *kp, long long expire) {
    // The only negative value accepted is ZOLVAMODULE_NO_EXPIRE, which removes the expire. Any
    // other value is taken relative to now, so 2000 means now plus 2000.
    if (expire < 0 && expire != ZOLVAMODULE_NO_EXPIRE) return ZOLVAMODULE_ERR;
    return moduleKeySetExpire(kp, expire == ZOLVAMODULE_NO_EXPIRE ? expire : mstime() + expire);
}

// Same refusal rule, but expire is used as the absolute time it is.
int ZM_SetAbsExpire(ZolvaModuleKey *kp, long long expire) {
    if (expire < 0 && expire != ZOLVAMODULE_NO_EXPIRE) return ZOLVAMODULE_ERR;
    return moduleKeySetExpire(kp, expire);
}

// The append-only file is stopped before the flush and started again after it, and only when
// restart_aof is set and it was on. The epoch moves so every walk seeks again in the emptied
// keyspace.
void ZM_ResetDataset(int restart_aof, int async) {
    bool restart = restart_aof && server_aof.state != AOF_OFF;
    if (restart) stopAppendOnly();
    flushAllDataAndResetZDB(async ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS);
    moduleKeyspaceEpoch++;
    if (restart) startAppendOnly();
}

// Counts the keys of the database selected by the context's client.
unsigned long long ZM_DbSize(ZolvaModuleCtx *ctx) { return dictSize(ctx->client->db->dict); }

// Null when the database has no key. A returned name is handed to auto memory.
ZolvaModuleString *ZM_RandomKey(ZolvaModuleCtx *ctx) {
    robj *key = dbRandomKey(ctx->client->db);
    if (key) autoMemoryAdd(ctx, ZOLVAMODULE_AM_STRING, key);
    return key;
}

// Marks the key modified in the database of the context's client, as a write command would. Always
// OK.
int ZM_SignalModifiedKey(ZolvaModuleCtx *ctx, ZolvaModuleString *keyname) {
    signalModifiedKey(ctx->client, ctx->client->db, keyname);
    return ZOLVAMODULE_OK;
}

/* ---- Access-time metadata ------------------------------------------------ */

int ZM_SetLRU(ZolvaModuleKey *kp, long long lru_idle) {
    // Refused for a missing key or a negative idle time. Otherwise the answer of objectSetLRUOrLFU
    // decides the result.
    if (moduleKeyValue(kp) == nullptr || lru_idle < 0) return ZOLVAMODULE_ERR;
    return objectSetLRUOrLFU(kp->value, -1, lru_idle, LRU_CLOCK(), 1) ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

// lru_idle stays -1 under an LFU policy, yet OK is returned. A missing key gives ERR, also with
// -1.
int ZM_GetLRU(ZolvaModuleKey *kp, long long *lru_idle) {
    *lru_idle = -1;
    if (moduleKeyValue(kp) == nullptr) return ZOLVAMODULE_ERR;
    if (!(server.maxmemory_policy & MAXMEMORY_FLAG_LFU)) *lru_idle = (long long)estimateObjectIdleTime(kp->value);
    return ZOLVAMODULE_OK;
}

int ZM_SetLFU(ZolvaModuleKey *kp, long long lfu_freq) {
    /* The counter is 8 bits: anything else is refused, not asserted on. */
    if (moduleKeyValue(kp) == nullptr || lfu_freq < 0 || lfu_freq > 255) return ZOLVAMODULE_ERR;
    return objectSetLRUOrLFU(kp->value, lfu_freq, -1, 0, 1) ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

// The mirror of ZM_GetLRU: a frequency is given only under an LFU policy, and -1 otherwise, with
// OK either way.
int ZM_GetLFU(ZolvaModuleKey *kp, long long *lfu_freq) {
    *lfu_freq = -1;
    if (moduleKeyValue(kp) == nullptr) return ZOLVAMODULE_ERR;
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) *lfu_freq = (long long)LFUDecrAndReturn(kp->value);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Strings                                                                  */
/* ------------------------------------------------------------------------ */

int ZM_StringSet(ZolvaModuleKey *kp, ZolvaModuleString *str) {
    // Refused while a stream iterator is open on the handle. Otherwise the new string replaces
    // whatever value the key held, of any type.
    if (!moduleKeyWritable(kp) || kp->si) return ZOLVAMODULE_ERR;
    size_t len;
    const char *p = ZM_StringPtrLen(str, &len);
    robj *val = tryObjectEncoding(createStringObject(p, len)); /* as SET stores its argument */
    moduleKeySet(kp, val);
    decrRefCount(val);
    moduleKeyChanged(kp, NOTIFY_STRING, "set", 1);
    return ZOLVAMODULE_OK;
}

// A missing key gets a shared empty buffer with length 0. For write mode, or when the value is not
// a raw sds, dbUnshareStringValue makes the key hold its own raw string, so the returned pointer
// addresses bytes that belong to this key alone. The epoch moves because the key's object may have
// been replaced. Another type gives null.
char *ZM_StringDMA(ZolvaModuleKey *kp, size_t *len, int mode) {
    static char emptyDMA[1];
    if (moduleKeyValue(kp) == nullptr) {
        if (len) *len = 0;
        return emptyDMA;
    }
    if (kp->value->type != OBJ_STRING) return nullptr;
    /* Write access through a read-only handle is refused. */
    if ((mode & ZOLVAMODULE_WRITE) && !moduleKeyWritable(kp)) return nullptr;
    if ((mode & ZOLVAMODULE_WRITE) || kp->value->encoding != OBJ_ENCODING_RAW) {
        kp->value = dbUnshareStringValue(kp->db, kp->key, kp->value);
        moduleKeyspaceEpoch++;
    }
    if (len) *len = sdslen((sds)kp->value->ptr);
    return (char *)kp->value->ptr;
}

// 512 MiB, the largest length a truncation may reach.
#define MODULE_STRING_MAX_LEN (512ULL * 1024 * 1024)

// Creates, grows or shrinks the string to exactly newlen bytes. On a missing key it creates a
// zero-filled string of that length, except for length 0, which creates nothing and returns OK.
int ZM_StringTruncate(ZolvaModuleKey *kp, size_t newlen) {
    if (!moduleKeyWritable(kp) || newlen > MODULE_STRING_MAX_LEN) return ZOLVAMODULE_ERR;
    if (moduleKeyValue(kp) == nullptr) {
        if (newlen == 0) return ZOLVAMODULE_OK;
        robj *o = createObject(OBJ_STRING, sdsnewlen(nullptr, newlen));
        moduleKeySet(kp, o);
        decrRefCount(o);
        moduleKeyChanged(kp, NOTIFY_STRING, "setrange", 1);
        return ZOLVAMODULE_OK;
    }
    if (kp->value->type != OBJ_STRING) return ZOLVAMODULE_ERR;
    kp->value = dbUnshareStringValue(kp->db, kp->key, kp->value);
    sds s = (sds)kp->value->ptr;
    size_t curlen = sdslen(s);
    // Same length means no change. The unshare above may still have replaced the object, so the
    // epoch moves anyway, without an event.
    if (newlen == curlen) {
        moduleKeyspaceEpoch++;
        return ZOLVAMODULE_OK;
    }
    if (newlen > curlen) {
        s = sdsgrowzero(s, newlen);
    } else {
        // Keeps bytes 0 to newlen-1. With newlen 0 the end index is -1, which sdsrange reads as
        // the last byte, so it would keep everything; hence the sdsclear.
        sdsrange(s, 0, (ssize_t)newlen - 1);
        if (newlen == 0) sdsclear(s);
        // Returns memory when the buffer holds more free space than data, for example after 100
        // bytes are cut to 10.
        if (sdslen(s) < sdsavail(s)) s = sdsRemoveFreeSpace(s, 0);
    }
    kp->value->ptr = s;
    moduleKeyChanged(kp, NOTIFY_STRING, "setrange", 1);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Lists                                                                    */
/* ------------------------------------------------------------------------ */

int ZM_ListPush(ZolvaModuleKey *kp, int where, ZolvaModuleString *ele) {
    // Rejects read handles, an unknown end, a null element and an element over LIST_MAX_ITEM_SIZE
    // before anything changes.
    if (!moduleKeyWritable(kp) || (where != ZOLVAMODULE_LIST_HEAD && where != ZOLVAMODULE_LIST_TAIL) || !ele)
        return ZOLVAMODULE_ERR;
    if (stringObjectLen(ele) > LIST_MAX_ITEM_SIZE) return ZOLVAMODULE_ERR;
    robj *o = moduleKeyValue(kp);
    if (o && o->type != OBJ_LIST) return ZOLVAMODULE_ERR;
    // A missing key gets a new list first, and the handle is refreshed so later calls see it.
    if (o == nullptr) {
        o = listTypeCreate();
        dbAdd(kp->db, kp->key, o); /* wakes clients blocked on the key */
        moduleKeyValue(kp);
    }
    listTypePush(o, ele, where == ZOLVAMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    moduleKeyChanged(kp, NOTIFY_LIST, where == ZOLVAMODULE_LIST_HEAD ? "lpush" : "rpush", 1);
    return ZOLVAMODULE_OK;
}

// Pops from the head or tail. Returns null for a read handle, an unknown end, a missing key or
// another type.
ZolvaModuleString *ZM_ListPop(ZolvaModuleKey *kp, int where) {
    if (!moduleKeyWritable(kp) || (where != ZOLVAMODULE_LIST_HEAD && where != ZOLVAMODULE_LIST_TAIL)) return nullptr;
    robj *o = moduleKeyValueOfType(kp, OBJ_LIST);
    if (o == nullptr) return nullptr;
    int w = where == ZOLVAMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL;
    robj *ele = listTypePop(o, w);
    if (ele == nullptr) return nullptr;
    // The popped element may be integer-encoded. A decoded string copy is returned, and the popped
    // object is released.
    robj *decoded = getDecodedObject(ele);
    decrRefCount(ele);
    moduleKeyChanged(kp, NOTIFY_LIST, w == LIST_HEAD ? "lpop" : "rpop", 1);
    // The pop event comes first, then the del event of a list left empty.
    if (listTypeLength(o) == 0) moduleKeyDeleteEmpty(kp);
    autoMemoryAdd(kp->ctx, ZOLVAMODULE_AM_STRING, decoded);
    return decoded;
}

/* ------------------------------------------------------------------------ */
/* Sorted sets                                                              */
/* ------------------------------------------------------------------------ */

static int zaddFlagsFromModule(int flags) {
    int in = 0;
    if (flags & ZOLVAMODULE_ZADD_XX) in |= ZADD_IN_XX;
    if (flags & ZOLVAMODULE_ZADD_NX) in |= ZADD_IN_NX;
    if (flags & ZOLVAMODULE_ZADD_GT) in |= ZADD_IN_GT;
    if (flags & ZOLVAMODULE_ZADD_LT) in |= ZADD_IN_LT;
    return in;
}

static int zaddFlagsToModule(int out) {
    int flags = 0;
    if (out & ZADD_OUT_ADDED) flags |= ZOLVAMODULE_ZADD_ADDED;
    if (out & ZADD_OUT_UPDATED) flags |= ZOLVAMODULE_ZADD_UPDATED;
    if (out & ZADD_OUT_NOP) flags |= ZOLVAMODULE_ZADD_NOP;
    return flags;
}

/* ZADD / ZINCRBY of one member. */
static int moduleZsetAdd(ZolvaModuleKey *kp, double score, robj *ele, int *flagsptr, double *newscore, bool incr) {
    // flagsptr is both input (XX, NX, GT, LT) and output. It is cleared before any refusal, so an
    // ERR leaves 0 in it.
    int in = zaddFlagsFromModule(flagsptr ? *flagsptr : 0) | (incr ? ZADD_IN_INCR : 0);
    if (flagsptr) *flagsptr = 0;
    if (!moduleKeyWritable(kp) || !ele) return ZOLVAMODULE_ERR;
    robj *o = moduleKeyValue(kp);
    if (o && o->type != OBJ_ZSET) return ZOLVAMODULE_ERR;
    sds member = moduleStringSds(ele);
    if (o == nullptr) {
        /* ZADD creates nothing for XX, nor for a refused score. */
        if (in & ZADD_IN_XX) {
            sdsfree(member);
            if (flagsptr) *flagsptr = ZOLVAMODULE_ZADD_NOP;
            return ZOLVAMODULE_OK;
        }
        if (isnan(score)) {
            sdsfree(member);
            return ZOLVAMODULE_ERR;
        }
        // Same encoding choice as ZADD makes: skip list when compact sets are disabled or the
        // first member is longer than the compact value limit.
        if (server.zset_max_ziplist_entries == 0 || sdslen(member) > server.zset_max_ziplist_value)
            o = createZsetObject();
        else
            o = createZsetZiplistObject();
        dbAdd(kp->db, kp->key, o);
        moduleKeyValue(kp);
    }
    int out = 0;
    double ns = 0;
    int ok = zsetAdd(o, score, member, in, &out, &ns);
    sdsfree(member);
    if (!ok) return ZOLVAMODULE_ERR; /* NaN: nothing changed */
    if (flagsptr) *flagsptr = zaddFlagsToModule(out);
    if (newscore) *newscore = ns;
    // Only a real add or update counts, and added members also wake clients blocked on the key.
    // When nothing changed, the epoch still moves, so range walks check their position again.
    if (out & (ZADD_OUT_ADDED | ZADD_OUT_UPDATED)) {
        if (out & ZADD_OUT_ADDED) signalKeyAsReady(kp->db, kp->key, OBJ_ZSET);
        moduleKeyChanged(kp, NOTIFY_ZSET, incr ? "zincr" : "zadd", 1);
    } else {
        moduleKeyspaceEpoch++;
    }
    return ZOLVAMODULE_OK;
}

int ZM_ZsetAdd(ZolvaModuleKey *kp, double score, ZolvaModuleString *ele, int *flagsptr) {
    return moduleZsetAdd(kp, score, ele, flagsptr, nullptr, false);
}

int ZM_ZsetIncrby(ZolvaModuleKey *kp, double score, ZolvaModuleString *ele, int *flagsptr, double *newscore) {
    return moduleZsetAdd(kp, score, ele, flagsptr, newscore, true);
}

// A missing key is a successful no-op with deleted left at 0. The key is deleted once its last
// member is removed.
int ZM_ZsetRem(ZolvaModuleKey *kp, ZolvaModuleString *ele, int *deleted) {
    if (deleted) *deleted = 0;
    if (!moduleKeyWritable(kp) || !ele) return ZOLVAMODULE_ERR;
    robj *o = moduleKeyValue(kp);
    if (o && o->type != OBJ_ZSET) return ZOLVAMODULE_ERR;
    if (o == nullptr) return ZOLVAMODULE_OK;
    sds member = moduleStringSds(ele);
    int removed = zsetDel(o, member);
    sdsfree(member);
    if (!removed) return ZOLVAMODULE_OK;
    if (deleted) *deleted = 1;
    moduleKeyChanged(kp, NOTIFY_ZSET, "zrem", 1);
    if (zsetLength(o) == 0) moduleKeyDeleteEmpty(kp);
    return ZOLVAMODULE_OK;
}

// ERR for a missing key, another type, a null element or a member not in the set.
int ZM_ZsetScore(ZolvaModuleKey *kp, ZolvaModuleString *ele, double *score) {
    robj *o = moduleKeyValueOfType(kp, OBJ_ZSET);
    if (o == nullptr || !ele) return ZOLVAMODULE_ERR;
    sds member = moduleStringSds(ele);
    int ret = zsetScore(o, member, score);
    sdsfree(member);
    return ret == C_OK ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

/* ---- The range cursor ------------------------------------------------------ */

enum { ZRANGE_NONE = 0, ZRANGE_LEX = 1, ZRANGE_SCORE = 2 };

struct moduleZsetRange {
    int type;                   /* ZRANGE_LEX or ZRANGE_SCORE */
    zrangespec rs;
    zlexrangespec lrs;
    int er;                     /* end reached */
    /* The position, as data: valid whenever !er. */
    sds ele;
    double score;
    /* The position as a pointer, trusted only while obj is still the key's
     * value and the epoch is unchanged. */
    robj *obj;                  /* referenced */
    // moduleKeyspaceEpoch at the moment the cached pointers were taken.
    uint64_t epoch;
    // Used for skip-list values. eptr and sptr, the member and score entries, are used for compact
    // ones instead.
    zskiplistNode *node;
    unsigned char *eptr, *sptr;
};

// The lex bounds own memory that has to be freed. The object reference taken by the range is
// dropped.
static void zsetRangeFree(moduleZsetRange *zr) {
    if (zr->type == ZRANGE_LEX) zslFreeLexRange(&zr->lrs);
    sdsfree(zr->ele);
    if (zr->obj) decrRefCount(zr->obj);
    zfree(zr);
}

// Does nothing without a range. Afterwards the handle has none, so a new range may start.
void ZM_ZsetRangeStop(ZolvaModuleKey *kp) {
    if (!kp || !kp->zr) return;
    zsetRangeFree(kp->zr);
    kp->zr = nullptr;
}

// Also true when there is no handle or no range, so a loop on it stops at once.
int ZM_ZsetRangeEndReached(ZolvaModuleKey *kp) { return !kp || !kp->zr || kp->zr->er; }

// Tested on backward steps, where the minimum ends the walk. For a score range the member is not
// read, so it may be null.
static bool zsetRangeInMin(moduleZsetRange *zr, double score, sds ele) {
    return zr->type == ZRANGE_SCORE ? zslValueGteMin(score, &zr->rs) : zslLexValueGteMin(ele, &zr->lrs);
}

static bool zsetRangeInMax(moduleZsetRange *zr, double score, sds ele) {
    return zr->type == ZRANGE_SCORE ? zslValueLteMax(score, &zr->rs) : zslLexValueLteMax(ele, &zr->lrs);
}

/* The cursor now stands on the element at node or at (eptr, sptr) of o. */
static void zsetRangeSetPosition(moduleZsetRange *zr, robj *o, zskiplistNode *node, unsigned char *eptr,
                                 unsigned char *sptr) {
    // The member and score are copied out so the position outlives any change to the set. The
    // object is referenced so it stays allocated while the range caches pointers into it. The
    // epoch is stamped now.
    sdsfree(zr->ele);
    if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        zr->ele = sdsdup(node->ele);
        zr->score = node->score;
    } else {
        zr->ele = ziplistGetObject(eptr);
        zr->score = zzlGetScore(sptr);
    }
    zr->node = node;
    zr->eptr = eptr;
    zr->sptr = sptr;
    if (zr->obj != o) {
        if (zr->obj) decrRefCount(zr->obj);
        incrRefCount(o);
        zr->obj = o;
    }
    zr->epoch = moduleKeyspaceEpoch;
    zr->er = 0;
}

// er marks the end. The cached pointers are cleared so nothing steps from them again.
static void zsetRangeSetEnd(moduleZsetRange *zr) {
    zr->er = 1;
    zr->node = nullptr;
    zr->eptr = zr->sptr = nullptr;
}

/* (score, ele) against (s2, e2) in the set's order. */
static int zsetOrderCompare(double score, const char *ele, size_t len, double s2, sds e2) {
    // The set's order: by score, then bytewise by member, with a prefix before its longer form.
    // Example: (1, "ab") against (1, "abc") gives -1, and (2, "a") against (1, "z") gives 1.
    if (score != s2) return score < s2 ? -1 : 1;
    size_t l2 = sdslen(e2), minlen = len < l2 ? len : l2;
    int cmp = memcmp(ele, e2, minlen);
    if (cmp) return cmp;
    return len < l2 ? -1 : (len > l2 ? 1 : 0);
}

/* Ziplist entry's member and score against the remembered position. */
static int zzlCompareToPosition(unsigned char *eptr, unsigned char *sptr, double score, sds ele) {
    // ziplistGetObject returns a new sds, freed here once compared.
    sds e = ziplistGetObject(eptr);
    int cmp = zsetOrderCompare(zzlGetScore(sptr), e, sdslen(e), score, ele);
    sdsfree(e);
    return cmp;
}

/* Seeks the remembered (score, ele) in o: dir 0 finds the element itself,
 * 1 the first element after it, -1 the last element before it. Returns
 * whether one was found, with its position. */
static bool zsetSeek(robj *o, double score, sds ele, int dir, zskiplistNode **nodep, unsigned char **eptrp,
                     unsigned char **sptrp) {
    if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = ((zset *)o->ptr)->zsl;
        zskiplistNode *x = zsl->header;
        /* x: the last node before the position (dir -1), or at or before it. */
        for (int i = zsl->level - 1; i >= 0; i--) {
            while (x->level[i].forward) {
                zskiplistNode *f = x->level[i].forward;
                int cmp = zsetOrderCompare(f->score, f->ele, sdslen(f->ele), score, ele);
                // For dir -1 the descent stops before an equal node. Otherwise it passes through
                // it, so x becomes the element itself when present.
                if (cmp < 0 || (dir >= 0 && cmp == 0))
                    x = f;
                else
                    break;
            }
        }
        // Example: members (1,a) and (3,c), with the remembered position (2,b) deleted since. dir
        // 0 finds nothing, dir 1 gives (3,c) and dir -1 gives (1,a).
        zskiplistNode *found = nullptr;
        if (dir < 0) {
            found = x == zsl->header ? nullptr : x;
        } else if (dir > 0) {
            found = x->level[0].forward;
        } else if (x != zsl->header && zsetOrderCompare(x->score, x->ele, sdslen(x->ele), score, ele) == 0) {
            found = x;
        }
        *nodep = found;
        return found != nullptr;
    }
    // Compact encoding: a linear walk over member and score pairs, keeping the last pair ordered
    // before the position for dir -1.
    unsigned char *zl = (unsigned char *)o->ptr;
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
    unsigned char *before_e = nullptr, *before_s = nullptr;
    while (eptr) {
        int cmp = zzlCompareToPosition(eptr, sptr, score, ele);
        if (cmp >= 0) {
            if (dir == 0 && cmp != 0) return false;
            // When the walk stands on the element itself, dir 1 moves one pair further; there may
            // be none.
            if (dir > 0 && cmp == 0) {
                zzlNext(zl, &eptr, &sptr);
                if (!eptr) return false;
            }
            if (dir < 0) break;
            *eptrp = eptr;
            *sptrp = sptr;
            return true;
        }
        before_e = eptr;
        before_s = sptr;
        zzlNext(zl, &eptr, &sptr);
    }
    if (dir >= 0 || !before_e) return false;
    *eptrp = before_e;
    *sptrp = before_s;
    return true;
}

/* The value the range walks, when the key still holds a sorted set. */
static robj *zsetRangeValue(ZolvaModuleKey *kp) { return moduleKeyValueOfType(kp, OBJ_ZSET); }

/* Whether the cached pointers of the range may be used on o. */
static bool zsetRangeCacheValid(moduleZsetRange *zr, robj *o) {
    // Both conditions are needed. The key may now hold another set, or this set may have changed
    // since the pointers were taken.
    return zr->obj == o && zr->epoch == moduleKeyspaceEpoch;
}

// Validates before touching the handle. A key that is not a sorted set, or a bad lex range,
// returns ERR and leaves any earlier range in place. On success the new range replaces the old
// one, starts at its end, then moves onto the first or last element in range when there is one. An
// empty range is still OK, with the end reached.
static int zsetRangeStart(ZolvaModuleKey *kp, int type, double min, double max, int minex, int maxex, robj *lmin,
                          robj *lmax, bool first) {
    robj *o = zsetRangeValue(kp);
    if (o == nullptr) return ZOLVAMODULE_ERR;
    auto *zr = (moduleZsetRange *)zcalloc(sizeof(moduleZsetRange));
    zr->type = type;
    if (type == ZRANGE_SCORE) {
        // minex and maxex make the respective bound exclusive.
        zr->rs = {min, max, minex, maxex};
    } else if (!lmin || !lmax || zslParseLexRange(lmin, lmax, &zr->lrs) == C_ERR) {
        zfree(zr);
        return ZOLVAMODULE_ERR;
    }
    ZM_ZsetRangeStop(kp);
    kp->zr = zr;
    zsetRangeSetEnd(zr);
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr, *eptr;
        if (type == ZRANGE_SCORE)
            eptr = first ? zzlFirstInRange(zl, &zr->rs) : zzlLastInRange(zl, &zr->rs);
        else
            eptr = first ? zzlFirstInLexRange(zl, &zr->lrs) : zzlLastInLexRange(zl, &zr->lrs);
        if (eptr) zsetRangeSetPosition(zr, o, nullptr, eptr, ziplistNext(zl, eptr));
    } else {
        zskiplist *zsl = ((zset *)o->ptr)->zsl;
        zskiplistNode *node;
        if (type == ZRANGE_SCORE)
            node = first ? zslFirstInRange(zsl, &zr->rs) : zslLastInRange(zsl, &zr->rs);
        else
            node = first ? zslFirstInLexRange(zsl, &zr->lrs) : zslLastInLexRange(zsl, &zr->lrs);
        if (node) zsetRangeSetPosition(zr, o, node, nullptr, nullptr);
    }
    return ZOLVAMODULE_OK;
}

int ZM_ZsetFirstInScoreRange(ZolvaModuleKey *kp, double min, double max, int minex, int maxex) {
    return zsetRangeStart(kp, ZRANGE_SCORE, min, max, minex, maxex, nullptr, nullptr, true);
}
int ZM_ZsetLastInScoreRange(ZolvaModuleKey *kp, double min, double max, int minex, int maxex) {
    return zsetRangeStart(kp, ZRANGE_SCORE, min, max, minex, maxex, nullptr, nullptr, false);
}
int ZM_ZsetFirstInLexRange(ZolvaModuleKey *kp, ZolvaModuleString *min, ZolvaModuleString *max) {
    return zsetRangeStart(kp, ZRANGE_LEX, 0, 0, 0, 0, min, max, true);
}
int ZM_ZsetLastInLexRange(ZolvaModuleKey *kp, ZolvaModuleString *min, ZolvaModuleString *max) {
    return zsetRangeStart(kp, ZRANGE_LEX, 0, 0, 0, 0, min, max, false);
}

// Null at the end, or once the key no longer holds a sorted set. With a stale cache the remembered
// element is looked up exactly; if it was removed meanwhile, null is returned and the range stays
// where it was. The member comes back as a new string in auto memory.
ZolvaModuleString *ZM_ZsetRangeCurrentElement(ZolvaModuleKey *kp, double *score) {
    moduleZsetRange *zr = kp ? kp->zr : nullptr;
    if (!zr || zr->er) return nullptr;
    robj *o = zsetRangeValue(kp);
    if (o == nullptr) return nullptr;
    if (!zsetRangeCacheValid(zr, o)) {
        /* Changed since the last step: the element must still be there. */
        zskiplistNode *node = nullptr;
        unsigned char *eptr = nullptr, *sptr = nullptr;
        if (!zsetSeek(o, zr->score, zr->ele, 0, &node, &eptr, &sptr)) return nullptr;
        zsetRangeSetPosition(zr, o, node, eptr, sptr);
    }
    if (score) *score = zr->score;
    robj *ele = createStringObject(zr->ele, sdslen(zr->ele));
    autoMemoryAdd(kp->ctx, ZOLVAMODULE_AM_STRING, ele);
    return ele;
}

/* One step forwards (dir 1) or backwards (-1). */
static int zsetRangeStep(ZolvaModuleKey *kp, int dir) {
    // Returns 1 when the cursor moved onto an element in range. With a valid cache it follows the
    // pointers. Otherwise it seeks the first element after, or the last before, the remembered
    // one, so removed elements are skipped and new ones are met in order. Only the far bound is
    // tested, since the walk moves away from the near one.
    moduleZsetRange *zr = kp ? kp->zr : nullptr;
    if (!zr || zr->er) return 0;
    robj *o = zsetRangeValue(kp);
    // The key was deleted, or now holds another type, so the walk ends.
    if (o == nullptr) {
        zsetRangeSetEnd(zr);
        return 0;
    }
    zskiplistNode *node = nullptr;
    unsigned char *eptr = nullptr, *sptr = nullptr;
    bool found;
    if (zsetRangeCacheValid(zr, o)) {
        if (o->encoding == OBJ_ENCODING_SKIPLIST) {
            node = dir > 0 ? zr->node->level[0].forward : zr->node->backward;
            found = node != nullptr;
        } else {
            eptr = zr->eptr;
            sptr = zr->sptr;
            if (dir > 0)
                zzlNext((unsigned char *)o->ptr, &eptr, &sptr);
            else
                zzlPrev((unsigned char *)o->ptr, &eptr, &sptr);
            found = eptr != nullptr;
        }
    } else {
        found = zsetSeek(o, zr->score, zr->ele, dir, &node, &eptr, &sptr);
    }
    if (!found) {
        zsetRangeSetEnd(zr);
        return 0;
    }
    /* In range? Forwards the maximum bounds the walk, backwards the minimum. */
    bool inrange;
    if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        inrange = dir > 0 ? zsetRangeInMax(zr, node->score, node->ele) : zsetRangeInMin(zr, node->score, node->ele);
    } else {
        double s = zzlGetScore(sptr);
        // The member is decoded only for a lex range; score ranges pass null.
        sds e = zr->type == ZRANGE_LEX ? ziplistGetObject(eptr) : nullptr;
        inrange = dir > 0 ? zsetRangeInMax(zr, s, e) : zsetRangeInMin(zr, s, e);
        sdsfree(e);
    }
    if (!inrange) {
        zsetRangeSetEnd(zr);
        return 0;
    }
    zsetRangeSetPosition(zr, o, node, eptr, sptr);
    return 1;
}

int ZM_ZsetRangeNext(ZolvaModuleKey *kp) { return zsetRangeStep(kp, 1); }
int ZM_ZsetRangePrev(ZolvaModuleKey *kp) { return zsetRangeStep(kp, -1); }

/* ------------------------------------------------------------------------ */
/* Hashes                                                                   */
/* ------------------------------------------------------------------------ */

#define MODULE_HASH_FLAGS                                                                                       \
    (ZOLVAMODULE_HASH_NX | ZOLVAMODULE_HASH_XX | ZOLVAMODULE_HASH_CFIELDS | ZOLVAMODULE_HASH_EXISTS |            \
     ZOLVAMODULE_HASH_COUNT_ALL)

// With ZOLVAMODULE_HASH_CFIELDS the field arguments are C strings, otherwise module strings.
// Either way the result is an sds copy that the caller owns.
static sds moduleHashField(int flags, void *field) {
    if (flags & ZOLVAMODULE_HASH_CFIELDS) return sdsnew((const char *)field);
    return moduleStringSds((robj *)field);
}

// Arguments are field/value pairs ending with a null field. errno tells the failure: EINVAL for a
// null handle or unknown flag, ENOTSUP for another type, EBADF for a read handle; a count of 0
// sets ENOENT. A value of ZOLVAMODULE_HASH_DELETE removes the field. NX and XX skip pairs by
// whether the field exists. The key is created only at the first real set, so a call made only of
// deletes never creates it.
int ZM_HashSet(ZolvaModuleKey *kp, int flags, ...) {
    if (!kp || (flags & ~MODULE_HASH_FLAGS)) {
        errno = EINVAL;
        return 0;
    }
    robj *o = moduleKeyValue(kp);
    if (o && o->type != OBJ_HASH) {
        errno = ENOTSUP;
        return 0;
    }
    if (!(kp->mode & ZOLVAMODULE_WRITE)) {
        errno = EBADF;
        return 0;
    }
    int count = 0;
    long long set = 0, deleted = 0;
    va_list ap;
    va_start(ap, flags);
    while (true) {
        void *fieldarg = va_arg(ap, void *);
        if (fieldarg == nullptr) break;
        robj *value = va_arg(ap, robj *);
        sds field = moduleHashField(flags, fieldarg);
        if (flags & (ZOLVAMODULE_HASH_NX | ZOLVAMODULE_HASH_XX)) {
            bool exists = o && hashTypeExists(o, field);
            if (((flags & ZOLVAMODULE_HASH_XX) && !exists) || ((flags & ZOLVAMODULE_HASH_NX) && exists)) {
                sdsfree(field);
                continue;
            }
        }
        if (value == ZOLVAMODULE_HASH_DELETE) {
            if (o && hashTypeDelete(o, field)) {
                count++;
                deleted++;
            }
            sdsfree(field);
            continue;
        }
        if (o == nullptr) {
            o = createHashObject();
            dbAdd(kp->db, kp->key, o);
            moduleKeyValue(kp);
        }
        // hashTypeSet takes over both the field and the value copy, so neither is freed here. The
        // pair counts when hashTypeSet answers non-zero, or always with COUNT_ALL.
        int updated = hashTypeSet(o, field, moduleStringSds(value), HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        if (updated || (flags & ZOLVAMODULE_HASH_COUNT_ALL)) count++;
        set++;
    }
    va_end(ap);
    // dirty counts each set and each delete, and the events come in the order hset then hdel. A
    // hash left empty is deleted along with its key.
    if (set) moduleKeyChanged(kp, NOTIFY_HASH, "hset", set);
    if (deleted) moduleKeyChanged(kp, NOTIFY_HASH, "hdel", deleted);
    if (o && hashTypeLength(o) == 0) moduleKeyDeleteEmpty(kp);
    errno = count == 0 ? ENOENT : 0;
    return count;
}

// Pairs again. With ZOLVAMODULE_HASH_EXISTS, each field is followed by an int * that gets 0 or 1.
// Otherwise it is followed by a robj ** that gets a decoded string in auto memory, or null. A
// missing key reports every field as absent; only another type gives ERR.
int ZM_HashGet(ZolvaModuleKey *kp, int flags, ...) {
    robj *o = moduleKeyValue(kp);
    if (o && o->type != OBJ_HASH) return ZOLVAMODULE_ERR;
    va_list ap;
    va_start(ap, flags);
    while (true) {
        void *fieldarg = va_arg(ap, void *);
        if (fieldarg == nullptr) break;
        sds field = moduleHashField(flags, fieldarg);
        if (flags & ZOLVAMODULE_HASH_EXISTS) {
            int *existsptr = va_arg(ap, int *);
            *existsptr = o ? hashTypeExists(o, field) : 0;
        } else {
            robj **valueptr = va_arg(ap, robj **);
            *valueptr = o ? hashTypeGetValueObject(o, field) : nullptr;
            if (*valueptr) {
                robj *decoded = getDecodedObject(*valueptr);
                decrRefCount(*valueptr);
                *valueptr = decoded;
                autoMemoryAdd(kp->ctx, ZOLVAMODULE_AM_STRING, decoded);
            }
        }
        sdsfree(field);
    }
    va_end(ap);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Streams                                                                  */
/* ------------------------------------------------------------------------ */

/* The iterator of a handle. Between calls it holds no pointer into the
 * stream but through `si`, which is used only while the key still holds
 * obj and the epoch is unchanged; otherwise it is started again after the
 * last entry returned. The current entry's fields are copied out when the
 * entry is reached, so reading them never touches the stream. */
struct moduleStreamIter {
    int flags;
    bool has_start, has_end;
    // Inclusive bounds. EXCLUSIVE has already been turned into inclusive ones at start.
    streamID start, end;
    bool has_last;              /* an entry was returned: `last` */
    streamID last;
    bool live;                  /* si is started */
    streamIterator si;
    robj *obj;                  /* referenced while live */
    // The epoch when the entry was last read through si.
    uint64_t epoch;
    bool has_current;           /* NextID returned `last` and it was not deleted */
    sds *fields;                /* field, value, field, value ... */
    // numfields is the number of pairs in fields; nextfield is the index of the pair NextField
    // returns next.
    int64_t numfields, nextfield;
};

// Drops the copied pairs. has_current goes false, so NextField and IteratorDelete refuse until the
// next NextID.
static void streamIterDropCurrent(moduleStreamIter *it) {
    for (int64_t j = 0; j < it->numfields * 2; j++) sdsfree(it->fields[j]);
    zfree(it->fields);
    it->fields = nullptr;
    it->numfields = it->nextfield = 0;
    it->has_current = false;
}

// Stops the underlying iterator and releases the stream object. It is a no-op when the iterator
// was never started.
static void streamIterStopLive(moduleStreamIter *it) {
    if (!it->live) return;
    streamIteratorStop(&it->si);
    decrRefCount(it->obj);
    it->obj = nullptr;
    it->live = false;
}

static void streamIterFree(moduleStreamIter *it) {
    streamIterStopLive(it);
    streamIterDropCurrent(it);
    zfree(it);
}

// Clears the per-handle walk state. stream_added is set only for appends to a stream that already
// existed, so readers blocked on it are woken once here, not on each append.
void moduleKeyReleaseState(ZolvaModuleKey *kp) {
    ZM_ZsetRangeStop(kp);
    if (kp->si) {
        streamIterFree(kp->si);
        kp->si = nullptr;
    }
    if (kp->stream_added) {
        kp->stream_added = 0;
        if (moduleKeyValueOfType(kp, OBJ_STREAM)) signalKeyAsReady(kp->db, kp->key, OBJ_STREAM);
    }
}

static void streamIdFromModule(const ZolvaModuleStreamID *in, streamID *out) {
    out->ms = in->ms;
    out->seq = in->seq;
}

static void streamIdToModule(const streamID *in, ZolvaModuleStreamID *out) {
    out->ms = in->ms;
    out->seq = in->seq;
}

/* errno and the result for a failed stream call. */
static int streamFail(int err) {
    errno = err;
    return ZOLVAMODULE_ERR;
}

// errno on failure: EINVAL for bad flags or arguments, ENOTSUP for another type, EBADF for a read
// handle, EDOM for an ID of 0-0 or one not above the last ID. ERANGE means the entries total more
// than 1 GiB, and EFBIG means the stream's last ID is already the maximum. All checks run before
// any key is created.
int ZM_StreamAdd(ZolvaModuleKey *kp, int flags, ZolvaModuleStreamID *id, ZolvaModuleString **argv,
                 int64_t numfields) {
    if (!kp || (flags & ~ZOLVAMODULE_STREAM_ADD_AUTOID) || (!argv && numfields != 0) || numfields < 0 ||
        (!id && !(flags & ZOLVAMODULE_STREAM_ADD_AUTOID)))
        return streamFail(EINVAL);
    robj *o = moduleKeyValue(kp);
    if (o && o->type != OBJ_STREAM) return streamFail(ENOTSUP);
    if (!(kp->mode & ZOLVAMODULE_WRITE)) return streamFail(EBADF);
    streamID use_id;
    if (!(flags & ZOLVAMODULE_STREAM_ADD_AUTOID)) {
        streamIdFromModule(id, &use_id);
        if (use_id.ms == 0 && use_id.seq == 0) return streamFail(EDOM);
    }
    uint64_t totelelen = 0;
    for (int64_t j = 0; j < numfields * 2; j++) totelelen += stringObjectLen(argv[j]);
    if (totelelen > (1ULL << 30)) return streamFail(ERANGE);
    bool existed = o != nullptr;
    if (o) {
        stream *s = (stream *)o->ptr;
        if (s->last_id.ms == UINT64_MAX && s->last_id.seq == UINT64_MAX) return streamFail(EFBIG);
        // Example: with last ID 5-3, the IDs 5-3 and 5-2 are refused and 5-4 is accepted.
        if (!(flags & ZOLVAMODULE_STREAM_ADD_AUTOID) && streamCompareID(&use_id, &s->last_id) <= 0)
            return streamFail(EDOM);
    }
    if (!o) {
        o = createStreamObject();
        dbAdd(kp->db, kp->key, o); /* wakes readers blocked on the key */
        moduleKeyValue(kp);
    }
    streamID added;
    if (streamAppendItem((stream *)o->ptr, argv, numfields, &added,
                         (flags & ZOLVAMODULE_STREAM_ADD_AUTOID) ? nullptr : &use_id) == C_ERR) {
        int err = errno;
        /* Checked above, so only a refused clock or size gets here; a stream
         * created for it goes again. */
        if (!existed) {
            dbDelete(kp->db, kp->key);
            kp->value = nullptr;
        }
        // Any errno other than EDOM is reported as ERANGE.
        return streamFail(err == EDOM ? EDOM : ERANGE);
    }
    // id receives the ID actually used, also when it was generated.
    if (id) streamIdToModule(&added, id);
    if (existed) kp->stream_added = 1;
    moduleKeyChanged(kp, NOTIFY_STREAM, "xadd", 1);
    errno = 0;
    return ZOLVAMODULE_OK;
}

// Refused while an iterator is open on the handle. ENOENT when no entry has the ID.
int ZM_StreamDelete(ZolvaModuleKey *kp, ZolvaModuleStreamID *id) {
    if (!kp || !id) return streamFail(EINVAL);
    robj *o = moduleKeyValueOfType(kp, OBJ_STREAM);
    if (!o) return streamFail(ENOTSUP);
    if (!(kp->mode & ZOLVAMODULE_WRITE) || kp->si) return streamFail(EBADF);
    streamID sid;
    streamIdFromModule(id, &sid);
    if (!streamDeleteItem((stream *)o->ptr, &sid)) return streamFail(ENOENT);
    moduleKeyChanged(kp, NOTIFY_STREAM, "xdel", 1);
    errno = 0;
    return ZOLVAMODULE_OK;
}

// Records the bounds only; the stream is first read at the first NextID. Missing bounds mean the
// full range from 0-0 to the maximum ID. EXCLUSIVE moves each given bound inward by one ID: start
// 5-3 becomes 5-4, and end 5-0 becomes 4 with the maximum sequence. A bound that cannot move gives
// EDOM. A handle holds one iterator at a time (EBADF otherwise).
int ZM_StreamIteratorStart(ZolvaModuleKey *kp, int flags, ZolvaModuleStreamID *startid,
                           ZolvaModuleStreamID *endid) {
    if (!kp || (flags & ~(ZOLVAMODULE_STREAM_ITERATOR_EXCLUSIVE | ZOLVAMODULE_STREAM_ITERATOR_REVERSE)))
        return streamFail(EINVAL);
    if (!moduleKeyValueOfType(kp, OBJ_STREAM)) return streamFail(ENOTSUP);
    if (kp->si) return streamFail(EBADF);
    streamID start = {0, 0}, end = {UINT64_MAX, UINT64_MAX};
    if (startid) streamIdFromModule(startid, &start);
    if (endid) streamIdFromModule(endid, &end);
    if (flags & ZOLVAMODULE_STREAM_ITERATOR_EXCLUSIVE) {
        if (startid && streamIncrID(&start) != C_OK) return streamFail(EDOM);
        if (endid && streamDecrID(&end) != C_OK) return streamFail(EDOM);
    }
    auto *it = (moduleStreamIter *)zcalloc(sizeof(moduleStreamIter));
    it->flags = flags;
    it->start = start;
    it->end = end;
    kp->si = it;
    errno = 0;
    return ZOLVAMODULE_OK;
}

// EBADF when no iterator is open. Otherwise it frees the iterator with its copies and reference.
int ZM_StreamIteratorStop(ZolvaModuleKey *kp) {
    if (!kp || !kp->si) return streamFail(EBADF);
    streamIterFree(kp->si);
    kp->si = nullptr;
    errno = 0;
    return ZOLVAMODULE_OK;
}

/* Starts the underlying iterator on o after the last entry returned. False
 * when nothing is left to walk. */
static bool streamIterSeek(moduleStreamIter *it, robj *o) {
    // Once an entry was returned, the near bound moves just past it. Forward, a last ID of 7-2
    // makes the start 7-3; in reverse, the end becomes 7-1. The result is false when that step
    // overflows or the bounds cross, meaning the walk is done. The object is referenced while the
    // iterator runs on it.
    streamIterStopLive(it);
    bool rev = it->flags & ZOLVAMODULE_STREAM_ITERATOR_REVERSE;
    streamID start = it->start, end = it->end;
    if (it->has_last) {
        streamID next = it->last;
        if (rev) {
            if (streamDecrID(&next) != C_OK) return false;
            end = next;
        } else {
            if (streamIncrID(&next) != C_OK) return false;
            start = next;
        }
    }
    if (streamCompareID(&start, &end) > 0) return false;
    streamIteratorStart(&it->si, (stream *)o->ptr, &start, &end, rev);
    incrRefCount(o);
    it->obj = o;
    it->live = true;
    return true;
}

// Each call discards the previous entry's copies. The running iterator is reused only while it is
// live, on the same object, with the epoch unmoved. Otherwise it seeks past the last returned ID,
// so entries deleted or added meanwhile are handled by position. All pairs of the entry are copied
// out at once. ENOENT at the end, which also stops the underlying iterator.
int ZM_StreamIteratorNextID(ZolvaModuleKey *kp, ZolvaModuleStreamID *id, long *numfields) {
    if (!kp || !kp->si) return streamFail(EBADF);
    moduleStreamIter *it = kp->si;
    streamIterDropCurrent(it);
    robj *o = moduleKeyValueOfType(kp, OBJ_STREAM);
    bool ok = o != nullptr;
    if (ok && !(it->live && it->obj == o && it->epoch == moduleKeyspaceEpoch)) ok = streamIterSeek(it, o);
    streamID sid;
    int64_t nf = 0;
    if (ok) ok = streamIteratorGetID(&it->si, &sid, &nf);
    if (!ok) {
        streamIterStopLive(it);
        return streamFail(ENOENT);
    }
    // At least one slot is allocated, so an entry with no fields still gets a buffer.
    it->fields = (sds *)zmalloc(sizeof(sds) * (size_t)(nf ? nf * 2 : 1));
    for (int64_t j = 0; j < nf; j++) {
        unsigned char *f, *v;
        int64_t flen, vlen;
        streamIteratorGetField(&it->si, &f, &v, &flen, &vlen);
        it->fields[j * 2] = sdsnewlen(f, (size_t)flen);
        it->fields[j * 2 + 1] = sdsnewlen(v, (size_t)vlen);
    }
    it->numfields = nf;
    it->has_current = true;
    it->has_last = true;
    it->last = sid;
    it->epoch = moduleKeyspaceEpoch;
    if (id) streamIdToModule(&sid, id);
    if (numfields) *numfields = (long)nf;
    errno = 0;
    return ZOLVAMODULE_OK;
}

// Returns the next copied pair as new strings in auto memory. ENOENT without a current entry or
// after its last pair. Either output may be null to skip it.
int ZM_StreamIteratorNextField(ZolvaModuleKey *kp, ZolvaModuleString **field_ptr, ZolvaModuleString **value_ptr) {
    if (!kp || !kp->si) return streamFail(EBADF);
    moduleStreamIter *it = kp->si;
    if (!it->has_current || it->nextfield >= it->numfields) return streamFail(ENOENT);
    sds f = it->fields[it->nextfield * 2], v = it->fields[it->nextfield * 2 + 1];
    it->nextfield++;
    if (field_ptr) {
        *field_ptr = createStringObject(f, sdslen(f));
        autoMemoryAdd(kp->ctx, ZOLVAMODULE_AM_STRING, *field_ptr);
    }
    if (value_ptr) {
        *value_ptr = createStringObject(v, sdslen(v));
        autoMemoryAdd(kp->ctx, ZOLVAMODULE_AM_STRING, *value_ptr);
    }
    errno = 0;
    return ZOLVAMODULE_OK;
}

// Deletes the entry NextID returned last. ENOENT when there is none, when it was already deleted
// through this call, or when the key or entry is gone.
int ZM_StreamIteratorDelete(ZolvaModuleKey *kp) {
    if (!kp || !kp->si || !(kp->mode & ZOLVAMODULE_WRITE)) return streamFail(EBADF);
    moduleStreamIter *it = kp->si;
    if (!it->has_current) return streamFail(ENOENT);
    robj *o = moduleKeyValueOfType(kp, OBJ_STREAM);
    streamID sid = it->last;
    streamIterDropCurrent(it);
    /* The walk continues after the entry, from a fresh seek. */
    streamIterStopLive(it);
    if (!o || !streamDeleteItem((stream *)o->ptr, &sid)) return streamFail(ENOENT);
    moduleKeyChanged(kp, NOTIFY_STREAM, "xdel", 1);
    errno = 0;
    return ZOLVAMODULE_OK;
}

// Returns the number of entries removed, or -1 with errno set to EINVAL, ENOTSUP or EBADF. The
// event and dirty count appear only when something was removed. With APPROX, streamTrimByLength
// and streamTrimByID may remove fewer entries than asked.
static long long moduleStreamTrim(ZolvaModuleKey *kp, int flags, bool bylen, long long length,
                                  ZolvaModuleStreamID *id) {
    if (!kp || (flags & ~ZOLVAMODULE_STREAM_TRIM_APPROX) || (bylen && length < 0) || (!bylen && !id)) {
        errno = EINVAL;
        return -1;
    }
    robj *o = moduleKeyValueOfType(kp, OBJ_STREAM);
    if (!o) {
        errno = ENOTSUP;
        return -1;
    }
    if (!(kp->mode & ZOLVAMODULE_WRITE)) {
        errno = EBADF;
        return -1;
    }
    int approx = (flags & ZOLVAMODULE_STREAM_TRIM_APPROX) != 0;
    int64_t deleted;
    if (bylen) {
        deleted = streamTrimByLength((stream *)o->ptr, length, approx);
    } else {
        streamID minid;
        streamIdFromModule(id, &minid);
        deleted = streamTrimByID((stream *)o->ptr, minid, approx);
    }
    if (deleted) moduleKeyChanged(kp, NOTIFY_STREAM, "xtrim", deleted);
    errno = 0;
    return deleted;
}

long long ZM_StreamTrimByLength(ZolvaModuleKey *kp, int flags, long long length) {
    return moduleStreamTrim(kp, flags, true, length, nullptr);
}

long long ZM_StreamTrimByID(ZolvaModuleKey *kp, int flags, ZolvaModuleStreamID *id) {
    return moduleStreamTrim(kp, flags, false, 0, id);
}

ZolvaModuleString *ZM_CreateStringFromStreamID(ZolvaModuleCtx *ctx, const ZolvaModuleStreamID *id) {
    streamID sid = {id->ms, id->seq};
    robj *o = createObjectFromStreamID(&sid);
    autoMemoryAdd(ctx, ZOLVAMODULE_AM_STRING, o);
    return o;
}

// ERR when the string is not a valid stream ID; id is then left untouched.
int ZM_StringToStreamID(const ZolvaModuleString *str, ZolvaModuleStreamID *id) {
    streamID sid;
    if (streamParseID(str, &sid) != C_OK) return ZOLVAMODULE_ERR;
    streamIdToModule(&sid, id);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Scanning                                                                 */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleScanCursor {
    unsigned long cursor;
    // Set once a scan came back to cursor 0. A fresh cursor also starts at 0, so the cursor alone
    // cannot tell the two apart.
    int done;
};

ZolvaModuleScanCursor *ZM_ScanCursorCreate(void) {
    return (ZolvaModuleScanCursor *)zcalloc(sizeof(ZolvaModuleScanCursor));
}

void ZM_ScanCursorRestart(ZolvaModuleScanCursor *cursor) {
    cursor->cursor = 0;
    cursor->done = 0;
}

void ZM_ScanCursorDestroy(ZolvaModuleScanCursor *cursor) { zfree(cursor); }

/* One step of a table scan collects copies; the callbacks run after it, so
 * they may change the table freely. */
struct scanCollected {
    // Holds pairs of copies. The second of a pair is null for key names and set members.
    sds *items;
    size_t len, cap;
};

// Grows by doubling from 32 slots, that is 16 pairs. Each copy belongs to the collection until
// scanCollectedFree.
static void scanCollect(scanCollected *sc, sds a, sds b) {
    if (sc->len + 2 > sc->cap) {
        sc->cap = sc->cap ? sc->cap * 2 : 32;
        sc->items = (sds *)zrealloc(sc->items, sizeof(sds) * sc->cap);
    }
    sc->items[sc->len++] = a;
    sc->items[sc->len++] = b;
}

static void scanCollectedFree(scanCollected *sc) {
    for (size_t j = 0; j < sc->len; j++) sdsfree(sc->items[j]);
    zfree(sc->items);
}

static void scanKeyspaceCallback(void *privdata, const dictEntry *de) {
    scanCollect((scanCollected *)privdata, sdsdup((sds)dictGetKey(de)), nullptr);
}

// One dictScan step over the context's database collects key names. The callback then runs for
// each name with a read handle built on the spot, whose range or iterator is released afterwards.
// Returns 1 while more steps remain. After the end it returns 0 with errno ENOENT until
// ZM_ScanCursorRestart. A key may be reported in more than one step.
int ZM_Scan(ZolvaModuleCtx *ctx, ZolvaModuleScanCursor *cursor, ZolvaModuleScanCB fn, void *privdata) {
    if (cursor->done) {
        errno = ENOENT;
        return 0;
    }
    zolvaDb *db = ctx->client->db;
    scanCollected sc = {};
    unsigned long next = dictScan(db->dict, cursor->cursor, scanKeyspaceCallback, nullptr, &sc);
    for (size_t j = 0; j < sc.len; j += 2) {
        robj *keyname = createStringObject(sc.items[j], sdslen(sc.items[j]));
        robj *value = dbFindValue(db->dict, sc.items[j]);
        /* An earlier callback may have deleted it. */
        if (value) {
            ZolvaModuleKey kp = {};
            kp.ctx = ctx;
            kp.db = db;
            kp.key = keyname;
            kp.value = value;
            kp.mode = ZOLVAMODULE_READ;
            fn(ctx, keyname, &kp, privdata);
            moduleKeyReleaseState(&kp);
        }
        decrRefCount(keyname);
    }
    scanCollectedFree(&sc);
    cursor->cursor = next;
    if (next == 0) cursor->done = 1;
    errno = 0;
    return !cursor->done;
}

struct scanKeyCollect {
    scanCollected sc;
    int type;
};

// Copies one table entry: a hash value as it is, a sorted-set score formatted as text, and a set
// member with no value.
static void scanValueCallback(void *privdata, const dictEntry *de) {
    auto *skc = (scanKeyCollect *)privdata;
    sds field = sdsdup((sds)dictGetKey(de)), value = nullptr;
    if (skc->type == OBJ_HASH) {
        value = sdsdup((sds)dictGetVal(de));
    } else if (skc->type == OBJ_ZSET) {
        char buf[MAX_LONG_DOUBLE_CHARS];
        int len = ld2string(buf, sizeof(buf), *(double *)dictGetVal(de), LD_STR_AUTO);
        value = sdsnewlen(buf, (size_t)len);
    }
    scanCollect(&skc->sc, field, value);
}

/* Every field and value of a compact encoding, copied. */
static void scanCompactValue(robj *o, scanCollected *sc) {
    // An intset yields each integer as decimal text. Other compact values are ziplists of
    // alternating field and value entries (hash field and value, or sorted-set member and score),
    // read two at a time.
    if (o->type == OBJ_SET) {
        int64_t v;
        for (uint32_t i = 0; intsetGet((intset *)o->ptr, i, &v); i++) scanCollect(sc, sdsfromlonglong(v), nullptr);
        return;
    }
    unsigned char *zl = (unsigned char *)o->ptr;
    unsigned char *p = ziplistIndex(zl, 0);
    while (p) {
        sds field = ziplistGetObject(p);
        p = ziplistNext(zl, p);
        serverAssert(p != nullptr);
        sds value = ziplistGetObject(p);
        p = ziplistNext(zl, p);
        scanCollect(sc, field, value);
    }
}

// EINVAL unless the key holds a set, hash or sorted set; ENOENT once the scan is done. Hash-table
// encodings are scanned one dictScan step per call. A compact encoding is delivered whole in one
// call, with the cursor set to 1 and marked done. The callback gets temporary strings that are
// freed after it returns, and a null value for sets.
int ZM_ScanKey(ZolvaModuleKey *kp, ZolvaModuleScanCursor *cursor, ZolvaModuleScanKeyCB fn, void *privdata) {
    robj *o = kp ? moduleKeyValue(kp) : nullptr;
    if (!o || (o->type != OBJ_SET && o->type != OBJ_HASH && o->type != OBJ_ZSET)) {
        errno = EINVAL;
        return 0;
    }
    if (cursor->done) {
        errno = ENOENT;
        return 0;
    }
    scanKeyCollect skc = {{}, (int)o->type};
    dict *ht = nullptr;
    if (o->type == OBJ_SET && o->encoding == OBJ_ENCODING_HT) ht = (dict *)o->ptr;
    else if (o->type == OBJ_HASH && o->encoding == OBJ_ENCODING_HT) ht = (dict *)o->ptr;
    else if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST) ht = ((zset *)o->ptr)->dict;
    int more;
    if (ht) {
        cursor->cursor = dictScan(ht, cursor->cursor, scanValueCallback, nullptr, &skc);
        more = cursor->cursor != 0;
    } else {
        scanCompactValue(o, &skc.sc);
        cursor->cursor = 1;
        more = 0;
    }
    if (!more) cursor->done = 1;
    for (size_t j = 0; j < skc.sc.len; j += 2) {
        robj *field = createStringObject(skc.sc.items[j], sdslen(skc.sc.items[j]));
        robj *value = skc.sc.items[j + 1] ? createStringObject(skc.sc.items[j + 1], sdslen(skc.sc.items[j + 1]))
                                          : nullptr;
        fn(kp, field, value, privdata);
        decrRefCount(field);
        if (value) decrRefCount(value);
    }
    scanCollectedFree(&skc.sc);
    errno = 0;
    return more;
}
