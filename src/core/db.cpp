/* The keyspace: databases, key lookups and changes, and the generic keyspace
 * commands (DEL, EXISTS, SELECT, KEYS, SCAN, RENAME, MOVE, COPY, SWAPDB,
 * FLUSHDB, FLUSHALL, ...).
 *
 * Whatever a subsystem must learn about a key change is told from here, at
 * one point per kind of change: expiry (expire.h), access statistics
 * (evict.h), background freeing (lazyfree.h), and blocked clients, WATCH,
 * tracking, keyspace events, modules and the cluster slot index (hooks.h). */
#include "core/db.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/adlist.h"
#include "base/intset.h"
#include "base/sds.h"
#include "base/shortbytes.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/clientadmin.h"
#include "core/config.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "memory/lazyfree.h"
#include "persist/snapshot.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_zset.h" /* the member dict that ZSCAN walks */

/* ------------------------------------------------------------------------ */
/* Table kinds                                                              */
/* ------------------------------------------------------------------------ */

uint64_t dictSdsHash(const void *key) { return dictGenHashFunction(key, sdslen((sds)key)); }

/* Most keys are at most 16 bytes: whole words compared in place of a
 * library call for every entry a lookup meets. */
static inline bool sdsKeysEqual(const void *key1, const void *key2) {
    size_t l1 = sdslen((sds)key1), l2 = sdslen((sds)key2);
    if (l1 != l2) return false;
    if (l1 <= SHORT_BYTES_MAX)
        return equalShortBytes(static_cast<const char *>(key1), static_cast<const char *>(key2), l1);
    return memcmp(key1, key2, l1) == 0;
}

int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    return sdsKeysEqual(key1, key2);
}

uint64_t dictSdsCaseHash(const void *key) {
    return dictGenCaseHashFunction((const unsigned char *)key, sdslen((sds)key));
}

/* Lengths first: names are binary safe, and "get\0x" is not GET. */
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    size_t l1 = sdslen((sds)key1), l2 = sdslen((sds)key2);
    return l1 == l2 && strncasecmp((const char *)key1, (const char *)key2, l1) == 0;
}

void dictSdsDestructor(void *privdata, void *val) {
    (void)privdata;
    sdsfree((sds)val);
}

uint64_t dictObjHash(const void *key) {
    const robj *o = (const robj *)key;
    return dictGenHashFunction(o->ptr, sdslen((sds)o->ptr));
}

int dictObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    const robj *o1 = (const robj *)key1, *o2 = (const robj *)key2;
    return dictSdsKeyCompare(privdata, o1->ptr, o2->ptr);
}

/* Integer-encoded keys hash as their decimal text, so that "12" finds the
 * same entry whatever its encoding. */
uint64_t dictEncObjHash(const void *key) {
    robj *o = (robj *)key;
    if (sdsEncodedObject(o)) return dictGenHashFunction(o->ptr, sdslen((sds)o->ptr));
    if (o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), (long)o->ptr);
        return dictGenHashFunction((unsigned char *)buf, len);
    }
    serverPanic("Unknown string encoding");
}

int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    robj *o1 = (robj *)key1, *o2 = (robj *)key2;
    if (o1->encoding == OBJ_ENCODING_INT && o2->encoding == OBJ_ENCODING_INT) return o1->ptr == o2->ptr;

    /* Static objects cannot be retained, and they are always sds-encoded. */
    if (o1->refcount != OBJ_STATIC_REFCOUNT) o1 = getDecodedObject(o1);
    if (o2->refcount != OBJ_STATIC_REFCOUNT) o2 = getDecodedObject(o2);
    int cmp = dictSdsKeyCompare(privdata, o1->ptr, o2->ptr);
    if (o1->refcount != OBJ_STATIC_REFCOUNT) decrRefCount(o1);
    if (o2->refcount != OBJ_STATIC_REFCOUNT) decrRefCount(o2);
    return cmp;
}

void dictObjectDestructor(void *privdata, void *val) {
    (void)privdata;
    if (val == nullptr) return; /* lazy freeing may have taken the value already */
    decrRefCount((robj *)val);
}

void dictListDestructor(void *privdata, void *val) {
    (void)privdata;
    listRelease((list *)val);
}

int dictExpandAllowed(size_t moreMem, double usedRatio) {
    if (usedRatio <= 1.618) return !overMaxmemoryAfterAlloc(moreMem);
    return 1;
}

size_t dictSdsEmbedSize(const void *key) { return sdsEmbeddedSize(sdslen(static_cast<sds>(const_cast<void *>(key)))); }

void *dictSdsEmbed(void *buf, const void *key) {
    sds s = static_cast<sds>(const_cast<void *>(key));
    return sdsWriteEmbedded(buf, s, sdslen(s));
}

/* The value area of a keyspace entry (db.h): an embedded small string owns
 * nothing outside the entry; a pointer is the entry's reference. */
static void dbValueDestructor(void *privdata, void *area) {
    (void)privdata;
    if (dbValueAreaHoldsValue(area)) {
        /* Whoever still held it would be left with freed memory. */
        serverAssert(static_cast<robj *>(area)->refcount == OBJ_EMBEDDED_REFCOUNT);
        return;
    }
    void *val;
    memcpy(&val, area, sizeof(val));
    dictObjectDestructor(privdata, val);
}

/* Members: hash, key dup, value dup, key compare, key destructor, value
 * destructor, expansion check, embedded key size and writer, value in the
 * entry. A key of the keyspace is copied into its entry: one allocation per
 * key instead of two, and the key sds stays put for as long as the key
 * exists (the expires table points at it). A small string value lives in
 * the same block (see db.h). */
dictType dbDictType = {
    dictSdsHash,      nullptr,      nullptr, dictSdsKeyCompare, nullptr, dbValueDestructor, dictExpandAllowed,
    dictSdsEmbedSize, dictSdsEmbed, true,
};

/* The keys are the keyspace's own sds: never freed from here. */
dictType dbExpiresDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, dictExpandAllowed,
};

dictType keylistDictType = {
    dictObjHash, nullptr, nullptr, dictObjKeyCompare, dictObjectDestructor, dictListDestructor, nullptr,
};

dictType objectKeyPointerValueDictType = {
    dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare, dictObjectDestructor, nullptr, nullptr,
};

/* ------------------------------------------------------------------------ */
/* Databases                                                                */
/* ------------------------------------------------------------------------ */

static void dbInit(zolvaDb *db, int id) {
    db->dict = dictCreate(&dbDictType, nullptr);
    db->expires = dictCreate(&dbExpiresDictType, nullptr);
    db->blocking_keys = dictCreate(&keylistDictType, nullptr);
    db->ready_keys = dictCreate(&objectKeyPointerValueDictType, nullptr);
    db->watched_keys = dictCreate(&keylistDictType, nullptr);
    db->id = id;
    db->avg_ttl = 0;
    db->expires_cursor = 0;
    db->defrag_later = listCreate();
    listSetFreeMethod(db->defrag_later, [](void *s) { sdsfree((sds)s); });
}

void initDatabases(void) {
    server.db = (zolvaDb *)zmalloc(sizeof(zolvaDb) * server.dbnum);
    for (int j = 0; j < server.dbnum; j++) dbInit(&server.db[j], j);
}

int selectDb(client *c, int id) {
    if (id < 0 || id >= server.dbnum) return C_ERR;
    c->db = &server.db[id];
    return C_OK;
}

long long dbTotalServerKeyCount(void) {
    long long total = 0;
    for (int j = 0; j < server.dbnum; j++) total += dictSize(server.db[j].dict);
    return total;
}

/* ------------------------------------------------------------------------ */
/* Lookups                                                                  */
/* ------------------------------------------------------------------------ */

/* The access a lookup records on the value it found. */
[[gnu::always_inline]] static inline void touchFoundValue(robj *val, int flags) {
    /* A child shares our pages: writing the access field would copy them. */
    if ((flags & LOOKUP_NOTOUCH) || hasActiveChildProcess()) return;
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
        updateLFU(val);
    } else {
        /* Values read again within the clock's resolution stay clean: no
         * line written back for a read. */
        unsigned int lru = LRU_CLOCK();
        if (val->lru != lru) val->lru = lru;
    }
}

/* Keys the look-ahead hashed (dbPrefetchKeys), in the order their requests
 * will run, so that the lookups that follow need not hash them again. The
 * keyspace hashes with the look-ahead's function, and the bytes are
 * compared, so an entry can only be used for the key it was made for; a key
 * not found here (not looked ahead, too long, or a command that looked its
 * key up out of order) is hashed as usual. A lookup looks at the oldest few
 * entries and the one it matches becomes the oldest: a command may look its
 * key up more than once, and the next one's key is next. Main thread only,
 * like every keyspace lookup. */
namespace {
constexpr unsigned KEY_MEMO_SIZE = 32; /* as many as a prefetch takes */
constexpr size_t KEY_MEMO_BYTES = 64;
constexpr unsigned KEY_MEMO_WINDOW = 3;
constexpr uint32_t KEY_MEMO_NONE = UINT32_MAX; /* a length no lookup has */

struct keyHashMemo {
    unsigned head, count;
    struct {
        uint64_t hash;
        uint32_t len;
        char bytes[KEY_MEMO_BYTES];
    } entries[KEY_MEMO_SIZE];
};
keyHashMemo key_memo;
}  // namespace

static void keyMemoReset(void) { key_memo.head = key_memo.count = 0; }

static void keyMemoAdd(const char *key, size_t len, uint64_t hash) {
    if (key_memo.count == KEY_MEMO_SIZE) return;
    auto &e = key_memo.entries[key_memo.count++];
    e.hash = hash;
    /* A long key keeps its place in the order, never to be found. */
    e.len = len <= KEY_MEMO_BYTES ? static_cast<uint32_t>(len) : KEY_MEMO_NONE;
    if (len <= SHORT_BYTES_MAX)
        copyShortBytes(e.bytes, key, len);
    else if (len <= KEY_MEMO_BYTES)
        memcpy(e.bytes, key, len);
}

/* Short keys: a word at a time, inline, where a call to memcmp would cost
 * what the hash saves. */
static inline bool keyBytesEqual(const char *a, const char *b, size_t len) {
    if (len <= SHORT_BYTES_MAX) return equalShortBytes(a, b, len);
    for (; len >= 8; a += 8, b += 8, len -= 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; len; a++, b++, len--)
        if (*a != *b) return false;
    return true;
}

/* The keyspace's hash of key (db->dict and db->expires hash alike). */
[[gnu::always_inline]] static inline bool keyMemoMatches(unsigned i, const void *key, size_t len) {
    if (i >= key_memo.count) return false;
    const auto &e = key_memo.entries[i];
    if (e.len != len || !keyBytesEqual(e.bytes, static_cast<const char *>(key), len)) return false;
    key_memo.head = i;
    return true;
}

/* The rest of the window, else the hash itself. */
[[gnu::noinline]] static uint64_t dbKeyHashSlow(dict *d, const void *key, size_t len) {
    static_assert(KEY_MEMO_WINDOW == 3, "the steps cover the window");
    for (unsigned step : {0u, 2u})
        if (keyMemoMatches(key_memo.head + step, key, len)) return key_memo.entries[key_memo.head].hash;
    return dictGetHash(d, key);
}

/* The next command's key first (the usual first lookup of a command), then
 * the oldest (a command looking its key up again), then the one after. */
[[gnu::always_inline]] static inline uint64_t dbKeyHash(dict *d, const void *key) {
    size_t len = sdslen((sds)key);
    if (keyMemoMatches(key_memo.head + 1, key, len)) return key_memo.entries[key_memo.head].hash;
    return dbKeyHashSlow(d, key, len);
}

/* dictFindWithHash() for the keyspace, whose keys are sds strings compared
 * here in place of the table's compare callback. A table being rehashed
 * takes the general path, which moves a bucket as well. */
static inline dictEntry *dbFindWithHash(dict *d, const void *key, uint64_t h) {
    if (dictIsRehashing(d) || dictSize(d) == 0) return dictFindWithHash(d, key, h);
    for (dictEntry *he = d->ht[0].table[h & d->ht[0].sizemask]; he; he = he->next)
        if (he->key == key || sdsKeysEqual(key, he->key)) return he;
    return nullptr;
}

[[gnu::always_inline]] static inline robj *lookupKeyInline(zolvaDb *db, robj *key, int flags) {
    dictEntry *de = dbFindWithHash(db->dict, key->ptr, dbKeyHash(db->dict, key->ptr));
    if (de == nullptr) return nullptr;
    robj *val = dbEntryValue(de);
    touchFoundValue(val, flags);
    return val;
}

robj *lookupKey(zolvaDb *db, robj *key, int flags) { return lookupKeyInline(db, key, flags); }

/* Whether a logically expired key reads as missing. A master has deleted it.
 * A replica keeps it, for its master's stream and for writes, but read-only
 * commands of ordinary clients get the answer the master would give. */
static bool expiredKeyReadsAsMissing(void) {
    if (server.masterhost == nullptr) return true;
    client *cur = server.current_client;
    return cur && !(cur->flags & CLIENT_MASTER) && cur->cmd && (cur->cmd->flags & CMD_READ_ONLY);
}

/* The table of d that a lookup is most likely to find a key in: while
 * rehashing, the larger one, where most keys are by the time it matters. */
static dictTable *prefetchTable(dict *d) {
    if (dictSize(d) == 0) return nullptr;
    dictTable *t = dictIsRehashing(d) && d->ht[1].size > d->ht[0].size ? &d->ht[1] : &d->ht[0];
    return t->size ? t : nullptr;
}

/* The table a member of `o` would be looked up in, for the types that keep
 * one; their modules say which encoding has it. */
static dict *prefetchMemberDict(const robj *o) {
    switch (o->type) {
    case OBJ_HASH: return hashTypeMemberDict(o);
    case OBJ_SET: return setTypeMemberDict(o);
    case OBJ_ZSET: return zsetMemberDict(o);
    default: return nullptr;
    }
}

/* The value of the key with these bytes if it is in bucket `slot`'s chain,
 * found without any of a lookup's effects (no expiry, no access time). The
 * same walk a lookup makes, over lines the passes before have loaded. */
static robj *prefetchPeekValue(dictEntry *he, const char *key, size_t len) {
    for (; he; he = he->next) {
        sds k = static_cast<sds>(he->key);
        if (sdslen(k) == len && memcmp(k, key, len) == 0) return dbEntryValue(he);
    }
    return nullptr;
}

void dbPrefetchKeys(zolvaDb *db, const char *const *keys, const size_t *lens, int n, const char *const *members,
                    const size_t *mlens, const double *zscores) {
    constexpr int MAX = 32;
    if (n > MAX) n = MAX;
    keyMemoReset();
    dictTable *kt = prefetchTable(db->dict);
    if (kt == nullptr || n <= 0) return;
    dictTable *et = prefetchTable(db->expires); /* same hash function */
    /* Each pass issues the loads of every request before waiting on any:
     * the buckets, then the entries they point to, then the key bytes and
     * the value. */
    dictEntry **slot[MAX];
    dictEntry **eslot[MAX];
    uint64_t mhash[MAX];
    bool anymember = false;
    for (int i = 0; i < n; i++) {
        uint64_t h = dictGenHashFunction(keys[i], lens[i]);
        keyMemoAdd(keys[i], lens[i], h);
        slot[i] = &kt->table[h & kt->sizemask];
        __builtin_prefetch(slot[i]);
        if (et) {
            eslot[i] = &et->table[h & et->sizemask];
            __builtin_prefetch(eslot[i]);
        }
        /* Hashed while the loads above are on their way. */
        if (members && members[i]) {
            mhash[i] = dictGenHashFunction(members[i], mlens[i]);
            anymember = true;
        }
    }
    for (int i = 0; i < n; i++) {
        if (dictEntry *he = *slot[i]) __builtin_prefetch(he);
        if (et)
            if (dictEntry *he = *eslot[i]) __builtin_prefetch(he);
    }
    for (int i = 0; i < n; i++) {
        if (dictEntry *he = *slot[i]) {
            /* The key may straddle two cache lines; a short chain's second
             * entry is worth having too. */
            __builtin_prefetch(he->key);
            __builtin_prefetch(static_cast<char *>(he->key) + lens[i]);
            __builtin_prefetch(dbEntryValue(he));
            if (he->next) __builtin_prefetch(he->next);
        }
    }
    if (!anymember) return;

    /* The same passes inside the values: a hash's field, a set's member, a
     * sorted set's member and the node that holds its score. What the
     * requests will do with them is not known here, and the values may have
     * changed by the time they run: nothing found is kept. */
    dict *md[MAX];
    robj *vals[MAX];
    for (int i = 0; i < n; i++) {
        md[i] = nullptr;
        vals[i] = nullptr;
        if (!members[i]) continue;
        robj *o = vals[i] = prefetchPeekValue(*slot[i], keys[i], lens[i]);
        if (o == nullptr) continue;
        md[i] = prefetchMemberDict(o);
        /* Hashed as the lookup will hash it, or the hint is wasted. */
        if (md[i] && md[i]->type->hashFunction != dictSdsHash) md[i] = nullptr;
        if (md[i]) __builtin_prefetch(md[i]);
    }
    dictEntry **mslot[MAX];
    for (int i = 0; i < n; i++) {
        mslot[i] = nullptr;
        if (md[i] == nullptr) continue;
        if (dictTable *t = prefetchTable(md[i])) {
            mslot[i] = &t->table[mhash[i] & t->sizemask];
            __builtin_prefetch(mslot[i]);
        }
    }
    for (int i = 0; i < n; i++)
        if (mslot[i])
            if (dictEntry *he = *mslot[i]) __builtin_prefetch(he);
    for (int i = 0; i < n; i++) {
        if (mslot[i] == nullptr) continue;
        if (dictEntry *he = *mslot[i]) {
            __builtin_prefetch(he->key);
            __builtin_prefetch(static_cast<char *>(he->key) + mlens[i]);
            if (he->v.val) __builtin_prefetch(he->v.val);
            if (he->next) __builtin_prefetch(he->next);
        }
    }
    /* At the load the tables keep, about a third of the lookups that find
     * their member meet another entry first: its member and value too. */
    for (int i = 0; i < n; i++) {
        if (mslot[i] == nullptr) continue;
        if (dictEntry *he = *mslot[i])
            if (dictEntry *next = he->next) {
                __builtin_prefetch(next->key);
                if (next->v.val) __builtin_prefetch(next->v.val);
            }
    }
    if (zscores) {
        for (int i = 0; i < n; i++)
            if (md[i] == nullptr) vals[i] = nullptr;
        zsetNoteMemberHashes(vals, members, mlens, mhash, zscores, n);
        zsetPrefetchInsertPaths(vals, members, mlens, mhash, zscores, n);
    }
}

/* Whether the key may have a time to live: a database without volatile keys
 * spares every lookup the expiry check. */
static inline bool mayBeVolatile(const zolvaDb *db) { return dictSize(db->expires) != 0; }

[[gnu::always_inline]] static inline robj *lookupKeyReadInline(zolvaDb *db, robj *key, int flags) {
    robj *val = nullptr;
    if (!mayBeVolatile(db) || !(expireIfNeeded(db, key) == 1 && expiredKeyReadsAsMissing()))
        val = lookupKeyInline(db, key, flags);
    if (val) {
        server.stat_keyspace_hits++;
        return val;
    }
    if (!(flags & LOOKUP_NONOTIFY)) notifyKeyspaceEvent(NOTIFY_KEY_MISS, "keymiss", key, db->id);
    server.stat_keyspace_misses++;
    return nullptr;
}

robj *lookupKeyReadWithFlags(zolvaDb *db, robj *key, int flags) { return lookupKeyReadInline(db, key, flags); }

robj *lookupKeyRead(zolvaDb *db, robj *key) { return lookupKeyReadWithFlags(db, key, LOOKUP_NONE); }

robj *lookupKeyWriteWithFlags(zolvaDb *db, robj *key, int flags) {
    if (mayBeVolatile(db)) expireIfNeeded(db, key);
    return lookupKey(db, key, flags);
}

robj *lookupKeyWrite(zolvaDb *db, robj *key) { return lookupKeyWriteWithFlags(db, key, LOOKUP_NONE); }

void SentReplyOnKeyMiss(client *c, robj *reply) {
    serverAssert(sdsEncodedObject(reply));
    sds rep = (sds)reply->ptr;
    if (sdslen(rep) > 1 && rep[0] == '-')
        addReplyErrorObject(c, reply);
    else
        addReply(c, reply);
}

robj *lookupKeyReadOrReply(client *c, robj *key, robj *reply) {
    robj *o = lookupKeyReadInline(c->db, key, LOOKUP_NONE);
    if (!o) SentReplyOnKeyMiss(c, reply);
    return o;
}

robj *lookupKeyWriteOrReply(client *c, robj *key, robj *reply) {
    robj *o = lookupKeyWrite(c->db, key);
    if (!o) SentReplyOnKeyMiss(c, reply);
    return o;
}

/* ------------------------------------------------------------------------ */
/* Writes                                                                   */
/* ------------------------------------------------------------------------ */

/* Whether val is a small string the keyspace copies into the key's entry.
 * Shared integers stay shared; RAW strings are the ones commands change in
 * place (dbUnshareStringValue makes them), so they keep their own object. */
static bool valueEmbeds(const robj *val) {
    return val->type == OBJ_STRING && val->refcount < OBJ_FIRST_SPECIAL_REFCOUNT &&
           (val->encoding == OBJ_ENCODING_INT ||
            (val->encoding == OBJ_ENCODING_EMBSTR && sdslen(static_cast<sds>(val->ptr)) <= OBJ_EMBSTR_SIZE_LIMIT));
}

/* The bytes an embedded val needs after the key's copy. */
static size_t embeddedValueBytes(const robj *val) {
    return val->encoding == OBJ_ENCODING_INT ? 0 : sdsEmbeddedSize(sdslen(static_cast<sds>(val->ptr)));
}

/* Where an entry's embedded string bytes go: right after the key's copy. */
static char *entryTail(dictEntry *de) {
    sds key = static_cast<sds>(dictGetKey(de));
    return key + sdslen(key) + 1;
}

/* Whether de was made with room for an embedded value object (an entry made
 * for a pointer has its key's copy right after the pointer), and val's
 * bytes fit in the rest of its block. */
static bool entryCanEmbed(dictEntry *de, const robj *val) {
    size_t need = embeddedValueBytes(val);
    /* The common overwrite, by a value no longer than the one it replaces,
     * needs no question to the allocator. */
    if (dbEntryHoldsValue(de) && need <= embeddedValueBytes(dbEntryValue(de))) return true;
    char *base = reinterpret_cast<char *>(de);
    if (sdsAllocPtr(static_cast<sds>(dictGetKey(de))) != base + offsetof(dictEntry, v) + sizeof(robj)) return false;
    return entryTail(de) + need <= base + zmalloc_size(de);
}

/* Writes val into de's value area, which has room for it, and gives up the
 * caller's reference. */
static void entryEmbedValue(dictEntry *de, robj *val) {
    robj *slot = reinterpret_cast<robj *>(static_cast<void *>(&de->v));
    slot->type = OBJ_STRING;
    slot->encoding = val->encoding;
    slot->lru = val->lru;
    slot->refcount = OBJ_EMBEDDED_REFCOUNT;
    if (val->encoding == OBJ_ENCODING_INT) {
        slot->ptr = val->ptr;
    } else {
        sds s = static_cast<sds>(val->ptr);
        slot->ptr = sdsWriteEmbedded(entryTail(de), s, sdslen(s));
    }
    decrRefCount(val);
}

/* A new entry for key holding val (taking over the caller's reference), or
 * null when the key exists (val untouched). */
static dictEntry *dbAddEntry(zolvaDb *db, sds key, uint64_t hash, robj *val) {
    if (!valueEmbeds(val)) {
        dictEntry *de = dictAddRawWithHash(db->dict, key, hash, nullptr);
        if (de) de->v.val = val;
        return de;
    }
    dictEntry *de = dictAddRawSized(db->dict, key, hash, sizeof(robj), embeddedValueBytes(val), nullptr);
    if (de) entryEmbedValue(de, val);
    return de;
}

void dbAdd(zolvaDb *db, robj *key, robj *val) {
    int type = val->type;
    dictEntry *added = dbAddEntry(db, static_cast<sds>(key->ptr), dbKeyHash(db->dict, key->ptr), val);
    serverAssert(added != nullptr); /* the key must be new */
    signalKeyAsReady(db, key, type);
    if (server.cluster_enabled) slotToKeyAdd((sds)key->ptr);
}

int dbAddZDBLoad(zolvaDb *db, sds key, robj *val) {
    if (dbAddZDBLoadHashed(db, key, dictGetHash(db->dict, key), val) == nullptr) return 0;
    sdsfree(key); /* the entry holds its own copy */
    return 1;
}

dictEntry *dbAddZDBLoadHashed(zolvaDb *db, sds key, uint64_t hash, robj *val) {
    dictEntry *de = dbAddEntry(db, key, hash, val);
    if (de == nullptr) return nullptr;
    if (server.cluster_enabled) slotToKeyAdd((sds)dictGetKey(de));
    return de;
}

/* dbOverwrite() on the entry already found for the key. */
static void dbOverwriteEntry(zolvaDb *db, dictEntry *de, robj *key, robj *val) {
    (void)db;
    robj *old = dbEntryValue(de);
    if (old == val) {
        /* The value it already holds (a shared integer, say): only the
         * caller's reference to give up. */
        decrRefCount(val);
        return;
    }
    /* Under LFU the frequency belongs to the key, not to the value. */
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) val->lru = old->lru;
    if (moduleNotifyKeyUnlink) moduleNotifyKeyUnlink(key, old);
    if (dbEntryHoldsValue(de)) {
        /* Nothing apart from the entry to free; nobody may hold it past
         * this change (object.h). */
        serverAssert(old->refcount == OBJ_EMBEDDED_REFCOUNT);
        old = nullptr;
    }
    if (valueEmbeds(val) && entryCanEmbed(de, val)) {
        entryEmbedValue(de, val);
    } else {
        if (objectIsEmbedded(val)) {
            /* Another key's value: this entry points at an object of its own. */
            robj *copy = dupStringObject(val);
            copy->lru = val->lru;
            decrRefCount(val);
            val = copy;
        }
        de->v.val = val; /* an embedded value's room stays unused */
    }
    if (old == nullptr) return;
    if (server.lazyfree_lazy_server_del)
        freeObjAsync(key, old);
    else
        decrRefCount(old);
}

void dbOverwrite(zolvaDb *db, robj *key, robj *val) {
    dictEntry *de = dictFind(db->dict, key->ptr);
    serverAssert(de != NULL);
    dbOverwriteEntry(db, de, key, val);
}

void genericSetKey(client *c, zolvaDb *db, robj *key, robj *val, int keepttl, int signal) {
    /* lookupKeyWrite() then dbAdd() or dbOverwrite(), with one hash lookup
     * instead of two: this is the path of every SET. */
    expireIfNeeded(db, key);
    dictEntry *de = dbFindWithHash(db->dict, key->ptr, dbKeyHash(db->dict, key->ptr));
    incrRefCount(val); /* the keyspace's, given up at once if it copies val */
    if (de == nullptr) {
        dbAdd(db, key, val);
    } else {
        touchFoundValue(dbEntryValue(de), LOOKUP_NONE);
        dbOverwriteEntry(db, de, key, val);
    }
    if (!keepttl) removeExpire(db, key);
    if (signal) signalModifiedKey(c, db, key);
}

void setKey(client *c, zolvaDb *db, robj *key, robj *val) { genericSetKey(c, db, key, val, 0, 1); }

int dbExists(zolvaDb *db, robj *key) { return dictFind(db->dict, key->ptr) != nullptr; }

robj *dbRandomKey(zolvaDb *db) {
    int maxtries = 100;
    bool allvolatile = dictSize(db->dict) == dictSize(db->expires);

    while (true) {
        dictEntry *de = dictGetFairRandomKey(db->dict);
        if (de == nullptr) return nullptr;
        sds key = (sds)dictGetKey(de);
        robj *keyobj = createStringObject(key, sdslen(key));
        if (dictFind(db->expires, key)) {
            /* Where expired keys are not deleted (a replica, or while clients
             * are paused) a keyspace of only expired keys would never yield
             * one: give up after a while and return what we have. */
            if (allvolatile && (server.masterhost || checkClientPauseTimeoutAndReturnIfPaused()) &&
                --maxtries == 0)
                return keyobj;
            if (expireIfNeeded(db, keyobj)) {
                decrRefCount(keyobj);
                continue;
            }
        }
        return keyobj;
    }
}

int dbSyncDelete(zolvaDb *db, robj *key) {
    /* The expiry goes first: its key is the keyspace entry's sds. */
    if (dictSize(db->expires) > 0) dictDelete(db->expires, key->ptr);
    dictEntry *de = dictUnlink(db->dict, key->ptr);
    if (de == nullptr) return 0;
    if (moduleNotifyKeyUnlink) moduleNotifyKeyUnlink(key, dbEntryValue(de));
    dictFreeUnlinkedEntry(db->dict, de);
    if (server.cluster_enabled) slotToKeyDel((sds)key->ptr);
    return 1;
}

int dbDelete(zolvaDb *db, robj *key) {
    return server.lazyfree_lazy_server_del ? dbAsyncDelete(db, key) : dbSyncDelete(db, key);
}

robj *dbUnshareStringValue(zolvaDb *db, robj *key, robj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (o->refcount != 1 || o->encoding != OBJ_ENCODING_RAW) {
        robj *decoded = getDecodedObject(o);
        o = createRawStringObject((char *)decoded->ptr, sdslen((sds)decoded->ptr));
        decrRefCount(decoded);
        dbOverwrite(db, key, o);
    }
    return o;
}

/* ------------------------------------------------------------------------ */
/* Signals                                                                  */
/* ------------------------------------------------------------------------ */

void signalModifiedKey(client *c, zolvaDb *db, robj *key) {
    touchWatchedKey(db, key);
    trackingInvalidateKey(c, key, 1);
}

void signalFlushedDb(int dbid, int async) {
    int startdb, enddb;
    if (dbid == -1) {
        startdb = 0;
        enddb = server.dbnum - 1;
    } else {
        startdb = enddb = dbid;
    }
    for (int j = startdb; j <= enddb; j++) touchAllWatchedKeysInDb(&server.db[j], nullptr);
    trackingInvalidateKeysOnFlush(async);
}

/* ------------------------------------------------------------------------ */
/* Whole databases                                                          */
/* ------------------------------------------------------------------------ */

long long emptyDbStructure(zolvaDb *dbarray, int dbnum, int async, void(callback)(void *)) {
    long long removed = 0;
    int startdb, enddb;
    if (dbnum == -1) {
        startdb = 0;
        enddb = server.dbnum - 1;
    } else {
        startdb = enddb = dbnum;
    }

    for (int j = startdb; j <= enddb; j++) {
        removed += dictSize(dbarray[j].dict);
        if (async) {
            emptyDbAsync(&dbarray[j]);
        } else {
            /* The keyspace first: it owns the keys both tables share. */
            dictEmpty(dbarray[j].dict, callback);
            dictEmpty(dbarray[j].expires, callback);
        }
        dbarray[j].avg_ttl = 0;
        dbarray[j].expires_cursor = 0;
    }
    return removed;
}

long long emptyDb(int dbnum, int flags, void(callback)(void *)) {
    int async = (flags & EMPTYDB_ASYNC);
    if (dbnum < -1 || dbnum >= server.dbnum) {
        errno = EINVAL;
        return -1;
    }

    moduleFlushEvent fe = {!async, dbnum};
    moduleServerEvent(MODULE_EVENT_FLUSHDB, MODULE_SUBEVENT_FLUSHDB_START, &fe);

    /* While the keys still exist, so that WATCH and caching can see them. */
    signalFlushedDb(dbnum, async);

    long long removed = emptyDbStructure(server.db, dbnum, async, callback);
    if (server.cluster_enabled) slotToKeyFlush(async);
    if (dbnum == -1) flushSlaveKeysWithExpireList();
    moduleServerEvent(MODULE_EVENT_FLUSHDB, MODULE_SUBEVENT_FLUSHDB_END, &fe);
    return removed;
}

void flushAllDataAndResetZDB(int flags) {
    server.dirty += emptyDb(-1, flags, nullptr);
    /* A snapshot in progress would bring the flushed keys back. */
    if (server.child_type == CHILD_TYPE_ZDB) killZDBChild();
    if (server.saveparamslen > 0) {
        /* The save resets the dirty counter; FLUSHALL must still be
         * propagated. */
        long long saved_dirty = server.dirty;
        zdbSaveInfo rsi, *rsiptr = zdbPopulateSaveInfo(&rsi);
        zdbSave(server.zdb_filename, rsiptr);
        server.dirty = saved_dirty;
    }
    server.dirty++;
}

void scanDatabaseForReadyLists(zolvaDb *db) {
    dictIter di(db->blocking_keys, true);
    while (dictEntry *de = di.next()) {
        robj *key = (robj *)dictGetKey(de);
        robj *value = lookupKey(db, key, LOOKUP_NOTOUCH);
        if (value) signalKeyAsReady(db, key, value->type);
    }
}

int dbSwapDatabases(int id1, int id2) {
    if (id1 < 0 || id1 >= server.dbnum || id2 < 0 || id2 >= server.dbnum) return C_ERR;
    if (id1 == id2) return C_OK;
    zolvaDb *db1 = &server.db[id1], *db2 = &server.db[id2];

    /* Only the contents move: blocked and watching clients stay with the
     * database number they named. */
    std::swap(db1->dict, db2->dict);
    std::swap(db1->expires, db2->expires);
    std::swap(db1->avg_ttl, db2->avg_ttl);
    std::swap(db1->expires_cursor, db2->expires_cursor);

    scanDatabaseForReadyLists(db1);
    touchAllWatchedKeysInDb(db1, db2);
    scanDatabaseForReadyLists(db2);
    touchAllWatchedKeysInDb(db2, db1);
    return C_OK;
}

dbBackup *backupDb(void) {
    dbBackup *backup = (dbBackup *)zmalloc(sizeof(*backup));
    backup->dbarray = (zolvaDb *)zmalloc(sizeof(zolvaDb) * server.dbnum);
    for (int i = 0; i < server.dbnum; i++) {
        backup->dbarray[i] = server.db[i];
        server.db[i].dict = dictCreate(&dbDictType, nullptr);
        server.db[i].expires = dictCreate(&dbExpiresDictType, nullptr);
    }
    /* The cluster slot index joins here. */
    moduleServerEvent(MODULE_EVENT_REPL_BACKUP, MODULE_SUBEVENT_REPL_BACKUP_CREATE);
    return backup;
}

void discardDbBackup(dbBackup *backup, int flags, void(callback)(void *)) {
    int async = (flags & EMPTYDB_ASYNC);
    emptyDbStructure(backup->dbarray, -1, async, callback);
    for (int i = 0; i < server.dbnum; i++) {
        dictRelease(backup->dbarray[i].dict);
        dictRelease(backup->dbarray[i].expires);
    }
    zfree(backup->dbarray);
    zfree(backup);
    moduleServerEvent(MODULE_EVENT_REPL_BACKUP, MODULE_SUBEVENT_REPL_BACKUP_DISCARD);
}

void restoreDbBackup(dbBackup *backup) {
    for (int i = 0; i < server.dbnum; i++) {
        serverAssert(dictSize(server.db[i].dict) == 0);
        serverAssert(dictSize(server.db[i].expires) == 0);
        dictRelease(server.db[i].dict);
        dictRelease(server.db[i].expires);
        server.db[i] = backup->dbarray[i];
    }
    zfree(backup->dbarray);
    zfree(backup);
    moduleServerEvent(MODULE_EVENT_REPL_BACKUP, MODULE_SUBEVENT_REPL_BACKUP_RESTORE);
}

/* ------------------------------------------------------------------------ */
/* Generic keyspace commands                                                */
/* ------------------------------------------------------------------------ */

/* Flag words of FLUSHDB and FLUSHALL; C_ERR after replying the error. */
int getFlushCommandFlags(client *c, int *flags) {
    if (c->argc == 1) {
        *flags = server.lazyfree_lazy_user_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS;
    } else if (c->argc == 2 && !strcasecmp((char *)c->argv[1]->ptr, "sync")) {
        *flags = EMPTYDB_NO_FLAGS;
    } else if (c->argc == 2 && !strcasecmp((char *)c->argv[1]->ptr, "async")) {
        *flags = EMPTYDB_ASYNC;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    return C_OK;
}

void flushdbCommand(client *c) {
    int flags;
    if (getFlushCommandFlags(c, &flags) == C_ERR) return;
    /* An empty database changes nothing, so nothing is propagated. */
    server.dirty += emptyDb(c->db->id, flags, nullptr);
    addReply(c, shared.ok);
}

void flushallCommand(client *c) {
    int flags;
    if (getFlushCommandFlags(c, &flags) == C_ERR) return;
    flushAllDataAndResetZDB(flags);
    addReply(c, shared.ok);
}

static void delGenericCommand(client *c, int lazy) {
    long long numdel = 0;
    for (int j = 1; j < c->argc; j++) {
        expireIfNeeded(c->db, c->argv[j]);
        int deleted = lazy ? dbAsyncDelete(c->db, c->argv[j]) : dbSyncDelete(c->db, c->argv[j]);
        if (deleted) {
            signalModifiedKey(c, c->db, c->argv[j]);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[j], c->db->id);
            server.dirty++;
            numdel++;
        }
    }
    addReplyLongLong(c, numdel);
}

void delCommand(client *c) { delGenericCommand(c, server.lazyfree_lazy_user_del); }

void unlinkCommand(client *c) { delGenericCommand(c, 1); }

/* A key named twice counts twice. */
void existsCommand(client *c) {
    long long count = 0;
    for (int j = 1; j < c->argc; j++)
        if (lookupKeyReadWithFlags(c->db, c->argv[j], LOOKUP_NOTOUCH)) count++;
    addReplyLongLong(c, count);
}

void selectCommand(client *c) {
    int id;
    if (getIntFromObjectOrReply(c, c->argv[1], &id, nullptr) != C_OK) return;
    if (server.cluster_enabled && id != 0) {
        addReplyError(c, "SELECT is not allowed in cluster mode");
        return;
    }
    if (selectDb(c, id) == C_ERR)
        addReplyError(c, "DB index is out of range");
    else
        addReply(c, shared.ok);
}

void randomkeyCommand(client *c) {
    robj *key = dbRandomKey(c->db);
    if (key == nullptr) {
        addReplyNull(c);
        return;
    }
    addReplyBulk(c, key);
    decrRefCount(key);
}

void keysCommand(client *c) {
    sds pattern = (sds)c->argv[1]->ptr;
    int plen = (int)sdslen(pattern);
    bool allkeys = (pattern[0] == '*' && plen == 1);
    unsigned long numkeys = 0;
    void *replylen = addReplyDeferredLen(c);

    dictIter di(c->db->dict, true);
    while (dictEntry *de = di.next()) {
        sds key = (sds)dictGetKey(de);
        if (allkeys || stringmatchlen(pattern, plen, key, (int)sdslen(key), 0)) {
            robj keyobj;
            initStaticStringObject(keyobj, key);
            /* Expired keys are left for expiry to delete: KEYS only reads. */
            if (!keyIsExpired(c->db, &keyobj)) {
                addReplyBulkCBuffer(c, key, sdslen(key));
                numkeys++;
            }
        }
    }
    setDeferredArrayLen(c, replylen, numkeys);
}

/* What the dict scan collects: the target value (null for the keyspace) and
 * the list the elements go to. */
struct scanData {
    list *keys;
    robj *o;
};

static void scanCallback(void *privdata, const dictEntry *de) {
    scanData *data = (scanData *)privdata;
    robj *o = data->o;
    robj *key = nullptr, *val = nullptr;

    if (o == nullptr) {
        sds sdskey = (sds)dictGetKey(de);
        key = createStringObject(sdskey, sdslen(sdskey));
    } else if (o->type == OBJ_SET) {
        sds keysds = (sds)dictGetKey(de);
        key = createStringObject(keysds, sdslen(keysds));
    } else if (o->type == OBJ_HASH) {
        sds sdskey = (sds)dictGetKey(de);
        sds sdsval = (sds)dictGetVal(de);
        key = createStringObject(sdskey, sdslen(sdskey));
        val = createStringObject(sdsval, sdslen(sdsval));
    } else if (o->type == OBJ_ZSET) {
        sds sdskey = (sds)dictGetKey(de);
        key = createStringObject(sdskey, sdslen(sdskey));
        val = createStringObjectFromLongDouble(*(double *)dictGetVal(de), 0);
    } else {
        serverPanic("Type not handled in SCAN callback.");
    }

    listAddNodeTail(data->keys, key);
    if (val) listAddNodeTail(data->keys, val);
}

int parseScanCursorOrReply(client *c, robj *o, unsigned long *cursor) {
    robj *decoded = getDecodedObject(o);
    const char *s = (const char *)decoded->ptr;
    char *eptr;

    /* strtoul skips leading space, which a cursor must not have. */
    errno = 0;
    *cursor = strtoul(s, &eptr, 10);
    int bad = isspace((unsigned char)s[0]) || eptr[0] != '\0' || errno == ERANGE;
    decrRefCount(decoded);
    if (bad) {
        addReplyError(c, "invalid cursor");
        return C_ERR;
    }
    return C_OK;
}

/* Collects everything of a compact value at once: intset members, or the
 * ziplist's entries in stored order. */
static void scanCompactValue(robj *o, list *keys) {
    if (o->type == OBJ_SET && o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = (intset *)o->ptr;
        uint32_t n = intsetLen(is);
        for (uint32_t pos = 0; pos < n; pos++) {
            int64_t ll;
            intsetGet(is, pos, &ll);
            listAddNodeTail(keys, createStringObjectFromLongLong(ll));
        }
    } else if ((o->type == OBJ_HASH || o->type == OBJ_ZSET) && o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *p = ziplistIndex((unsigned char *)o->ptr, 0);
        while (p) {
            unsigned char *vstr;
            unsigned int vlen;
            long long vll;
            ziplistGet(p, &vstr, &vlen, &vll);
            listAddNodeTail(keys, vstr ? createStringObject((char *)vstr, vlen) : createStringObjectFromLongLong(vll));
            p = ziplistNext((unsigned char *)o->ptr, p);
        }
    } else {
        serverPanic("Not handled encoding in SCAN.");
    }
}

/* The hash table a value is scanned through, or null for a compact value. */
static dict *scanTable(client *c, robj *o) {
    if (o == nullptr) return c->db->dict;
    if ((o->type == OBJ_SET || o->type == OBJ_HASH) && o->encoding == OBJ_ENCODING_HT) return (dict *)o->ptr;
    /* Skiplist-encoded sorted sets are scanned through their member dict. */
    if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST) return ((zset *)o->ptr)->dict;
    return nullptr;
}

void scanGenericCommand(client *c, robj *o, unsigned long cursor) {
    serverAssert(o == NULL || o->type == OBJ_SET || o->type == OBJ_HASH || o->type == OBJ_ZSET);

    long count = 10;
    sds pat = nullptr;
    sds typename_ = nullptr;
    int patlen = 0, use_pattern = 0;

    /* Options come after the cursor: SCAN cursor ..., xSCAN key cursor ... */
    int i = (o == nullptr) ? 2 : 3;
    while (i < c->argc) {
        int j = c->argc - i;
        const char *opt = (const char *)c->argv[i]->ptr;
        if (!strcasecmp(opt, "count") && j >= 2) {
            if (getLongFromObjectOrReply(c, c->argv[i + 1], &count, nullptr) != C_OK) return;
            if (count < 1) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            i += 2;
        } else if (!strcasecmp(opt, "match") && j >= 2) {
            pat = (sds)c->argv[i + 1]->ptr;
            patlen = (int)sdslen(pat);
            /* "*" alone matches everything: skip the matching. */
            use_pattern = !(pat[0] == '*' && patlen == 1);
            i += 2;
        } else if (!strcasecmp(opt, "type") && o == nullptr && j >= 2) {
            typename_ = (sds)c->argv[i + 1]->ptr;
            i += 2;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    list *keys = listCreate();
    listSetFreeMethod(keys, decrRefCountVoid);

    /* Step 2: collect. A dict scan is bounded by count and by ten empty
     * buckets per wanted element, so sparse tables cannot stall us. */
    dict *ht = scanTable(c, o);
    if (ht) {
        /* Hashes and sorted sets yield two list items per element. Huge
         * counts saturate rather than overflow. */
        if (o && (o->type == OBJ_HASH || o->type == OBJ_ZSET)) count = count > LONG_MAX / 2 ? LONG_MAX : count * 2;
        long maxiterations = count > LONG_MAX / 10 ? LONG_MAX : count * 10;
        scanData data = {keys, o};
        do {
            cursor = dictScan(ht, cursor, scanCallback, nullptr, &data);
        } while (cursor && maxiterations-- && listLength(keys) < (unsigned long)count);
    } else {
        scanCompactValue(o, keys);
        cursor = 0;
    }

    /* Step 3: filter. For hashes and sorted sets the value (or score) that
     * follows an element goes with it. */
    listNode *node = listFirst(keys);
    while (node) {
        robj *kobj = (robj *)listNodeValue(node);
        listNode *nextnode = listNextNode(node);
        bool filter = false;

        if (use_pattern) {
            if (sdsEncodedObject(kobj)) {
                if (!stringmatchlen(pat, patlen, (char *)kobj->ptr, (int)sdslen((sds)kobj->ptr), 0)) filter = true;
            } else {
                char buf[32];
                serverAssert(kobj->encoding == OBJ_ENCODING_INT);
                int len = ll2string(buf, sizeof(buf), (long)kobj->ptr);
                if (!stringmatchlen(pat, patlen, buf, len, 0)) filter = true;
            }
        }
        if (!filter && o == nullptr && typename_) {
            robj *typecheck = lookupKeyReadWithFlags(c->db, kobj, LOOKUP_NOTOUCH);
            if (strcasecmp(typename_, getObjectTypeName(typecheck))) filter = true;
        }
        /* Expired keys are deleted on a master as the write rule does. */
        if (!filter && o == nullptr && expireIfNeeded(c->db, kobj)) filter = true;

        if (filter) listDelNode(keys, node);

        if (o && (o->type == OBJ_ZSET || o->type == OBJ_HASH)) {
            node = nextnode;
            serverAssert(node);
            nextnode = listNextNode(node);
            if (filter) listDelNode(keys, node);
        }
        node = nextnode;
    }

    /* Step 4: reply. */
    char buf[32];
    int len = ull2string(buf, sizeof(buf), cursor);
    addReplyArrayLen(c, 2);
    addReplyBulkCBuffer(c, buf, len);
    addReplyArrayLen(c, listLength(keys));
    while ((node = listFirst(keys)) != nullptr) {
        addReplyBulk(c, (robj *)listNodeValue(node));
        listDelNode(keys, node);
    }
    listRelease(keys);
}

void scanCommand(client *c) {
    unsigned long cursor;
    if (parseScanCursorOrReply(c, c->argv[1], &cursor) == C_ERR) return;
    scanGenericCommand(c, nullptr, cursor);
}

void dbsizeCommand(client *c) { addReplyLongLong(c, dictSize(c->db->dict)); }

void lastsaveCommand(client *c) { addReplyLongLong(c, server.lastsave); }

const char *getObjectTypeName(robj *o) {
    if (o == nullptr) return "none";
    switch (o->type) {
    case OBJ_STRING: return "string";
    case OBJ_LIST: return "list";
    case OBJ_SET: return "set";
    case OBJ_ZSET: return "zset";
    case OBJ_HASH: return "hash";
    case OBJ_STREAM: return "stream";
    case OBJ_MODULE: return moduleTypeName ? moduleTypeName(o) : "unknown";
    default: return "unknown";
    }
}

void typeCommand(client *c) {
    robj *o = lookupKeyReadWithFlags(c->db, c->argv[1], LOOKUP_NOTOUCH);
    addReplyStatus(c, getObjectTypeName(o));
}

void shutdownCommand(client *c) {
    int flags = SHUTDOWN_NOFLAGS;
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    } else if (c->argc == 2) {
        if (!strcasecmp((char *)c->argv[1]->ptr, "nosave")) {
            flags |= SHUTDOWN_NOSAVE;
        } else if (!strcasecmp((char *)c->argv[1]->ptr, "save")) {
            flags |= SHUTDOWN_SAVE;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    if (prepareForShutdown(flags) == C_OK) exit(0);
    addReplyError(c, "Errors trying to SHUTDOWN. Check logs.");
}

static void renameGenericCommand(client *c, int nx) {
    /* Renaming a key to itself changes nothing, but the key must exist. */
    bool samekey = equalStringObjects(c->argv[1], c->argv[2]);

    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == nullptr) return;

    if (samekey) {
        addReply(c, nx ? shared.czero : shared.ok);
        return;
    }

    incrRefCount(o);
    long long expire = getExpire(c->db, c->argv[1]);
    if (lookupKeyWrite(c->db, c->argv[2]) != nullptr) {
        if (nx) {
            decrRefCount(o);
            addReply(c, shared.czero);
            return;
        }
        /* Overwrite: delete the old key before creating the new one with the
         * same name. */
        dbDelete(c->db, c->argv[2]);
    }
    dbAdd(c->db, c->argv[2], o);
    if (expire != -1) setExpire(c, c->db, c->argv[2], expire);
    dbDelete(c->db, c->argv[1]);
    signalModifiedKey(c, c->db, c->argv[1]);
    signalModifiedKey(c, c->db, c->argv[2]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "rename_from", c->argv[1], c->db->id);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "rename_to", c->argv[2], c->db->id);
    server.dirty++;
    addReply(c, nx ? shared.cone : shared.ok);
}

void renameCommand(client *c) { renameGenericCommand(c, 0); }

void renamenxCommand(client *c) { renameGenericCommand(c, 1); }

void moveCommand(client *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "MOVE is not allowed in cluster mode");
        return;
    }

    int dbid;
    if (getIntFromObjectOrReply(c, c->argv[2], &dbid, nullptr) != C_OK) return;
    if (dbid < 0 || dbid >= server.dbnum) {
        addReplyError(c, "DB index is out of range");
        return;
    }
    zolvaDb *src = c->db, *dst = &server.db[dbid];
    if (src == dst) {
        addReplyErrorObject(c, shared.sameobjecterr);
        return;
    }

    robj *o = lookupKeyWrite(src, c->argv[1]);
    if (o == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    long long expire = getExpire(src, c->argv[1]);

    if (lookupKeyWrite(dst, c->argv[1]) != nullptr) {
        addReply(c, shared.czero);
        return;
    }
    /* dbAdd takes this reference; the source entry gives up its own below. */
    incrRefCount(o);
    dbAdd(dst, c->argv[1], o);
    if (expire != -1) setExpire(c, dst, c->argv[1], expire);
    dbDelete(src, c->argv[1]);

    signalModifiedKey(c, src, c->argv[1]);
    signalModifiedKey(c, dst, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "move_from", c->argv[1], src->id);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "move_to", c->argv[1], dst->id);
    server.dirty++;
    addReply(c, shared.cone);
}

/* A private copy of a value of any type; null (after replying) when the type
 * cannot be copied. */
static robj *dupValueOrReply(client *c, robj *key, robj *newkey, robj *o) {
    robj *(*dup)(robj *) = nullptr;
    switch (o->type) {
    case OBJ_STRING: return dupStringObject(o);
    case OBJ_LIST: dup = listTypeDup; break;
    case OBJ_SET: dup = setTypeDup; break;
    case OBJ_ZSET: dup = zsetDup; break;
    case OBJ_HASH: dup = hashTypeDup; break;
    case OBJ_STREAM: dup = streamDup; break;
    case OBJ_MODULE:
        if (moduleTypeDupOrReply) return moduleTypeDupOrReply(c, key, newkey, o);
        break;
    default: break;
    }
    if (dup == nullptr) {
        addReplyError(c, "unknown type object");
        return nullptr;
    }
    return dup(o);
}

void copyCommand(client *c) {
    zolvaDb *src = c->db, *dst = c->db;
    int dbid = src->id;
    bool replace = false;

    for (int j = 3; j < c->argc; j++) {
        int additional = c->argc - j - 1;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "replace")) {
            replace = true;
        } else if (!strcasecmp(opt, "db") && additional >= 1) {
            if (getIntFromObjectOrReply(c, c->argv[j + 1], &dbid, nullptr) != C_OK) return;
            if (dbid < 0 || dbid >= server.dbnum) {
                addReplyError(c, "DB index is out of range");
                return;
            }
            dst = &server.db[dbid];
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if (server.cluster_enabled && (src->id != 0 || dbid != 0)) {
        addReplyError(c, "Copying to another database is not allowed in cluster mode");
        return;
    }

    robj *key = c->argv[1], *newkey = c->argv[2];
    if (src == dst && equalStringObjects(key, newkey)) {
        addReplyErrorObject(c, shared.sameobjecterr);
        return;
    }

    robj *o = lookupKeyWrite(src, key);
    if (o == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    long long expire = getExpire(src, key);

    bool existing = lookupKeyWrite(dst, newkey) != nullptr;
    if (existing && !replace) {
        addReply(c, shared.czero);
        return;
    }

    robj *newobj = dupValueOrReply(c, key, newkey, o);
    if (newobj == nullptr) return;

    if (existing) dbDelete(dst, newkey);
    dbAdd(dst, newkey, newobj);
    if (expire != -1) setExpire(c, dst, newkey, expire);

    signalModifiedKey(c, dst, newkey);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "copy_to", newkey, dst->id);
    server.dirty++;
    addReply(c, shared.cone);
}

void swapdbCommand(client *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "SWAPDB is not allowed in cluster mode");
        return;
    }

    int id1, id2;
    if (getIntFromObjectOrReply(c, c->argv[1], &id1, "invalid first DB index") != C_OK) return;
    if (getIntFromObjectOrReply(c, c->argv[2], &id2, "invalid second DB index") != C_OK) return;

    if (dbSwapDatabases(id1, id2) == C_ERR) {
        addReplyError(c, "DB index is out of range");
        return;
    }
    int dbs[2] = {id1, id2};
    moduleServerEvent(MODULE_EVENT_SWAPDB, 0, dbs);
    server.dirty++;
    addReply(c, shared.ok);
}
