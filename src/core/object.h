/* object: the reference-counted value record, the shared objects, and the
 * OBJECT and MEMORY introspection commands.
 *
 * Every stored value, request argument and many reply fragments are an
 * `robj`. A new object has refcount 1; the last decrRefCount frees it with
 * its representation. Two refcounts are special: OBJ_SHARED_REFCOUNT marks an
 * object that lives forever (incr/decr leave it alone), OBJ_STATIC_REFCOUNT
 * one built in the caller's own storage, which must never be retained.
 * A small string stored in the keyspace lives inside its key's entry (see
 * db.h): its count starts at OBJ_EMBEDDED_REFCOUNT, which stands for the
 * entry's own reference. Such an object may be retained for the time of a
 * command, but never beyond a change of its key; code that keeps a value
 * longer takes a copy (getDecodedObject and dupStringObject give one).
 *
 * Strings come in three encodings: RAW (ptr is an sds of its own), EMBSTR
 * (the sds lives in the same allocation, right after the record, and can
 * never grow in place) and INT (the value sits in ptr itself). String helpers
 * treat RAW and EMBSTR alike and format INT in decimal where text is needed.
 *
 * Guarantees:
 * - The type and encoding numbers are part of the protocol (OBJECT ENCODING)
 *   and of the snapshot format; they never change.
 * - Misuse (a non-string passed to a string helper, an unknown encoding,
 *   retaining a static object, a refcount at or below zero) stops the
 *   process; it is never turned into a client error.
 * - A failed numeric extraction leaves the caller's target untouched, except
 *   the range variants, which store the parsed value before the range test. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sds.h"

struct client;

/* Value types. */
#define OBJ_STRING 0
#define OBJ_LIST 1
#define OBJ_SET 2
#define OBJ_ZSET 3
#define OBJ_HASH 4
#define OBJ_MODULE 5
#define OBJ_STREAM 6

/* Encodings; 3 and 4 are unused. */
#define OBJ_ENCODING_RAW 0
#define OBJ_ENCODING_INT 1
#define OBJ_ENCODING_HT 2
#define OBJ_ENCODING_ZIPLIST 5
#define OBJ_ENCODING_INTSET 6
#define OBJ_ENCODING_SKIPLIST 7
#define OBJ_ENCODING_EMBSTR 8
#define OBJ_ENCODING_QUICKLIST 9
#define OBJ_ENCODING_STREAM 10

#define LRU_BITS 24
#define OBJ_SHARED_REFCOUNT 2147483647
#define OBJ_STATIC_REFCOUNT (OBJ_SHARED_REFCOUNT - 1)
#define OBJ_FIRST_SPECIAL_REFCOUNT OBJ_STATIC_REFCOUNT
/* Counts from here up belong to values inside a key's entry: far above any
 * count of a heap object, and never the upper half of a user-space pointer
 * (the entry tells its two layouts apart by that word). */
#define OBJ_EMBEDDED_REFCOUNT (1 << 30)
#define OBJ_EMBSTR_SIZE_LIMIT 44
#define OBJ_SHARED_INTEGERS 10000
#define OBJ_SHARED_BULKHDR_LEN 32

struct robj {
    unsigned type : 4;
    unsigned encoding : 4;
    unsigned lru : LRU_BITS; /* LRU clock, or LFU minutes << 8 | counter */
    int refcount;
    void *ptr;
};

static_assert(sizeof(robj) == 16, "robj must stay one word plus refcount and pointer");

#define sdsEncodedObject(objptr) \
    ((objptr)->encoding == OBJ_ENCODING_RAW || (objptr)->encoding == OBJ_ENCODING_EMBSTR)

/* A string object in the caller's storage, for APIs that want an robj. */
#define initStaticStringObject(_var, _ptr)       \
    do {                                         \
        (_var).refcount = OBJ_STATIC_REFCOUNT;   \
        (_var).type = OBJ_STRING;                \
        (_var).encoding = OBJ_ENCODING_RAW;      \
        (_var).lru = 0;                          \
        (_var).ptr = (_ptr);                     \
    } while (0)

/* --- Constructors (refcount 1, access field set by the eviction policy) --- */

robj *createObject(int type, void *ptr);
robj *createRawStringObject(const char *ptr, size_t len);
/* ptr may be null (zero-filled) or SDS_NOINIT (left uninitialised). */
robj *createEmbeddedStringObject(const char *ptr, size_t len);
/* o, an embedded string object that only the caller holds, made to hold
 * the len bytes at ptr as createStringObject(ptr, len) would have made a
 * new one; null (o unchanged) when those need a block of another size. */
robj *reuseEmbeddedStringObject(robj *o, const char *ptr, size_t len);
/* Lets the calling thread keep freed embedded strings for reuse (the main
 * thread, which makes and frees a command's arguments); off gives the kept
 * blocks back to the allocator. */
void embstrCacheEnable(bool on);
robj *createStringObject(const char *ptr, size_t len);
/* Null instead of aborting when the buffer cannot be allocated. */
robj *tryCreateRawStringObject(const char *ptr, size_t len);
robj *tryCreateStringObject(const char *ptr, size_t len);
/* valueobj != 0: the object is about to be stored, never a shared integer. */
robj *createStringObjectFromLongLongWithOptions(long long value, int valueobj);
robj *createStringObjectFromLongLong(long long value);
robj *createStringObjectFromLongLongForValue(long long value);
robj *createStringObjectFromLongDouble(long double value, int humanfriendly);
robj *dupStringObject(const robj *o);
robj *createQuicklistObject(void);
robj *createZiplistObject(void);
robj *createSetObject(void);    /* hash-table set */
robj *createIntsetObject(void); /* integer-set set */
robj *createHashObject(void);
robj *createZsetZiplistObject(void);
robj *createStreamObject(void);

/* --- Reference counting --------------------------------------------------- */

robj *makeObjectShared(robj *o);
inline bool objectIsEmbedded(const robj *o) {
    return o->refcount >= OBJ_EMBEDDED_REFCOUNT && o->refcount < OBJ_FIRST_SPECIAL_REFCOUNT;
}
/* The count OBJECT REFCOUNT shows: an embedded value's entry counts as one. */
long long objectVisibleRefCount(const robj *o);
void incrRefCount(robj *o);
void decrRefCount(robj *o);
void decrRefCountVoid(void *o);

/* 0 when o is null or of the given type; else replies WRONGTYPE and returns 1. */
/* 1, with the wrong-type error replied, when o is there and not of type. */
int checkTypeFailed(client *c);
inline int checkType(client *c, robj *o, int type) {
    return o && o->type != static_cast<unsigned>(type) ? checkTypeFailed(c) : 0;
}

/* --- Strings --------------------------------------------------------------- */

/* The object to store in place of o (o itself or a cheaper equivalent). */
robj *tryObjectEncoding(robj *o);
void trimStringObjectIfNeeded(robj *o);
/* o with one more reference when sds-encoded; a new text object for INT. */
robj *getDecodedObject(robj *o);
/* C_OK (value stored when llval is given) or C_ERR. */
int isSdsRepresentableAsLongLong(sds s, long long *llval);
int isObjectRepresentableAsLongLong(robj *o, long long *llval);
size_t stringObjectLen(robj *o);

#define OBJ_COMPARE_BINARY (1 << 0) /* bytes, shorter first on a tie */
#define OBJ_COMPARE_COLL (1 << 1)   /* the locale's collation */
int compareStringObjectsWithFlags(robj *a, robj *b, int flags);
int compareStringObjects(robj *a, robj *b);
int collateStringObjects(robj *a, robj *b);
int equalStringObjects(robj *a, robj *b);

/* --- Numbers from string objects -------------------------------------------
 * A null object reads as 0. The OrReply variants reply msg (or the default
 * text) on failure. All return C_OK or C_ERR. */

int getDoubleFromObject(const robj *o, double *target);
int getDoubleFromObjectOrReply(client *c, robj *o, double *target, const char *msg);
int getLongDoubleFromObject(robj *o, long double *target);
int getLongDoubleFromObjectOrReply(client *c, robj *o, long double *target, const char *msg);
int getLongLongFromObject(robj *o, long long *target);
int getLongLongFromObjectOrReply(client *c, robj *o, long long *target, const char *msg);
int getLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg);
int getRangeLongFromObjectOrReply(client *c, robj *o, long min, long max, long *target, const char *msg);
int getPositiveLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg);
int getIntFromObjectOrReply(client *c, robj *o, int *target, const char *msg);

/* --- Introspection --------------------------------------------------------- */

const char *strEncoding(int encoding);
/* Idle time in milliseconds from the value's LRU field (LRU policies). */
unsigned long long estimateObjectIdleTime(robj *o);
/* Restores access data of a loaded value; 1 if the field was set. */
int objectSetLRUOrLFU(robj *val, long long lfu_freq, long long lru_idle, long long lru_clock,
                      int lru_multiplier);
/* Estimated bytes of o; nested values are sampled up to `samples` elements. */
size_t objectComputeSize(robj *o, size_t samples);

/* Where the memory goes, for MEMORY STATS, MEMORY DOCTOR and INFO. */
struct memoryOverhead {
    size_t peak_allocated;
    size_t total_allocated;
    size_t startup_allocated;
    size_t repl_backlog;
    size_t clients_slaves;
    size_t clients_normal;
    size_t aof_buffer;
    size_t lua_caches;
    size_t overhead_total;
    size_t dataset;
    size_t total_keys;
    size_t bytes_per_key;
    float dataset_perc;
    float peak_perc;
    float total_frag;
    long long total_frag_bytes; /* the differences may be negative */
    float allocator_frag;
    long long allocator_frag_bytes;
    float allocator_rss;
    long long allocator_rss_bytes;
    float rss_extra;
    long long rss_extra_bytes;
    size_t num_dbs;
    struct {
        size_t dbid;
        size_t overhead_ht_main;
        size_t overhead_ht_expires;
    } *db;
};

memoryOverhead *getMemoryOverheadData(void);
void freeMemoryOverheadData(memoryOverhead *mh);
sds getMemoryDoctorReport(void);

/* OBJECT's key lookup: no access-time update, no keymiss event. */
robj *objectCommandLookup(client *c, robj *key);
robj *objectCommandLookupOrReply(client *c, robj *key, robj *reply);

void objectCommand(client *c);
void memoryCommand(client *c);

/* --- Shared objects ---------------------------------------------------------
 * Preallocated replies and arguments, built once by createSharedObjects()
 * (server.cpp) and never freed. The per-protocol arrays are indexed by
 * version (2 or 3). */
struct sharedObjectsStruct {
    robj *crlf, *ok, *err, *emptybulk, *czero, *cone, *emptyarray, *pong, *space, *colon, *queued,
        *plus, *emptyscan;
    robj *wrongtypeerr, *nokeyerr, *syntaxerr, *sameobjecterr, *outofrangeerr, *noscripterr,
        *loadingerr, *slowscripterr, *bgsaveerr, *masterdownerr, *roslaveerr, *execaborterr,
        *noautherr, *noreplicaserr, *busykeyerr, *oomerr;
    robj *null[4], *nullarray[4], *emptymap[4], *emptyset[4];
    robj *select[10];
    robj *messagebulk, *pmessagebulk, *subscribebulk, *unsubscribebulk, *psubscribebulk,
        *punsubscribebulk;
    robj *del, *unlink, *rpop, *lpop, *lpush, *rpoplpush, *lmove, *blmove, *zpopmin, *zpopmax,
        *multi, *exec, *hset, *srem, *xgroup, *xclaim, *script, *replconf, *pexpireat, *pexpire,
        *persist, *set, *eval;
    robj *left, *right, *pxat, *px, *time, *retrycount, *force, *justid, *lastid, *default_username,
        *ping, *setid, *keepttl, *load, *createconsumer, *getack, *special_asterick,
        *special_equals, *redacted;
    robj *integers[OBJ_SHARED_INTEGERS];
    robj *mbulkhdr[OBJ_SHARED_BULKHDR_LEN]; /* "*<n>\r\n" */
    robj *bulkhdr[OBJ_SHARED_BULKHDR_LEN];  /* "$<n>\r\n" */
    robj *maphdr[OBJ_SHARED_BULKHDR_LEN];   /* "%<n>\r\n" */
    robj *sethdr[OBJ_SHARED_BULKHDR_LEN];   /* "~<n>\r\n" */
    sds minstring, maxstring;
};

extern sharedObjectsStruct shared;

void createSharedObjects(void);
