/* Invariants relied on throughout:
 * - Not rehashing: rehashidx == -1 and ht[1] is all zero.
 * - Rehashing: buckets of ht[0] below rehashidx are empty, and
 *   ht[0].size > rehashidx. New entries go to ht[1] only. Deletes may empty
 *   ht[0] early; the next rehash step then completes the switch.
 * - ht[i].used is the exact number of entries chained from ht[i].table. */
#include "base/dict.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <unistd.h>

#include "base/serverassert.h"
#include "base/siphash.h"
#include "base/zmalloc.h"

static dictResizeEnable dict_can_resize = DICT_RESIZE_ENABLE;
/* Under the avoid policy, growth happens once used / size exceeds this. */
static const unsigned int dict_force_resize_ratio = 5;

namespace {

uint8_t dict_hash_function_seed[16];

/* Bucket choice for random sampling: a 64-bit Mersenne Twister, seeded once. */
uint64_t dictRandom64() {
    static std::mt19937_64 gen((uint64_t)time(nullptr) ^ ((uint64_t)getpid() << 32) ^ (uint64_t)clock());
    return gen();
}

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void resetTable(dictTable *ht) {
    ht->table = nullptr;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
}

/* Smallest power of two >= max(size, 4); the top power for huge requests. */
unsigned long nextPower(unsigned long size) {
    if (size >= (unsigned long)LONG_MAX) return (unsigned long)LONG_MAX + 1UL;
    unsigned long i = DICT_HT_INITIAL_SIZE;
    while (i < size) i *= 2;
    return i;
}

/* Thomas Wang's 64-bit mix over the six integers that any change to the
 * dict's shape (arrays, sizes, counts) alters. */
uint64_t dictFingerprint(dict *d) {
    uint64_t integers[6] = {
        (uint64_t)(uintptr_t)d->ht[0].table, d->ht[0].size, d->ht[0].used,
        (uint64_t)(uintptr_t)d->ht[1].table, d->ht[1].size, d->ht[1].used,
    };
    uint64_t hash = 0;
    for (uint64_t n : integers) {
        hash += n;
        hash = (~hash) + (hash << 21); /* hash * (2^21 - 1) - 1 */
        hash = hash ^ (hash >> 24);
        hash = (hash + (hash << 3)) + (hash << 8); /* hash * 265 */
        hash = hash ^ (hash >> 14);
        hash = (hash + (hash << 2)) + (hash << 4); /* hash * 21 */
        hash = hash ^ (hash >> 28);
        hash = hash + (hash << 31);
    }
    return hash;
}

int expandGeneric(dict *d, unsigned long size, bool *malloc_failed) {
    if (malloc_failed) *malloc_failed = false;
    if (dictIsRehashing(d) || d->ht[0].used > size) return DICT_ERR;

    unsigned long realsize = nextPower(size);
    /* A size whose byte count overflows cannot be allocated either. */
    if (realsize < size || realsize * sizeof(dictEntry *) < realsize) {
        if (malloc_failed) *malloc_failed = true;
        return DICT_ERR;
    }
    if (realsize == d->ht[0].size) return DICT_ERR;

    dictTable n;
    n.size = realsize;
    n.sizemask = realsize - 1;
    n.used = 0;
    if (malloc_failed) {
        n.table = static_cast<dictEntry **>(ztrycalloc(realsize * sizeof(dictEntry *)));
        if (!n.table) {
            *malloc_failed = true;
            return DICT_ERR;
        }
    } else {
        n.table = static_cast<dictEntry **>(zcalloc(realsize * sizeof(dictEntry *)));
    }

    if (d->ht[0].table == nullptr) {
        d->ht[0] = n;
        return DICT_OK;
    }
    d->ht[1] = n;
    d->rehashidx = 0;
    return DICT_OK;
}

/* One bucket move on behalf of a normal operation, unless paused. */
inline void rehashStep(dict *d) {
    if (d->pauserehash == 0) dictRehash(d, 1);
}

int expandIfNeeded(dict *d) {
    if (dictIsRehashing(d)) return DICT_OK;
    if (d->ht[0].size == 0) return dictExpand(d, DICT_HT_INITIAL_SIZE);

    unsigned long used = d->ht[0].used, size = d->ht[0].size;
    bool due = (dict_can_resize == DICT_RESIZE_ENABLE && used >= size) ||
               (dict_can_resize != DICT_RESIZE_FORBID && used / size > dict_force_resize_ratio);
    if (!due) return DICT_OK;
    if (d->type->expandAllowed &&
        !d->type->expandAllowed(nextPower(used + 1) * sizeof(dictEntry *), (double)used / size))
        return DICT_OK;
    return dictExpand(d, used + 1);
}

/* Bucket index for a new key, or -1 when it exists (*existing set, if
 * asked) or the table could not grow. Indexes table 1 while rehashing. */
long keyIndex(dict *d, const void *key, uint64_t hash, dictEntry **existing) {
    if (existing) *existing = nullptr;
    if (expandIfNeeded(d) == DICT_ERR) return -1;
    long idx = -1;
    for (int table = 0; table <= 1; table++) {
        idx = (long)(hash & d->ht[table].sizemask);
        for (dictEntry *he = d->ht[table].table[idx]; he; he = he->next) {
            if (key == he->key || dictCompareKeys(d, key, he->key)) {
                if (existing) *existing = he;
                return -1;
            }
        }
        if (!dictIsRehashing(d)) break;
    }
    return idx;
}

dictEntry *genericDelete(dict *d, const void *key, bool nofree) {
    if (d->ht[0].used == 0 && d->ht[1].used == 0) return nullptr;
    if (dictIsRehashing(d)) rehashStep(d);
    uint64_t h = dictHashKey(d, key);

    for (int table = 0; table <= 1; table++) {
        unsigned long idx = h & d->ht[table].sizemask;
        dictEntry *prev = nullptr;
        for (dictEntry *he = d->ht[table].table[idx]; he; prev = he, he = he->next) {
            if (key != he->key && !dictCompareKeys(d, key, he->key)) continue;
            if (prev)
                prev->next = he->next;
            else
                d->ht[table].table[idx] = he->next;
            if (!nofree) {
                dictFreeKey(d, he);
                dictFreeVal(d, he);
                zfree(he);
            }
            d->ht[table].used--;
            return he;
        }
        if (!dictIsRehashing(d)) break;
    }
    return nullptr;
}

/* Frees every entry of one table; callback(privdata) every 65536 buckets so
 * a long flush can keep serving events. */
void clearTable(dict *d, dictTable *ht, void(callback)(void *)) {
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        if (callback && (i & 65535) == 0) callback(d->privdata);
        dictEntry *he = ht->table[i];
        while (he) {
            dictEntry *next = he->next;
            dictFreeKey(d, he);
            dictFreeVal(d, he);
            zfree(he);
            ht->used--;
            he = next;
        }
    }
    zfree(ht->table);
    resetTable(ht);
}

/* Bit reversal of the scan cursor: incrementing the reversed cursor walks
 * buckets in an order that stays valid across power-of-two resizes. */
unsigned long rev(unsigned long v) {
    unsigned long s = CHAR_BIT * sizeof(v);
    unsigned long mask = ~0UL;
    while ((s >>= 1) > 0) {
        mask ^= (mask << s);
        v = ((v >> s) & mask) | ((v << s) & ~mask);
    }
    return v;
}

/* Advances the cursor to the next bucket of a table with this mask. */
inline unsigned long nextCursor(unsigned long v, unsigned long mask) {
    v |= ~mask;
    v = rev(v);
    v++;
    return rev(v);
}

template <typename Fn>
inline void emitBucket(dictEntry **bucket, Fn &&fn) {
    const dictEntry *de = *bucket;
    while (de) {
        const dictEntry *next = de->next; /* fn may delete de */
        fn(de);
        de = next;
    }
}

size_t tableStats(char *buf, size_t bufsize, const dictTable *ht, int tableid) {
    constexpr unsigned long VECTLEN = 50; /* chains of 49 and more share the last slot */
    if (ht->used == 0) {
        size_t l = (size_t)snprintf(buf, bufsize, "No stats available for empty dictionaries\n");
        return l < bufsize ? l : bufsize;
    }

    unsigned long clvector[VECTLEN] = {};
    unsigned long slots = 0, maxchainlen = 0, totchainlen = 0;
    for (unsigned long i = 0; i < ht->size; i++) {
        if (ht->table[i] == nullptr) {
            clvector[0]++;
            continue;
        }
        slots++;
        unsigned long chainlen = 0;
        for (dictEntry *he = ht->table[i]; he; he = he->next) chainlen++;
        clvector[chainlen < VECTLEN ? chainlen : VECTLEN - 1]++;
        if (chainlen > maxchainlen) maxchainlen = chainlen;
        totchainlen += chainlen;
    }

    size_t l = (size_t)snprintf(buf, bufsize,
                                "Hash table %d stats (%s):\n"
                                " table size: %lu\n"
                                " number of elements: %lu\n"
                                " different slots: %lu\n"
                                " max chain length: %lu\n"
                                " avg chain length (counted): %.02f\n"
                                " avg chain length (computed): %.02f\n"
                                " Chain length distribution:\n",
                                tableid, tableid == 0 ? "main hash table" : "rehashing target", ht->size, ht->used,
                                slots, maxchainlen, (double)totchainlen / slots, (double)ht->used / slots);
    for (unsigned long i = 0; i < VECTLEN; i++) {
        if (clvector[i] == 0) continue;
        if (l >= bufsize) break;
        l += (size_t)snprintf(buf + l, bufsize - l, "   %s%ld: %ld (%.02f%%)\n", "", (long)i, (long)clvector[i],
                              (double)clvector[i] / ht->size * 100);
    }
    return l < bufsize ? l : bufsize;
}

}  // namespace

/* ---- hashing ---- */

void dictSetHashFunctionSeed(const uint8_t *seed) {
    memcpy(dict_hash_function_seed, seed, sizeof(dict_hash_function_seed));
}

uint8_t *dictGetHashFunctionSeed() { return dict_hash_function_seed; }

uint64_t dictGenHashFunction(const void *key, size_t len) {
    return siphash(static_cast<const uint8_t *>(key), len, dict_hash_function_seed);
}

uint64_t dictGenCaseHashFunction(const unsigned char *buf, size_t len) {
    return siphash_nocase(buf, len, dict_hash_function_seed);
}

uint64_t dictGetHash(dict *d, const void *key) { return dictHashKey(d, key); }

void dictPrefetchBucket(const dict *d, uint64_t hash) {
    for (int table = 0; table <= 1; table++) {
        if (d->ht[table].table) __builtin_prefetch(&d->ht[table].table[hash & d->ht[table].sizemask]);
    }
}

void dictPrefetchChain(const dict *d, uint64_t hash) {
    for (int table = 0; table <= 1; table++) {
        if (d->ht[table].table == nullptr) continue;
        const dictEntry *head = d->ht[table].table[hash & d->ht[table].sizemask];
        if (head) __builtin_prefetch(head);
    }
}

/* ---- bulk walks ---- */

int dictWalkAhead(dict *d, int (*fn)(void *privdata, dictEntry *de), void *privdata,
                  const void *(*valueAt)(const dictEntry *de)) {
    /* Far enough ahead to cover a miss, near enough that the lines are still
     * cached when the walk gets there. */
    constexpr unsigned long ahead = 8;
    int complete = 1;
    dictPauseRehashing(d);
    for (int t = 0; t <= 1 && complete; t++) {
        dictTable *ht = &d->ht[t];
        for (unsigned long i = 0; i < ht->size && complete; i++) {
            if (i + 2 * ahead < ht->size && ht->table[i + 2 * ahead]) __builtin_prefetch(ht->table[i + 2 * ahead]);
            if (i + ahead < ht->size && ht->table[i + ahead]) {
                const dictEntry *e = ht->table[i + ahead];
                if (valueAt) __builtin_prefetch(valueAt(e));
                if (e->next) __builtin_prefetch(e->next);
            }
            for (dictEntry *de = ht->table[i], *next; de; de = next) {
                next = de->next;
                if (!fn(privdata, de)) {
                    complete = 0;
                    break;
                }
            }
        }
    }
    dictResumeRehashing(d);
    return complete;
}

/* ---- creation, resizing, rehashing ---- */

dict *dictCreate(dictType *type, void *privDataPtr) {
    /* An embedded key belongs to its entry: nothing else may copy or free it. */
    serverAssert(!type->embedKey || (type->embedKeySize && !type->keyDup && !type->keyDestructor));
    serverAssert(!type->valInEntry || (type->embedKey && !type->valDup));
    dict *d = static_cast<dict *>(zmalloc(sizeof(*d)));
    d->type = type;
    d->privdata = privDataPtr;
    resetTable(&d->ht[0]);
    resetTable(&d->ht[1]);
    d->rehashidx = -1;
    d->pauserehash = 0;
    return d;
}

void dictSetResizeEnabled(dictResizeEnable enable) { dict_can_resize = enable; }

void dictPauseRehashing(dict *d) {
    serverAssert(d->pauserehash < INT16_MAX);
    d->pauserehash++;
}

void dictResumeRehashing(dict *d) {
    serverAssert(d->pauserehash > 0);
    d->pauserehash--;
}

int dictExpand(dict *d, unsigned long size) { return expandGeneric(d, size, nullptr); }

int dictTryExpand(dict *d, unsigned long size) {
    bool malloc_failed;
    expandGeneric(d, size, &malloc_failed);
    return malloc_failed ? DICT_ERR : DICT_OK;
}

int dictResize(dict *d) {
    if (dict_can_resize != DICT_RESIZE_ENABLE || dictIsRehashing(d)) return DICT_ERR;
    unsigned long minimal = d->ht[0].used;
    if (minimal < DICT_HT_INITIAL_SIZE) minimal = DICT_HT_INITIAL_SIZE;
    return dictExpand(d, minimal);
}

/* Moving an entry hashes its key: two dependent misses (entry, then key) per
 * entry, on a step that every insert of a growing table pays. Each step asks
 * ahead for the first entry of the next bucket in use and for the key of the
 * one before it, whose entry the previous step asked for, so the steps to
 * come find both loaded. A hint only: empty buckets are skipped a few at a
 * time and longer chains are not followed. */
static inline void dictRehashPrefetch(const dict *d) {
    const dictTable *t = &d->ht[0];
    unsigned long i = (unsigned long)d->rehashidx, end = std::min(t->size, i + 8);
    dictEntry *const *b = t->table;
    while (i < end && b[i] == nullptr) i++;
    if (i >= end) return;
    __builtin_prefetch(b[i]->key);
    for (i++; i < end; i++)
        if (b[i]) {
            __builtin_prefetch(b[i]);
            break;
        }
}

int dictRehash(dict *d, int n) {
    /* A paused dict is being walked by a safe iterator or a scan: moving
     * entries under it would make it skip or repeat them. */
    if (dict_can_resize == DICT_RESIZE_FORBID || !dictIsRehashing(d) || d->pauserehash > 0) return 0;
    unsigned long s0 = d->ht[0].size, s1 = d->ht[1].size;
    /* While a child shares our pages, only a fivefold growth is worth the
     * copy-on-write; a shrink waits. */
    if (dict_can_resize == DICT_RESIZE_AVOID && s1 / s0 < dict_force_resize_ratio) return 0;

    long empty_visits = (long)n * 10;
    while (n-- > 0 && d->ht[0].used != 0) {
        serverAssert(d->ht[0].size > (unsigned long)d->rehashidx);
        while (d->ht[0].table[d->rehashidx] == nullptr) {
            d->rehashidx++;
            if (--empty_visits == 0) return 1;
        }
        dictEntry *de = d->ht[0].table[d->rehashidx];
        while (de) {
            dictEntry *nextde = de->next;
            uint64_t h = dictHashKey(d, de->key) & d->ht[1].sizemask;
            de->next = d->ht[1].table[h];
            d->ht[1].table[h] = de;
            d->ht[0].used--;
            d->ht[1].used++;
            de = nextde;
        }
        d->ht[0].table[d->rehashidx] = nullptr;
        d->rehashidx++;
        dictRehashPrefetch(d);
    }

    if (d->ht[0].used == 0) {
        zfree(d->ht[0].table);
        d->ht[0] = d->ht[1];
        resetTable(&d->ht[1]);
        d->rehashidx = -1;
        return 0;
    }
    return 1;
}

long long dictRehashMilliseconds(dict *d, int ms) {
    if (d->pauserehash > 0) return 0;
    long long start = monotonicMs();
    long long rehashes = 0;
    while (dictRehash(d, 100)) {
        rehashes += 100;
        if (monotonicMs() - start > ms) break;
    }
    return rehashes;
}

/* ---- insertion, lookup, deletion ---- */

dictEntry *dictAddRaw(dict *d, void *key, dictEntry **existing) {
    return dictAddRawWithHash(d, key, dictHashKey(d, key), existing);
}

dictEntry *dictAddRawWithHash(dict *d, void *key, uint64_t hash, dictEntry **existing) {
    return dictAddRawSized(d, key, hash, sizeof(dictEntry::v), 0, existing);
}

dictEntry *dictAddRawSized(dict *d, void *key, uint64_t hash, size_t valbytes, size_t tail, dictEntry **existing) {
    serverAssert(valbytes >= sizeof(dictEntry::v) && (d->type->embedKey || (valbytes == sizeof(dictEntry::v) && !tail)));
    if (dictIsRehashing(d)) rehashStep(d);
    long index = keyIndex(d, key, hash, existing);
    if (index == -1) return nullptr;

    /* Head insertion: recently added keys are the likeliest to be looked up. */
    dictTable *ht = dictIsRehashing(d) ? &d->ht[1] : &d->ht[0];
    dictEntry *entry;
    if (d->type->embedKey) {
        size_t keyat = offsetof(dictEntry, v) + valbytes;
        entry = static_cast<dictEntry *>(zmalloc(keyat + d->type->embedKeySize(key) + tail));
        entry->key = d->type->embedKey(reinterpret_cast<char *>(entry) + keyat, key);
    } else {
        entry = static_cast<dictEntry *>(zmalloc(sizeof(*entry)));
        dictSetKey(d, entry, key);
    }
    entry->v.u64 = 0;
    entry->next = ht->table[index];
    ht->table[index] = entry;
    ht->used++;
    return entry;
}

int dictAdd(dict *d, void *key, void *val) {
    dictEntry *entry = dictAddRaw(d, key, nullptr);
    if (!entry) return DICT_ERR;
    dictSetVal(d, entry, val);
    return DICT_OK;
}

int dictReplace(dict *d, void *key, void *val) {
    serverAssert(!d->type->valInEntry);
    dictEntry *existing;
    dictEntry *entry = dictAddRaw(d, key, &existing);
    if (entry) {
        dictSetVal(d, entry, val);
        return 1;
    }
    /* Set the new value before destroying the old one: with reference
     * counting, val may be the very object being replaced. */
    dictEntry auxentry = *existing;
    dictSetVal(d, existing, val);
    dictFreeVal(d, &auxentry);
    return 0;
}

dictEntry *dictAddOrFind(dict *d, void *key) {
    dictEntry *existing;
    dictEntry *entry = dictAddRaw(d, key, &existing);
    return entry ? entry : existing;
}

int dictDelete(dict *d, const void *key) { return genericDelete(d, key, false) ? DICT_OK : DICT_ERR; }

dictEntry *dictUnlink(dict *d, const void *key) { return genericDelete(d, key, true); }

void dictFreeUnlinkedEntry(dict *d, dictEntry *he) {
    if (he == nullptr) return;
    dictFreeKey(d, he);
    dictFreeVal(d, he);
    zfree(he);
}

dictEntry *dictFind(dict *d, const void *key) {
    if (dictSize(d) == 0) return nullptr;
    return dictFindWithHash(d, key, dictHashKey(d, key));
}

dictEntry *dictFindWithHash(dict *d, const void *key, uint64_t h) {
    if (dictSize(d) == 0) return nullptr;
    if (dictIsRehashing(d)) rehashStep(d);
    for (int table = 0; table <= 1; table++) {
        for (dictEntry *he = d->ht[table].table[h & d->ht[table].sizemask]; he; he = he->next) {
            if (key == he->key || dictCompareKeys(d, key, he->key)) return he;
        }
        if (!dictIsRehashing(d)) return nullptr;
    }
    return nullptr;
}

void *dictFetchValue(dict *d, const void *key) {
    dictEntry *he = dictFind(d, key);
    return he ? dictGetVal(he) : nullptr;
}

dictEntry **dictFindEntryRefByPtrAndHash(dict *d, const void *oldptr, uint64_t hash) {
    if (dictSize(d) == 0) return nullptr;
    for (int table = 0; table <= 1; table++) {
        dictEntry **heref = &d->ht[table].table[hash & d->ht[table].sizemask];
        for (dictEntry *he = *heref; he; heref = &he->next, he = *heref) {
            if (oldptr == he->key) return heref;
        }
        if (!dictIsRehashing(d)) return nullptr;
    }
    return nullptr;
}

void dictRelease(dict *d) {
    clearTable(d, &d->ht[0], nullptr);
    clearTable(d, &d->ht[1], nullptr);
    zfree(d);
}

void dictEmpty(dict *d, void(callback)(void *)) {
    clearTable(d, &d->ht[0], callback);
    clearTable(d, &d->ht[1], callback);
    d->rehashidx = -1;
    d->pauserehash = 0;
}

/* ---- iteration ---- */

dictIterator *dictGetIterator(dict *d) {
    dictIterator *iter = static_cast<dictIterator *>(zmalloc(sizeof(*iter)));
    iter->d = d;
    iter->table = 0;
    iter->index = -1;
    iter->safe = 0;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    iter->fingerprint = 0;
    return iter;
}

dictIterator *dictGetSafeIterator(dict *d) {
    dictIterator *i = dictGetIterator(d);
    i->safe = 1;
    return i;
}

dictEntry *dictNext(dictIterator *iter) {
    while (true) {
        if (iter->entry == nullptr) {
            if (iter->index == -1 && iter->table == 0) {
                if (iter->safe)
                    dictPauseRehashing(iter->d);
                else
                    iter->fingerprint = dictFingerprint(iter->d);
            }
            iter->index++;
            if (iter->index >= (long)iter->d->ht[iter->table].size) {
                if (dictIsRehashing(iter->d) && iter->table == 0) {
                    iter->table++;
                    iter->index = 0;
                } else {
                    break;
                }
            }
            iter->entry = iter->d->ht[iter->table].table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry) {
            /* Saved now: the caller may delete the entry we return. */
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
    return nullptr;
}

void dictReleaseIterator(dictIterator *iter) {
    if (!(iter->index == -1 && iter->table == 0)) {
        if (iter->safe)
            dictResumeRehashing(iter->d);
        else
            serverAssert(iter->fingerprint == dictFingerprint(iter->d));
    }
    zfree(iter);
}

/* ---- sampling ---- */

dictEntry *dictGetRandomKey(dict *d) {
    if (dictSize(d) == 0) return nullptr;
    if (dictIsRehashing(d)) rehashStep(d);

    dictEntry *he;
    if (dictIsRehashing(d)) {
        /* Buckets of table 0 below rehashidx are empty: draw only above it. */
        unsigned long s0 = d->ht[0].size;
        unsigned long idx = (unsigned long)d->rehashidx;
        do {
            unsigned long h = idx + dictRandom64() % (dictSlots(d) - idx);
            he = h >= s0 ? d->ht[1].table[h - s0] : d->ht[0].table[h];
        } while (he == nullptr);
    } else {
        do {
            he = d->ht[0].table[dictRandom64() & d->ht[0].sizemask];
        } while (he == nullptr);
    }

    unsigned long listlen = 0;
    for (dictEntry *e = he; e; e = e->next) listlen++;
    for (long listele = random() % (long)listlen; listele > 0; listele--) he = he->next;
    return he;
}

unsigned int dictGetSomeKeys(dict *d, dictEntry **des, unsigned int count) {
    if (dictSize(d) < count) count = (unsigned int)dictSize(d);
    if (count == 0) return 0;
    unsigned long maxsteps = (unsigned long)count * 10;

    /* Rehash work proportional to what we are asked for. */
    for (unsigned int j = 0; j < count && dictIsRehashing(d); j++) rehashStep(d);

    const int tables = dictIsRehashing(d) ? 2 : 1;
    const unsigned long rehashidx = tables == 2 ? (unsigned long)d->rehashidx : 0;
    unsigned long mask = d->ht[0].sizemask;
    if (tables == 2 && mask < d->ht[1].sizemask) mask = d->ht[1].sizemask;

    /* Index ranges already walked. A jump out of an empty stretch may land
     * on them; stepping over them keeps any key from being collected twice. */
    struct Run {
        unsigned long start, len;
    };
    constexpr int MAXRUNS = 32;
    Run runs[MAXRUNS];
    int nruns = 0;
    auto runOf = [&](unsigned long idx) -> Run * {
        for (int r = 0; r < nruns; r++)
            if (((idx - runs[r].start) & mask) < runs[r].len) return &runs[r];
        return nullptr;
    };

    unsigned long i = dictRandom64() & mask;
    unsigned long runStart = i, runLen = 0, emptylen = 0;
    unsigned int stored = 0;
    while (stored < count && maxsteps--) {
        /* Settle i on an index not walked yet. */
        for (int hops = 0;; hops++) {
            if (hops > 2 * nruns + 2) return stored; /* all walked */
            if (Run *r = runOf(i)) {
                /* The current run ends exactly where r starts: join them. */
                if (runLen) {
                    r->start = runStart;
                    r->len += runLen;
                }
                i = (r->start + r->len) & mask;
                runStart = i;
                runLen = 0;
                continue;
            }
            if (tables == 2 && i < rehashidx && i >= d->ht[1].size) {
                /* Nothing lives below rehashidx in table 0, nor past the end
                 * of a smaller table 1: jump to where entries can be. */
                if (runLen) {
                    if (nruns == MAXRUNS) return stored;
                    runs[nruns++] = {runStart, runLen};
                }
                i = rehashidx;
                runStart = i;
                runLen = 0;
                continue;
            }
            break;
        }

        for (int j = 0; j < tables; j++) {
            if (i >= d->ht[j].size) continue;
            if (tables == 2 && j == 0 && i < rehashidx) continue;
            dictEntry *he = d->ht[j].table[i];
            if (he == nullptr) {
                emptylen++;
                continue;
            }
            emptylen = 0;
            for (; he; he = he->next) {
                des[stored++] = he;
                if (stored == count) return stored;
            }
        }
        if (++runLen > mask) return stored;

        if (emptylen >= 5 && emptylen > count && nruns < MAXRUNS) {
            runs[nruns++] = {runStart, runLen};
            i = dictRandom64() & mask;
            runStart = i;
            runLen = 0;
            emptylen = 0;
        } else {
            i = (i + 1) & mask;
        }
    }
    return stored;
}

dictEntry *dictGetFairRandomKey(dict *d) {
    constexpr unsigned int GETFAIR_NUM_ENTRIES = 15;
    dictEntry *entries[GETFAIR_NUM_ENTRIES];
    unsigned int count = dictGetSomeKeys(d, entries, GETFAIR_NUM_ENTRIES);
    /* A very sparse table can yield nothing within the step budget. */
    if (count == 0) return dictGetRandomKey(d);
    return entries[rand() % count];
}

/* ---- scanning ---- */

unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, dictScanBucketFunction *bucketfn,
                       void *privdata) {
    if (dictSize(d) == 0) return 0;

    /* Callbacks may delete the entry they get; no entry may move meanwhile. */
    dictPauseRehashing(d);
    auto call = [&](const dictEntry *de) { fn(privdata, de); };

    if (!dictIsRehashing(d)) {
        dictTable *t0 = &d->ht[0];
        unsigned long m0 = t0->sizemask;
        if (bucketfn) bucketfn(privdata, &t0->table[v & m0]);
        emitBucket(&t0->table[v & m0], call);
        v = nextCursor(v, m0);
    } else {
        dictTable *t0 = &d->ht[0], *t1 = &d->ht[1];
        if (t0->size > t1->size) {
            dictTable *tmp = t0;
            t0 = t1;
            t1 = tmp;
        }
        unsigned long m0 = t0->sizemask, m1 = t1->sizemask;

        if (bucketfn) bucketfn(privdata, &t0->table[v & m0]);
        emitBucket(&t0->table[v & m0], call);
        /* Then every bucket of the larger table that the small bucket
         * expands to: those whose low bits equal v & m0. */
        do {
            if (bucketfn) bucketfn(privdata, &t1->table[v & m1]);
            emitBucket(&t1->table[v & m1], call);
            v = nextCursor(v, m1);
        } while (v & (m0 ^ m1));
    }

    dictResumeRehashing(d);
    return v;
}

/* ---- statistics ---- */

void dictGetStats(char *buf, size_t bufsize, dict *d) {
    if (bufsize == 0) return;
    size_t l = tableStats(buf, bufsize, &d->ht[0], 0);
    if (dictIsRehashing(d) && l < bufsize) tableStats(buf + l, bufsize - l, &d->ht[1], 1);
    buf[bufsize - 1] = '\0';
}
