/* dict: the server's general hash table, chained and incrementally rehashed.
 *
 * A dict holds two bucket arrays. Table 0 is the main one; while the dict is
 * rehashing, table 1 is the grow or shrink target and every operation moves
 * one bucket across, so no single call pays for a full rehash. New entries go
 * to table 1 while rehashing, so table 0 only empties out. Lookups search
 * table 0 then table 1.
 *
 * Guarantees:
 * - Bucket array sizes are powers of two (at least 4) or 0 before first use.
 * - The process-wide resize policy (`dictSetResizeEnabled`) lets the server
 *   avoid growth, and rehash work, while a forked child shares its pages
 *   copy-on-write (unless a table is overloaded 5:1), and forbid both inside
 *   the child itself.
 * - A safe iterator or a scan pauses rehashing; while paused, entries may be
 *   added, found or deleted without moving any other entry (deleting the
 *   entry just returned is safe; the next one is already saved). Entries added
 *   during an iteration may or may not be returned. An unsafe iterator
 *   permits only reads and detects any change at release (fatal).
 * - A full `dictScan` (cursor 0 back to 0) returns every element present
 *   from its start to its end at least once, even when the table is resized
 *   between calls; elements may be returned more than once.
 * - Every allocation goes through zmalloc. */
#pragma once

#include <cstddef>
#include <cstdint>

#define DICT_OK 0
#define DICT_ERR 1

/* Size of the bucket array of a first insertion. */
#define DICT_HT_INITIAL_SIZE 4

/* The value comes last: a table whose type sets valInEntry keeps a value of
 * its own layout in the entry from `v` on (see dictAddRawSized). */
struct dictEntry {
    void *key;
    dictEntry *next;
    union {
        void *val;
        uint64_t u64;
        int64_t s64;
        double d;
    } v;
};

/* Every callback is optional. Absent duplicate hooks store the pointer given,
 * an absent compare makes keys equal only when they are the same pointer. */
struct dictType {
    uint64_t (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key);
    void *(*valDup)(void *privdata, const void *obj);
    int (*keyCompare)(void *privdata, const void *key1, const void *key2);
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
    /* Asked before growth with the bytes of the new bucket array and the
     * current load factor; 0 refuses (the insertion still happens). */
    int (*expandAllowed)(size_t moreMem, double usedRatio);
    /* Optional, both or neither: the key is copied into the entry's own
     * block, so an entry costs one allocation. embedKeySize gives the bytes
     * the copy needs; embedKey writes it at `buf` and returns the key to
     * store. Such keys have no keyDup and no keyDestructor: they live and
     * die with their entry. */
    size_t (*embedKeySize)(const void *key) = nullptr;
    void *(*embedKey)(void *buf, const void *key) = nullptr;
    /* The entries hold their values from `v` on, in a layout the table's
     * owner defines, over as many bytes as dictAddRawSized was given: the
     * value destructor gets the address of `v`, not the pointer stored
     * there. Such tables need embedded keys, and never dictReplace. */
    bool valInEntry = false;
};

struct dictTable {
    dictEntry **table;
    unsigned long size; /* power of two, or 0 */
    unsigned long sizemask;
    unsigned long used;
};
using dictht = dictTable;

struct dict {
    dictType *type;
    void *privdata;
    dictTable ht[2];
    long rehashidx;      /* -1 when not rehashing, else next bucket of ht[0] to move */
    int16_t pauserehash; /* > 0: no rehash step (safe iterators, scans) */
};

/* A safe iterator allows dictAdd, dictFind, dictDelete... during iteration;
 * an unsafe one allows only dictNext, and checks that at release. */
struct dictIterator {
    dict *d;
    long index;
    int table, safe;
    dictEntry *entry, *nextEntry;
    uint64_t fingerprint; /* unsafe iterators only */
};

typedef void(dictScanFunction)(void *privdata, const dictEntry *de);
typedef void(dictScanBucketFunction)(void *privdata, dictEntry **bucketref);

/* Resize policy: allowed; avoided (only when used/size > 5) while a child
 * process exists; forbidden (no growth, no rehash) inside the child. */
enum dictResizeEnable {
    DICT_RESIZE_ENABLE = 0,
    DICT_RESIZE_AVOID = 1,
    DICT_RESIZE_FORBID = 2,
};

/* ---- entry and dict accessors ---- */

inline void dictFreeVal(dict *d, dictEntry *e) {
    if (d->type->valDestructor)
        d->type->valDestructor(d->privdata, d->type->valInEntry ? static_cast<void *>(&e->v) : e->v.val);
}
inline void dictSetVal(dict *d, dictEntry *e, void *val) {
    e->v.val = d->type->valDup ? d->type->valDup(d->privdata, val) : val;
}
inline void dictSetSignedIntegerVal(dictEntry *e, int64_t v) { e->v.s64 = v; }
inline void dictSetUnsignedIntegerVal(dictEntry *e, uint64_t v) { e->v.u64 = v; }
inline void dictSetDoubleVal(dictEntry *e, double v) { e->v.d = v; }
inline void dictIncrSignedIntegerVal(dictEntry *e, int64_t v) { e->v.s64 += v; }
inline void dictIncrUnsignedIntegerVal(dictEntry *e, uint64_t v) { e->v.u64 += v; }
inline void dictIncrDoubleVal(dictEntry *e, double v) { e->v.d += v; }
inline void dictFreeKey(dict *d, dictEntry *e) {
    if (d->type->keyDestructor) d->type->keyDestructor(d->privdata, e->key);
}
inline void dictSetKey(dict *d, dictEntry *e, void *key) {
    e->key = d->type->keyDup ? d->type->keyDup(d->privdata, key) : key;
}
inline bool dictCompareKeys(dict *d, const void *key1, const void *key2) {
    return d->type->keyCompare ? d->type->keyCompare(d->privdata, key1, key2) != 0 : key1 == key2;
}
uint64_t dictGenHashFunction(const void *key, size_t len);
/* Without a hash callback a key is its pointer: hash the pointer value. */
inline uint64_t dictHashKey(const dict *d, const void *key) {
    return d->type->hashFunction ? d->type->hashFunction(key) : dictGenHashFunction(&key, sizeof(key));
}
inline void *dictGetKey(const dictEntry *e) { return e->key; }
inline void *dictGetVal(const dictEntry *e) { return e->v.val; }
inline int64_t dictGetSignedIntegerVal(const dictEntry *e) { return e->v.s64; }
inline uint64_t dictGetUnsignedIntegerVal(const dictEntry *e) { return e->v.u64; }
inline double dictGetDoubleVal(const dictEntry *e) { return e->v.d; }
inline double *dictGetDoubleValPtr(dictEntry *e) { return &e->v.d; }
inline unsigned long dictSlots(const dict *d) { return d->ht[0].size + d->ht[1].size; }
inline unsigned long dictSize(const dict *d) { return d->ht[0].used + d->ht[1].used; }
inline bool dictIsRehashing(const dict *d) { return d->rehashidx != -1; }
void dictPauseRehashing(dict *d);
void dictResumeRehashing(dict *d);

/* ---- API ---- */

dict *dictCreate(dictType *type, void *privDataPtr);
int dictExpand(dict *d, unsigned long size);
/* Like dictExpand, but DICT_ERR only when the bucket array cannot be
 * allocated: for sizes that come from untrusted input. */
int dictTryExpand(dict *d, unsigned long size);
int dictAdd(dict *d, void *key, void *val);
dictEntry *dictAddRaw(dict *d, void *key, dictEntry **existing);
/* dictAddRaw with the key's hash (dictGetHash) already known. */
dictEntry *dictAddRawWithHash(dict *d, void *key, uint64_t hash, dictEntry **existing);
/* dictAddRawWithHash for tables with embedded keys, with `valbytes` (at
 * least sizeof v) for the value from `v` on, the key's copy after them, and
 * `tail` further bytes after the key's terminator, for the caller. */
dictEntry *dictAddRawSized(dict *d, void *key, uint64_t hash, size_t valbytes, size_t tail, dictEntry **existing);
dictEntry *dictAddOrFind(dict *d, void *key);
int dictReplace(dict *d, void *key, void *val);
int dictDelete(dict *d, const void *key);
dictEntry *dictUnlink(dict *d, const void *key);
void dictFreeUnlinkedEntry(dict *d, dictEntry *he);
void dictRelease(dict *d);
dictEntry *dictFind(dict *d, const void *key);
/* dictFind with the key's hash (dictGetHash) already known. */
dictEntry *dictFindWithHash(dict *d, const void *key, uint64_t hash);
void *dictFetchValue(dict *d, const void *key);
int dictResize(dict *d);
dictIterator *dictGetIterator(dict *d);
dictIterator *dictGetSafeIterator(dict *d);
dictEntry *dictNext(dictIterator *iter);
void dictReleaseIterator(dictIterator *iter);
dictEntry *dictGetRandomKey(dict *d);
dictEntry *dictGetFairRandomKey(dict *d);
unsigned int dictGetSomeKeys(dict *d, dictEntry **des, unsigned int count);
void dictGetStats(char *buf, size_t bufsize, dict *d);
uint64_t dictGenCaseHashFunction(const unsigned char *buf, size_t len);
void dictEmpty(dict *d, void(callback)(void *));
void dictSetResizeEnabled(dictResizeEnable enable);
inline void dictEnableResize() { dictSetResizeEnabled(DICT_RESIZE_ENABLE); }
inline void dictDisableResize() { dictSetResizeEnabled(DICT_RESIZE_AVOID); }
int dictRehash(dict *d, int n);
long long dictRehashMilliseconds(dict *d, int ms);
void dictSetHashFunctionSeed(const uint8_t *seed);
uint8_t *dictGetHashFunctionSeed();
unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, dictScanBucketFunction *bucketfn,
                       void *privdata);
uint64_t dictGetHash(dict *d, const void *key);
/* Bulk insertion (a load) hides memory latency by announcing keys ahead:
 * first the bucket slot of each of a group of hashes, later, once those
 * have arrived, the first entry of each chain, then the inserts. Hints
 * only: nothing changes and a stale hint costs nothing but the fetch. */
void dictPrefetchBucket(const dict *d, uint64_t hash);
void dictPrefetchChain(const dict *d, uint64_t hash);
/* Calls fn on every entry until it returns 0 (then returns 0; else 1),
 * fetching entries (and, with valueAt, the address it gives for an entry's
 * value) a few buckets ahead: for long read-only walks of large tables, such
 * as a snapshot. fn must not add or delete entries. */
int dictWalkAhead(dict *d, int (*fn)(void *privdata, dictEntry *de), void *privdata,
                  const void *(*valueAt)(const dictEntry *de));
dictEntry **dictFindEntryRefByPtrAndHash(dict *d, const void *oldptr, uint64_t hash);

/* Scoped iterator: released (and, if unsafe, checked) when it goes out of scope. */
class dictIter {
  public:
    dictIter(dict *d, bool safe) : it_(safe ? dictGetSafeIterator(d) : dictGetIterator(d)) {}
    ~dictIter() { dictReleaseIterator(it_); }
    dictIter(const dictIter &) = delete;
    dictIter &operator=(const dictIter &) = delete;
    dictEntry *next() { return dictNext(it_); }

  private:
    dictIterator *it_;
};
