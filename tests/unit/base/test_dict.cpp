/*
 * Unit tests for a chained hash table with two tables and incremental rehashing, and for the keyed
 * SipHash functions that hash its keys. The tests build dicts from small dictType records: integer
 * keys held in the key pointer, identity-hashed keys whose bucket is predictable, duplicated heap
 * strings, and strings embedded in the entry. The dict is driven through random operations checked
 * against std::unordered_map, growth and shrink policy, scans across resizes, iterators, random
 * sampling, value hooks, stats text and emptying. The resize policy and the hash seed are
 * process-wide, so the fixture resets the policy before and after each test and the seed test
 * restores the seed it changed. The fixture also compares the zmalloc byte counter at start and
 * end, so any entry, key or value a test leaves unfreed fails it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/dict.h"
#include "base/siphash.h"
#include "base/zmalloc.h"

namespace {

/* ---------------------------------------------------------------- siphash */

/* Key 00..0f, message 00..len-1. The expected values come from a separate
 * implementation of the round function, checked first against the published
 * vectors of the 2-4 variant and then run with one compression and two
 * finalisation rounds. */
TEST(Siphash, KnownAnswers) {
    // Key and message bytes equal their own index, so every case hashes a prefix of the same
    // 64-byte message under the same key.
    uint8_t key[16], msg[64];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)i;
    for (int i = 0; i < 64; i++) msg[i] = (uint8_t)i;
    // The lengths sit on both sides of multiples of 8 (0, 1, 7, 8, 9, 15, 16, 17, 63, 64), so both
    // the word loop and every tail length from empty to seven bytes are reached.
    struct {
        size_t len;
        uint64_t expect;
    } cases[] = {
        {0, 0xcea28b51565c12e2ULL},  {1, 0x94aaf38c34ce7ba6ULL},  {7, 0xf03c4cbcf492b05aULL},
        {8, 0x606845b4d093af74ULL},  {9, 0xe304e78271c74a56ULL},  {15, 0xec8f61bc1c8966a6ULL},
        {16, 0x1311f4dfe747a751ULL}, {17, 0x899c7b292c85339cULL}, {63, 0xff6d07afacbad6d9ULL},
        {64, 0x7c52539377fda0d0ULL},
    };
    // Each case hashes the first len bytes; the length is printed with any mismatch.
    for (auto &c : cases) EXPECT_EQ(siphash(msg, c.len, key), c.expect) << "len " << c.len;

    // A second key with all bytes equal checks the function with a key that is not the sequential
    // one, on text messages.
    uint8_t k2[16];
    memset(k2, 0x5a, sizeof(k2));
    const char *fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(siphash((const uint8_t *)"hello", 5, k2), 0xbf7dc642563b7b56ULL);
    EXPECT_EQ(siphash((const uint8_t *)fox, strlen(fox), k2), 0x8ed9cff0931a317cULL);
}

TEST(Siphash, CaseInsensitiveVariant) {
    // Key bytes start at 0xa0 so this key differs from the one in the known-answer test.
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)(0xa0 + i);
    /* Only ASCII letters fold; every other byte, high ones included, stays. */
    for (int c = 0; c < 256; c++) {
        // Folding adds 32 only inside 'A'..'Z': 'G' (71) becomes 'g' (103), while '@' (64) and '['
        // (91) stay as they are.
        int expect = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        // All 256 byte values are checked, so the boundaries on both sides of the upper-case range
        // are covered.
        ASSERT_EQ(siptlw(c), expect) << c;
    }
    /* Lengths around the 8-byte word boundary exercise both the body and the tail. */
    const std::string mixed = "GeT-SeTrAnGe:\xC9Z@[`{\x80 UPPER lower 0123456789";
    // The string holds the neighbours of both letter ranges ('@', '[', '`', '{') and the high
    // bytes 0xC9 and 0x80, none of which may fold. Each prefix, from empty to the whole string, is
    // lowered byte by byte.
    for (size_t len = 0; len <= mixed.size(); len++) {
        std::string lower = mixed.substr(0, len);
        // The cast to unsigned char passes 0xC9 as 201 rather than as a negative char value.
        for (char &ch : lower) ch = (char)siptlw((unsigned char)ch);
        const uint8_t *m = (const uint8_t *)mixed.data(), *l = (const uint8_t *)lower.data();
        // The case-insensitive hash of the mixed prefix, and of its already lowered form, must
        // both equal the plain hash of the lowered bytes.
        EXPECT_EQ(siphash_nocase(m, len, key), siphash(l, len, key)) << len;
        EXPECT_EQ(siphash_nocase(l, len, key), siphash(l, len, key)) << len;
    }
    // The plain hash must not fold, so "SET" and "set" give different values.
    EXPECT_NE(siphash((const uint8_t *)"SET", 3, key), siphash((const uint8_t *)"set", 3, key));
}

TEST(Siphash, SeedKeysTheDictHashes) {
    uint8_t seed[16], saved[16];
    // The seed is global and every dict hash uses it, so it is saved here and written back at the
    // end.
    memcpy(saved, dictGetHashFunctionSeed(), 16);
    // Seed bytes run 1, 8, 15, ... (i * 7 + 1), a key unlike the ones used by the tests above.
    for (int i = 0; i < 16; i++) seed[i] = (uint8_t)(i * 7 + 1);
    dictSetHashFunctionSeed(seed);
    EXPECT_EQ(memcmp(dictGetHashFunctionSeed(), seed, 16), 0);
    // The generic dict hash must be exactly siphash keyed by the current seed.
    EXPECT_EQ(dictGenHashFunction("abc", 3), siphash((const uint8_t *)"abc", 3, seed));
    // The case hash of "GeT" must equal the plain dict hash of "get".
    EXPECT_EQ(dictGenCaseHashFunction((const unsigned char *)"GeT", 3), dictGenHashFunction("get", 3));
    uint64_t before = dictGenHashFunction("abc", 3);
    // Flipping one bit of the seed must change the output, which shows the seed is read at call
    // time.
    seed[0] ^= 1;
    dictSetHashFunctionSeed(seed);
    EXPECT_NE(dictGenHashFunction("abc", 3), before);
    // Restores the saved seed so later tests hash with the original one.
    dictSetHashFunctionSeed(saved);
}

/* ------------------------------------------------------------ test types */

/* Integer keys stored in the key pointer itself; values in v.s64. */
uint64_t intHash(const void *key) {
    // The key's integer value is hashed as bytes with the seeded function, so equal integers give
    // equal hashes and neighbouring integers scatter.
    uintptr_t k = (uintptr_t)key;
    return dictGenHashFunction(&k, sizeof(k));
}
// Keys are plain integers inside pointers, so two keys are equal exactly when the pointers are
// equal.
int intCompare(void *, const void *a, const void *b) { return a == b; }
// Only hash and compare are set: the dict neither copies nor frees keys or values of this type.
dictType intType = {intHash, nullptr, nullptr, intCompare, nullptr, nullptr, nullptr};

/* Identity hash: bucket of key k is k & mask, so chain shapes are predictable. */
uint64_t identityHash(const void *key) { return (uint64_t)(uintptr_t)key; }
// With 4 buckets, keys 0, 4 and 8 all land in bucket 0 (k & 3 = 0) and key 1 in bucket 1, which
// the growth and stats tests rely on.
dictType identityType = {identityHash, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// K turns an integer into a key pointer; keyOf reads it back from an entry.
void *K(uintptr_t k) { return (void *)k; }
uintptr_t keyOf(const dictEntry *de) { return (uintptr_t)dictGetKey(de); }

/* Heap string keys duplicated on insert, heap values: exercises every hook
 * and lets zmalloc's counter reveal a leak or a double free. */
uint64_t strHash(const void *key) { return dictGenHashFunction(key, strlen((const char *)key)); }
// Copies the key on insert, so callers may pass a stack buffer that they overwrite on the next
// operation.
void *strDup(void *, const void *key) { return zstrdup((const char *)key); }
int strCompare(void *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }
void heapFree(void *, void *p) { zfree(p); }
// Keys are duplicated and values are not: a value passed to a successful add belongs to the dict,
// and heapFree releases both key copies and values when entries go.
dictType strType = {strHash, strDup, nullptr, strCompare, heapFree, heapFree, nullptr};

// Values come from zmalloc so that the fixture's byte counter sees them and any value left behind
// fails the test.
long *newVal(long v) {
    long *p = static_cast<long *>(zmalloc(sizeof(long)));
    *p = v;
    return p;
}
// Reads the long that a newVal pointer holds.
long valOf(const dictEntry *de) { return *static_cast<long *>(dictGetVal(de)); }

/* Recounts both tables and checks the invariants the rest of the module relies on. */
void checkStructure(dict *d) {
    // Recounts both tables: every entry must sit in bucket hash & sizemask of its own table, and
    // the count must match the table's used field.
    for (int t = 0; t < 2; t++) {
        unsigned long n = 0;
        for (unsigned long i = 0; i < d->ht[t].size; i++) {
            for (dictEntry *he = d->ht[t].table[i]; he; he = he->next) {
                ASSERT_EQ(dictHashKey(d, he->key) & d->ht[t].sizemask, i);
                // During a rehash, table 0 buckets below rehashidx have already been moved, so any
                // entry still found there is an error.
                ASSERT_FALSE(t == 0 && dictIsRehashing(d) && (long)i < d->rehashidx);
                n++;
            }
        }
        ASSERT_EQ(n, d->ht[t].used) << "table " << t;
        // Sizes must be 0 or a power of two: 16 & 15 = 0 passes, while 12 & 11 = 8 would fail.
        ASSERT_TRUE(d->ht[t].size == 0 || (d->ht[t].size & (d->ht[t].size - 1)) == 0);
    }
    // Outside a rehash, table 1 has no bucket array.
    if (!dictIsRehashing(d)) { ASSERT_EQ(d->ht[1].table, nullptr); }
}

/* Every test restores the allowed policy, and checks it freed all it took. */
class Dict : public ::testing::Test {
  protected:
    void SetUp() override {
        // The resize policy is process-wide, so it is reset here and again in TearDown; a test
        // that forbids resizing cannot affect the next one.
        dictSetResizeEnabled(DICT_RESIZE_ENABLE);
        /* The first ASSERT_NO_FATAL_FAILURE of a thread allocates for good:
         * get that out of the way of the leak check. */
        ASSERT_NO_FATAL_FAILURE(SUCCEED());
        // The baseline is taken after the warm-up above, so only the test's own allocations count.
        mem_ = zmalloc_used_memory();
    }
    void TearDown() override {
        dictSetResizeEnabled(DICT_RESIZE_ENABLE);
        // Every byte the test took through zmalloc (dicts, entries, keys, values) must be back by
        // now.
        EXPECT_EQ(zmalloc_used_memory(), mem_);
    }
    size_t mem_ = 0;
};

/* ------------------------------------------- operations against an oracle */

TEST_F(Dict, RandomOperationsMatchOracle) {
    // A fixed seed makes any failure reproducible at the same operation.
    std::mt19937_64 rng(12345);
    dict *d = dictCreate(&strType, nullptr);
    std::unordered_map<std::string, long> oracle;
    char key[32];

    // 200000 operations, with the dict size checked after each and the whole structure checked
    // from time to time.
    for (int op = 0; op < 200000; op++) {
        /* Key space and mix drift so the table grows, shrinks and rehashes. */
        unsigned space = (op / 40000) % 2 ? 300 : 6000;
        // Operations 0 to 39999 draw from 6000 keys, 40000 to 79999 from 300, and so on; the
        // narrow phases let deletions thin the table so that shrinks occur.
        snprintf(key, sizeof(key), "k%u", (unsigned)(rng() % space));
        long v = (long)rng();
        // The mix is 2/8 add, 1/8 replace, 2/8 delete, 1/8 unlink, 1/8 add-or-find and 1/8 lookup.
        switch (rng() % 8) {
        case 0:
        case 1: {
            bool absent = !oracle.count(key);
            long *nv = newVal(v);
            // dictAdd succeeds exactly when the oracle lacks the key; the key is copied by strDup,
            // so the reused buffer does not matter.
            ASSERT_EQ(dictAdd(d, key, nv) == DICT_OK, absent) << key;
            // On success the dict owns nv; on refusal the test must free nv itself or the leak
            // check fails.
            if (absent)
                oracle[key] = v;
            else
                zfree(nv); /* a refused add keeps nothing */
            break;
        }
        case 2: {
            long *nv = newVal(v);
            // dictReplace returns 1 when it inserts a new key and 0 when it overwrites. An
            // overwritten value has no other holder, so the dict has to free it.
            ASSERT_EQ(dictReplace(d, key, nv), oracle.count(key) ? 0 : 1);
            oracle[key] = v;
            break;
        }
        case 3:
        case 4:
            // Delete reports success exactly when the oracle also had the key to erase.
            ASSERT_EQ(dictDelete(d, key), oracle.erase(key) ? DICT_OK : DICT_ERR);
            break;
        case 5: {
            // Unlink removes the entry from its chain but keeps it readable; dictFreeUnlinkedEntry
            // then frees key, value and entry, and it is also called here with a null entry when
            // the key was absent.
            dictEntry *de = dictUnlink(d, key);
            ASSERT_EQ(de != nullptr, oracle.erase(key) == 1);
            if (de) { ASSERT_STREQ((char *)dictGetKey(de), key); }
            dictFreeUnlinkedEntry(d, de);
            break;
        }
        case 6: {
            // A fresh entry from add-or-find has no value yet, so the test sets one only when the
            // oracle shows the key is new; either way the value must then match the oracle.
            dictEntry *de = dictAddOrFind(d, key);
            ASSERT_STREQ((char *)dictGetKey(de), key);
            if (!oracle.count(key)) {
                dictSetVal(d, de, newVal(v));
                oracle[key] = v;
            }
            ASSERT_EQ(valOf(de), oracle[key]);
            break;
        }
        default: {
            // Lookup by key must agree with lookup by a precomputed hash, and with the oracle on
            // presence and value.
            void *p = dictFetchValue(d, key);
            /* The same lookup with the hash computed beforehand. */
            dictEntry *byhash = dictFindWithHash(d, key, dictGetHash(d, key));
            ASSERT_EQ(byhash ? dictGetVal(byhash) : nullptr, p);
            auto it = oracle.find(key);
            ASSERT_EQ(p != nullptr, it != oracle.end());
            if (p) { ASSERT_EQ(*(long *)p, it->second); }
        }
        }
        // Size is compared after every operation, so the first diverging step is the one reported.
        ASSERT_EQ(dictSize(d), oracle.size());
        // Every 997 operations, a load under 10% triggers a shrink request: 50 entries in 1024
        // slots gives 4, so dictResize is called.
        if (op % 997 == 0 && dictSlots(d) > 4 && dictSize(d) * 100 / dictSlots(d) < 10) dictResize(d);
        // The structure check walks every bucket, so it runs only every 20011 operations.
        if (op % 20011 == 0) { ASSERT_NO_FATAL_FAILURE(checkStructure(d)); }
    }

    /* Full content check through an unsafe (read-only) iterator. */
    size_t seen = 0;
    {
        // Passing false makes an iterator that may only read; the dict is not changed while it is
        // live.
        dictIter it(d, false);
        while (dictEntry *de = it.next()) {
            auto o = oracle.find((char *)dictGetKey(de));
            ASSERT_NE(o, oracle.end());
            ASSERT_EQ(valOf(de), o->second);
            seen++;
        }
    }
    // Every iterated entry matched the oracle, and the counts are equal, so the contents are the
    // same.
    EXPECT_EQ(seen, oracle.size());
    // Release frees every remaining key and value through the type's hooks, which the TearDown
    // leak check verifies.
    dictRelease(d);
}

/* ------------------------------------------------ growth and resize policy */

/* Keys copied into the entry block: the caller's key can go at once, every
 * key survives rehashing and deletion frees the entry and its key in one. */
size_t strEmbedSize(const void *key) { return strlen((const char *)key) + 1; }
// The dict asks strEmbedSize how many bytes to reserve and strEmbed copies into that space;
// "key:10" needs 7 bytes, including the NUL.
void *strEmbed(void *buf, const void *key) { return memcpy(buf, key, strlen((const char *)key) + 1); }
// There is no key dup and no key destructor, because the key lives inside the entry's own
// allocation.
dictType embedType = {strHash, nullptr, nullptr, strCompare, nullptr, heapFree, nullptr, strEmbedSize, strEmbed};

TEST_F(Dict, EmbeddedKeysLiveInTheirEntry) {
    dict *d = dictCreate(&embedType, nullptr);
    for (long i = 0; i < 2000; i++) {
        // The std::string dies at the end of each loop pass, so lookups later work only if the key
        // bytes were copied.
        std::string key = "key:" + std::to_string(i);
        ASSERT_EQ(dictAdd(d, key.data(), newVal(i)), DICT_OK);
        // Every seventh key is added a second time and must be refused; the value is nullptr, so
        // nothing leaks.
        if (i % 7 == 0) { ASSERT_EQ(dictAdd(d, key.data(), nullptr), DICT_ERR); }
    }
    ASSERT_NO_FATAL_FAILURE(checkStructure(d));
    for (long i = 0; i < 2000; i++) {
        std::string key = "key:" + std::to_string(i);
        dictEntry *de = dictFind(d, key.c_str());
        ASSERT_NE(de, nullptr);
        // The key pointer is the address just past the dictEntry, so the key bytes follow the
        // entry in one block.
        EXPECT_EQ(static_cast<const void *>(dictGetKey(de)), static_cast<const void *>(de + 1));
        EXPECT_EQ(valOf(de), i);
        // Odd keys are deleted, leaving the 1000 even ones.
        if (i % 2) { ASSERT_EQ(dictDelete(d, key.c_str()), DICT_OK); }
    }
    // "key:10" is even and still present; after unlinking, its embedded key must still read
    // correctly.
    dictEntry *de = dictUnlink(d, "key:10");
    ASSERT_NE(de, nullptr);
    EXPECT_STREQ((const char *)dictGetKey(de), "key:10");
    dictFreeUnlinkedEntry(d, de);
    // Each pass starts a shrink and advances it 100 steps. The loop ends once dictResize refuses
    // or a dictRehash call reports nothing left; the checks below then hold whether or not a
    // rehash is still open.
    while (dictResize(d) == DICT_OK && dictRehash(d, 100)) {}
    ASSERT_NO_FATAL_FAILURE(checkStructure(d));
    // 1000 even keys minus "key:10" leaves 999.
    EXPECT_EQ(dictSize(d), 999u);
    dictRelease(d);
}

TEST_F(Dict, GrowthFollowsPolicy) {
    struct Case {
        dictResizeEnable policy;
        int inserts;
        unsigned long size0, size1; /* after the inserts; size1 0 = not rehashing */
    } cases[] = {
        {DICT_RESIZE_ENABLE, 1, 4, 0},  /* first insertion allocates 4 buckets */
        {DICT_RESIZE_ENABLE, 4, 4, 0},  /* full, but growth is checked before inserting */
        {DICT_RESIZE_ENABLE, 5, 4, 8},  /* fifth insertion finds 4 = size: rehash to 8 */
        {DICT_RESIZE_AVOID, 24, 4, 0},  /* 23 / 4 = 5 is not above the ratio */
        {DICT_RESIZE_AVOID, 25, 4, 32}, /* finds 24 entries: grows to next power of 25 */
        {DICT_RESIZE_FORBID, 200, 4, 0},
    };
    // Each case sets its policy first and then builds a new dict, so the table sizes depend on
    // that policy alone.
    for (const Case &c : cases) {
        dictSetResizeEnabled(c.policy);
        dict *d = dictCreate(&identityType, nullptr);
        /* Keys that all hash to the same bucket of 4 keep the rehash from
         * finishing in the steps the inserts perform. */
        for (int i = 0; i < c.inserts; i++) ASSERT_EQ(dictAdd(d, K(4 * (uintptr_t)i), nullptr), DICT_OK);
        // A size1 of 0 means table 1 was never allocated, so no rehash has started.
        EXPECT_EQ(d->ht[0].size, c.size0) << c.policy << "/" << c.inserts;
        EXPECT_EQ(d->ht[1].size, c.size1) << c.policy << "/" << c.inserts;
        EXPECT_EQ(dictSize(d), (unsigned long)c.inserts);
        // Only the case that started growing under avoid is finished here, to show the rehash runs
        // and ends at 32 buckets.
        if (c.policy == DICT_RESIZE_AVOID && c.size1) {
            /* Under avoid, a fivefold growth still rehashes. */
            while (dictRehash(d, 10)) {}
            EXPECT_EQ(d->ht[0].size, 32u);
            EXPECT_FALSE(dictIsRehashing(d));
        }
        dictRelease(d);
    }
}

TEST_F(Dict, ForbidAndAvoidHoldRehashing) {
    dict *d = dictCreate(&intType, nullptr);
    // 1000 integer keys, and the growth rehash is completed before any deletions.
    for (uintptr_t i = 0; i < 1000; i++) dictAdd(d, K(i), nullptr);
    while (dictRehash(d, 100)) {}
    // Deleting keys 0 to 989 leaves the 10 keys 990 to 999.
    for (uintptr_t i = 0; i < 990; i++) dictDelete(d, K(i));
    // 16 is the smallest power of two of at least 10, so this shrink targets 16 buckets.
    ASSERT_EQ(dictResize(d), DICT_OK); /* start shrinking to 16 */
    ASSERT_TRUE(dictIsRehashing(d));
    // Saved so that later checks can show that no rehash step happened.
    long idx = d->rehashidx;

    /* Forbid: no step at all, whatever the operations. */
    dictSetResizeEnabled(DICT_RESIZE_FORBID);
    // Lookups in a rehashing dict would normally move buckets; under forbid rehashidx stays at its
    // saved value.
    for (uintptr_t i = 990; i < 1000; i++) ASSERT_NE(dictFind(d, K(i)), nullptr);
    // Neither the step-count call nor the timed call may move a bucket under forbid, so both
    // report 0.
    EXPECT_EQ(dictRehash(d, 100), 0);
    EXPECT_EQ(dictRehashMilliseconds(d, 10), 0);
    EXPECT_EQ(d->rehashidx, idx);

    /* Avoid: a shrink waits, and no new resize starts. */
    dictSetResizeEnabled(DICT_RESIZE_AVOID);
    // Under avoid, the open shrink still does not advance.
    EXPECT_EQ(dictRehash(d, 100), 0);
    EXPECT_EQ(d->rehashidx, idx);
    EXPECT_EQ(dictResize(d), DICT_ERR);

    dictSetResizeEnabled(DICT_RESIZE_ENABLE);
    // Once resizing is enabled again, up to 1000 ms is given, which lets the 16-bucket shrink
    // finish.
    dictRehashMilliseconds(d, 1000);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].size, 16u);
    // With 10 keys in 16 buckets, a further resize has nothing to do.
    EXPECT_EQ(dictResize(d), DICT_ERR); /* already the minimal size */
    ASSERT_NO_FATAL_FAILURE(checkStructure(d));
    dictRelease(d);
}

// Globals record the callback's call count and its last arguments, because the hook takes no user
// pointer.
int expand_calls;
size_t expand_bytes;
double expand_ratio;
// Returning nonzero allows growth; it allows it only once used / size exceeds 1.618.
int refuseGrowth(size_t moreMem, double usedRatio) {
    expand_calls++;
    expand_bytes = moreMem;
    expand_ratio = usedRatio;
    return usedRatio > 1.618; /* like a memory limit that is already reached */
}

TEST_F(Dict, ExpandAllowedCallbackCanRefuseGrowth) {
    dictType t = intType;
    t.expandAllowed = refuseGrowth;
    dict *d = dictCreate(&t, nullptr);
    // The count is reset after creation, so only calls made by the inserts below are counted.
    expand_calls = 0;
    for (uintptr_t i = 0; i < 7; i++) ASSERT_EQ(dictAdd(d, K(i), nullptr), DICT_OK);
    /* Refused at used 4, 5, 6: insertions still succeed on longer chains. */
    EXPECT_EQ(expand_calls, 3);
    // moreMem is the size of the new bucket array: 8 buckets times the pointer size.
    EXPECT_EQ(expand_bytes, 8 * sizeof(void *));
    // The last refused call saw 6 entries in 4 buckets, a ratio of 1.5.
    EXPECT_DOUBLE_EQ(expand_ratio, 6.0 / 4);
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));
    // Used is now 7, and 7 / 4 = 1.75 passes the hook, so growth to 8 begins.
    ASSERT_EQ(dictAdd(d, K(7), nullptr), DICT_OK); /* 7/4 > 1.618: allowed */
    EXPECT_EQ(d->ht[1].size, 8u);
    dictRelease(d);
}

TEST_F(Dict, ExpandRefusals) {
    dict *d = dictCreate(&intType, nullptr);
    // Four keys fill the 4-bucket table without starting growth.
    for (uintptr_t i = 0; i < 4; i++) dictAdd(d, K(i), nullptr);
    EXPECT_EQ(dictExpand(d, 3), DICT_ERR);  /* below used */
    EXPECT_EQ(dictExpand(d, 4), DICT_ERR);  /* same size */
    EXPECT_EQ(dictTryExpand(d, 4), DICT_OK); /* refused, but not an allocation failure */
    // 2^62 buckets times the pointer size wraps the byte count, so the try-variant reports failure
    // without allocating.
    EXPECT_EQ(dictTryExpand(d, 1UL << 62), DICT_ERR); /* byte count overflows */
    // 2^44 buckets of pointers is 2^47 bytes with 8-byte pointers, which the allocation cannot
    // provide; the try-variant returns an error where dictExpand would not.
    EXPECT_EQ(dictTryExpand(d, 1UL << 44), DICT_ERR); /* cannot be allocated */
    EXPECT_FALSE(dictIsRehashing(d));
    // 1000 rounds up to the next power of two, 1024, which becomes table 1 of a new rehash.
    EXPECT_EQ(dictExpand(d, 1000), DICT_OK);
    EXPECT_EQ(d->ht[1].size, 1024u);
    EXPECT_EQ(dictExpand(d, 4096), DICT_ERR); /* already rehashing */
    dictRelease(d);

    /* An explicit expand of an empty dict allocates table 0 directly. */
    d = dictCreate(&intType, nullptr);
    // 100 rounds up to 128 and goes straight into table 0, since there are no entries to move.
    EXPECT_EQ(dictExpand(d, 100), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 128u);
    EXPECT_FALSE(dictIsRehashing(d));
    dictRelease(d);
}

/* ------------------------------------------------------------------- scan */

void collectKey(void *pd, const dictEntry *de) { static_cast<std::vector<uintptr_t> *>(pd)->push_back(keyOf(de)); }

TEST_F(Dict, ScanReturnsEveryStableElementAcrossResizes) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 30; round++) {
        dict *d = dictCreate(&intType, nullptr);
        // Between 100 and 1099 keys stay present for the whole scan; only these must be reported.
        const uintptr_t stable = 100 + rng() % 1000;
        for (uintptr_t i = 0; i < stable; i++) dictAdd(d, K(i), nullptr);
        // Extra keys start at 2^30, so they never collide with stable keys, and the k < stable
        // filter below ignores them.
        uintptr_t next_extra = 1u << 30;
        std::vector<uintptr_t> extras;

        std::vector<uintptr_t> got;
        unsigned long cursor = 0;
        int calls = 0;
        do {
            // dictScan returns the cursor for the next call; a return of 0 ends the scan.
            cursor = dictScan(d, cursor, collectKey, nullptr, &got);
            // Caps a scan at 2^20 calls, so a cursor that never returns to 0 fails the test
            // instead of hanging it.
            ASSERT_LT(++calls, 1 << 20);
            /* Between calls the table grows (extras arrive), shrinks (they
             * leave, then a resize) or half-finishes a rehash. */
            switch (rng() % 40) {
            case 0:
                // Up to four times the stable count arrive at once, which can force one or more
                // growths mid-scan.
                for (unsigned long n = rng() % (4 * stable); n > 0; n--) {
                    extras.push_back(next_extra);
                    dictAdd(d, K(next_extra++), nullptr);
                }
                break;
            case 1:
                // All extras leave, then a shrink is requested, so the table can shrink while the
                // cursor is partway.
                for (uintptr_t e : extras) dictDelete(d, K(e));
                extras.clear();
                dictResize(d);
                break;
            case 2:
            case 3:
            case 4:
            case 5:
                // Between 0 and 63 rehash steps, which often leaves a rehash half done across scan
                // calls.
                dictRehash(d, (int)(rng() % 64));
                break;
            default:
                break;
            }
        } while (cursor != 0);

        // Only presence is checked, because elements may be reported more than once while the
        // table changes size.
        std::vector<char> seen(stable, 0);
        for (uintptr_t k : got)
            if (k < stable) seen[k] = 1;
        for (uintptr_t i = 0; i < stable; i++) ASSERT_TRUE(seen[i]) << "round " << round << " key " << i;
        // The scan must not leave rehashing paused once it is complete.
        EXPECT_EQ(d->pauserehash, 0);
        dictRelease(d);
    }
}

int bucket_calls;
// Bucket hook that only counts calls; ScanEdges resets the count before use.
void countBucket(void *, dictEntry **) { bucket_calls++; }

TEST_F(Dict, ScanEdges) {
    dict *d = dictCreate(&intType, nullptr);
    std::vector<uintptr_t> got;
    // On an empty dict the first call returns 0 and calls no callback.
    EXPECT_EQ(dictScan(d, 0, collectKey, nullptr, &got), 0u); /* empty: done at once */
    EXPECT_TRUE(got.empty());

    /* Without changes in between, a full scan visits each bucket once and
     * so returns each element exactly once; the bucket hook sees every bucket. */
    for (uintptr_t i = 0; i < 100; i++) dictAdd(d, K(i), nullptr);
    // The rehash is finished first, so the scan sees only table 0 and its bucket count is fixed.
    while (dictRehash(d, 100)) {}
    bucket_calls = 0;
    unsigned long cursor = 0;
    do cursor = dictScan(d, cursor, collectKey, countBucket, &got);
    while (cursor);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_EQ(std::set<uintptr_t>(got.begin(), got.end()).size(), 100u);
    // The bucket hook runs once per bucket of table 0, empty ones included.
    EXPECT_EQ((unsigned long)bucket_calls, d->ht[0].size);
    dictRelease(d);
}

/* Deleting the entry just returned is allowed from a scan callback. */
void deleteFromScan(void *pd, const dictEntry *de) { dictDelete(static_cast<dict *>(pd), dictGetKey(de)); }

TEST_F(Dict, ScanCallbackMayDeleteWhileRehashing) {
    // String keys are used so that each deletion also frees a key copy and a value, which the leak
    // check sees.
    dict *d = dictCreate(&strType, nullptr);
    char key[16];
    for (int i = 0; i < 500; i++) {
        snprintf(key, sizeof(key), "%d", i);
        dictAdd(d, key, newVal(i));
    }
    while (dictRehash(d, 100)) {}
    // Growing to 4096 buckets and taking 50 steps leaves the scan running over a dict split
    // between two tables.
    dictExpand(d, 4096);
    dictRehash(d, 50);
    ASSERT_TRUE(dictIsRehashing(d));
    unsigned long cursor = 0;
    // The dict itself is the callback's pointer, so each reported entry can be deleted by key.
    do cursor = dictScan(d, cursor, deleteFromScan, nullptr, d);
    while (cursor);
    // Every entry was reported, and so deleted, even though entries sat in both tables.
    EXPECT_EQ(dictSize(d), 0u);
    dictRelease(d);
}

/* -------------------------------------------------------------- iterators */

TEST_F(Dict, SafeIteratorAllowsChangesAndPausesRehashing) {
    dict *d = dictCreate(&intType, nullptr);
    for (uintptr_t i = 0; i < 3000; i++) dictAdd(d, K(i), nullptr);
    while (dictRehash(d, 100)) {}
    // Growing to 8192 buckets and taking 500 steps leaves the dict mid-rehash, so iteration
    // crosses both tables.
    dictExpand(d, 8192);
    dictRehash(d, 500);
    ASSERT_TRUE(dictIsRehashing(d)); /* iterate across both tables */

    std::vector<int> visits(3000, 0);
    {
        // Passing true makes an iterator under which the dict may be changed; rehashing stays
        // paused while it is live.
        dictIter it(d, true);
        // Added keys start at 2^20, above every original key, so the k < 3000 filter skips them if
        // they are returned.
        uintptr_t added = 1u << 20;
        while (dictEntry *de = it.next()) {
            uintptr_t k = keyOf(de);
            if (k < 3000) {
                visits[k]++;
                // Keys that are not multiples of 3 are deleted: 2000 go and 1000 stay.
                if (k % 3 != 0) { ASSERT_EQ(dictDelete(d, K(k)), DICT_OK); }
                // Each multiple of 5 below 3000 adds one key, 600 in all.
                if (k % 5 == 0) dictAdd(d, K(added++), nullptr);
                long idx = d->rehashidx;
                // k - k % 3 is the largest multiple of 3 not above k, a key that is never deleted;
                // the lookup must find it without moving rehashidx.
                ASSERT_NE(dictFind(d, K(k - k % 3)), nullptr);
                ASSERT_EQ(d->rehashidx, idx); /* paused */
                ASSERT_EQ(dictRehash(d, 10), 0);
            }
        }
    }
    // Each original key was returned exactly once, despite deletions and additions during the
    // walk.
    for (int v : visits) ASSERT_EQ(v, 1);
    EXPECT_EQ(d->pauserehash, 0);
    // 1000 kept originals plus 600 added keys.
    EXPECT_EQ(dictSize(d), 1000u + 600u);
    ASSERT_NO_FATAL_FAILURE(checkStructure(d));
    dictRelease(d);
}

TEST_F(Dict, UnreadIteratorsReleaseCleanly) {
    dict *d = dictCreate(&intType, nullptr);
    dictAdd(d, K(1), nullptr);
    // Iterators created and released without any call to next.
    dictReleaseIterator(dictGetIterator(d));
    dictReleaseIterator(dictGetSafeIterator(d));
    dictAdd(d, K(2), nullptr); /* nothing was paused or fingerprinted */
    {
        // A read-only iterator sees both keys, including the one added after the releases.
        dictIter it(d, false);
        int n = 0;
        while (it.next()) n++;
        EXPECT_EQ(n, 2);
    }
    EXPECT_EQ(d->pauserehash, 0);
    dictRelease(d);
}

TEST(DictDeathTest, UnsafeIteratorMisuseStopsTheProcess) {
    // Runs each death statement in a freshly re-executed copy of the test binary, rather than in a
    // fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A read-only iterator is advanced once, then the dict is changed; the release compares the
    // dict's fingerprint with the one recorded earlier, and the mismatch aborts with the asserted
    // expression.
    auto misuse = [](bool deleting) {
        dict *d = dictCreate(&intType, nullptr);
        for (uintptr_t i = 0; i < 10; i++) dictAdd(d, K(i), nullptr);
        dictIterator *it = dictGetIterator(d);
        dictNext(it);
        if (deleting)
            dictDelete(d, K(3));
        else
            dictAdd(d, K(100), nullptr);
        dictReleaseIterator(it);
    };
    // The parentheses are escaped because the expected message is a regular expression.
    EXPECT_DEATH(misuse(false), "iter->fingerprint == dictFingerprint\\(iter->d\\)");
    EXPECT_DEATH(misuse(true), "iter->fingerprint == dictFingerprint\\(iter->d\\)");
}

/* --------------------------------------------------------------- sampling */

enum Phase { STILL, SHRINKING, GROWING };

/* A dict of `n` keys in `buckets` buckets, still or in mid-rehash. */
dict *sparseDict(unsigned long buckets, uintptr_t n, Phase phase) {
    dict *d = dictCreate(&intType, nullptr);
    // The table is sized to buckets before any insertion, so n keys spread thinly across it.
    dictExpand(d, buckets);
    for (uintptr_t i = 0; i < n; i++) dictAdd(d, K(i), nullptr);
    if (phase == STILL) return d;
    // Shrinking comes from dictResize and growing from expanding to four times the buckets. Then
    // one-bucket steps run until rehashidx reaches buckets / 8 (512 of 4096), leaving the dict
    // mid-rehash.
    if (phase == SHRINKING)
        dictResize(d); /* the walk must skip table 0 below rehashidx, beyond table 1's end */
    else
        dictExpand(d, buckets * 4);
    while (dictIsRehashing(d) && (unsigned long)d->rehashidx < buckets / 8) dictRehash(d, 1);
    return d;
}

/* The bulk walk of a snapshot: every entry once, across both tables of a
 * rehash it holds still, and an early stop. */
TEST_F(Dict, WalkAheadVisitsEveryEntryOnceAndStops) {
    for (Phase phase : {STILL, SHRINKING, GROWING}) {
        dict *d = sparseDict(4096, 3000, phase);
        long idx = d->rehashidx;
        // Shared state for the callback, passed as void *: visit counts, the dict and its
        // rehashidx to check the pause, and an optional stop count.
        struct Walk {
            dict *d;
            long idx;
            std::vector<int> visits = std::vector<int>(3000, 0);
            size_t calls = 0, stop_after = 0;
        } w{d, idx};
        // Counts the visit, checks that no rehash step can happen, and returns nonzero to go on.
        // With stop_after at 10, the tenth call makes calls 10, so 10 < 10 fails and the callback
        // returns 0.
        auto fn = [](void *pd, dictEntry *de) -> int {
            Walk *w = static_cast<Walk *>(pd);
            w->visits[keyOf(de)]++;
            EXPECT_EQ(dictRehash(w->d, 10), 0); /* paused */
            EXPECT_EQ(w->d->rehashidx, w->idx);
            return w->stop_after == 0 || ++w->calls < w->stop_after;
        };
        // Used only in the STILL phase; the unary plus turns the capture-less lambda into the
        // function pointer the walk expects.
        auto val_at = [](const dictEntry *e) -> const void * { return e->v.val; };
        // A walk the callback never stops returns 1.
        EXPECT_EQ(dictWalkAhead(d, fn, &w, phase == STILL ? +val_at : nullptr), 1);
        for (int v : w.visits) ASSERT_EQ(v, 1) << "phase " << phase;
        EXPECT_EQ(d->pauserehash, 0);

        w.stop_after = 10;
        // A walk stopped by the callback returns 0 after exactly ten calls, and leaves no pause
        // behind.
        EXPECT_EQ(dictWalkAhead(d, fn, &w, nullptr), 0);
        EXPECT_EQ(w.calls, 10u);
        EXPECT_EQ(d->pauserehash, 0);
        dictRelease(d);
    }
    dict *empty = dictCreate(&intType, nullptr);
    // An empty dict completes at once with 1, and its callback is never called.
    EXPECT_EQ(dictWalkAhead(empty, [](void *, dictEntry *) { return 0; }, nullptr, nullptr), 1);
    dictRelease(empty);
}

TEST_F(Dict, RandomKeysFromSparseTables) {
    for (Phase phase : {STILL, SHRINKING, GROWING}) {
        // 12 keys in 16384 buckets: almost every bucket is empty, in all three phases.
        dict *d = sparseDict(1 << 14, 12, phase);
        ASSERT_EQ(dictIsRehashing(d), phase != STILL);
        std::vector<int> hits(12, 0), fair(12, 0);
        // 1500 draws per sampler average 125 per key, so any key never drawn points to a sampler
        // that cannot reach it.
        for (int i = 0; i < 1500; i++) {
            dictEntry *de = dictGetRandomKey(d);
            ASSERT_NE(de, nullptr);
            ASSERT_LT(keyOf(de), 12u);
            hits[keyOf(de)]++;
            de = dictGetFairRandomKey(d);
            ASSERT_NE(de, nullptr);
            ASSERT_LT(keyOf(de), 12u);
            fair[keyOf(de)]++;
        }
        for (int k = 0; k < 12; k++) {
            EXPECT_GT(hits[k], 0) << phase << " " << k;
            EXPECT_GT(fair[k], 0) << phase << " " << k;
        }
        dictRelease(d);
    }
    dict *d = dictCreate(&intType, nullptr);
    // Both samplers return null on an empty dict, and bulk sampling returns 0.
    EXPECT_EQ(dictGetRandomKey(d), nullptr);
    EXPECT_EQ(dictGetFairRandomKey(d), nullptr);
    dictEntry *out[4];
    EXPECT_EQ(dictGetSomeKeys(d, out, 4), 0u);
    dictRelease(d);
}

TEST_F(Dict, SomeKeysAreDistinctAndPresent) {
    struct Case {
        unsigned long buckets;
        uintptr_t n;
        Phase phase;
        unsigned int count;
        bool full; /* dense enough that the step budget always suffices */
    } cases[] = {
        {4, 3, STILL, 10, true},   /* more asked than exist */
        {64, 40, STILL, 40, true}, /* all of them */
        {64, 40, STILL, 8, true},
        /* Sparse but small: random jumps often land on buckets walked already. */
        {32, 4, STILL, 4, false},
        {64, 6, STILL, 5, false},
        {128, 10, STILL, 6, false},
        {4096, 30, STILL, 25, false},
        {4096, 300, SHRINKING, 16, false},
        {4096, 300, GROWING, 16, false},
        {256, 12, SHRINKING, 5, false},
        {256, 12, GROWING, 5, false},
    };
    // Each case is run 300 times on a new dict, because the sampling is random.
    for (const Case &c : cases) {
        for (int trial = 0; trial < 300; trial++) {
            dict *d = sparseDict(c.buckets, c.n, c.phase);
            ASSERT_EQ(dictIsRehashing(d), c.phase != STILL);
            std::vector<dictEntry *> out(c.count);
            unsigned int got = dictGetSomeKeys(d, out.data(), c.count);
            // want is the smaller of the count asked and the keys present, e.g. 3 for the case of
            // 3 keys and 10 asked.
            unsigned long want = std::min<unsigned long>(c.count, c.n);
            // Sparse tables can exhaust the step budget, so fewer may come back, but never more.
            ASSERT_LE(got, want);
            if (c.full) { ASSERT_EQ(got, want); }
            std::set<uintptr_t> keys;
            for (unsigned int i = 0; i < got; i++) {
                ASSERT_LT(keyOf(out[i]), c.n);
                // A failed set insert means the same key was returned twice in one call.
                ASSERT_TRUE(keys.insert(keyOf(out[i])).second)
                    << "duplicate with " << c.buckets << "/" << c.n << "/" << c.count << " phase " << c.phase;
            }
            dictRelease(d);
        }
    }
}

/* ------------------------------------------------------- values and misc */

/* Values shared by reference count: the dict takes its own reference. */
struct RcObj {
    // Holders of the object are counted; the test-owned counter behind freed records each drop to
    // zero.
    int refcount;
    int *freed;
};
// Used as the value dup hook: it takes a reference and stores the same object.
void *rcRetain(void *, const void *p) {
    RcObj *o = static_cast<RcObj *>(const_cast<void *>(p));
    o->refcount++;
    return o;
}
// Used as the value destructor: it drops a reference and counts a free when the last one goes.
void rcRelease(void *, void *p) {
    RcObj *o = static_cast<RcObj *>(p);
    if (--o->refcount == 0) (*o->freed)++;
}

TEST_F(Dict, ReplaceSetsNewValueBeforeReleasingOld) {
    dictType t = intType;
    t.valDup = rcRetain;
    t.valDestructor = rcRelease;
    dict *d = dictCreate(&t, nullptr);
    int freed = 0;
    RcObj a = {0, &freed}, b = {0, &freed};
    // A new key: valDup takes the dict's reference, so refcount becomes 1.
    EXPECT_EQ(dictReplace(d, K(1), &a), 1);
    EXPECT_EQ(a.refcount, 1);
    EXPECT_EQ(dictReplace(d, K(1), &a), 0); /* by itself: must never drop to 0 */
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(a.refcount, 1);
    // b is retained and a released: a drops to 0, so freed becomes 1.
    EXPECT_EQ(dictReplace(d, K(1), &b), 0);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(dictFetchValue(d, K(1)), &b);
    dictRelease(d);
    // Releasing the dict drops b's only reference, the second free.
    EXPECT_EQ(freed, 2);
}

TEST_F(Dict, AddRawReportsExistingAndIntegerValues) {
    dict *d = dictCreate(&intType, nullptr);
    dictEntry *existing = nullptr;
    // For a new key existing is set to null and the fresh entry is returned.
    dictEntry *de = dictAddRaw(d, K(5), &existing);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(existing, nullptr);
    // -7 plus 3 gives -4, read back below through a fresh lookup.
    dictSetSignedIntegerVal(de, -7);
    dictIncrSignedIntegerVal(de, 3);
    // A second add of the same key returns null and reports the entry already present.
    EXPECT_EQ(dictAddRaw(d, K(5), &existing), nullptr);
    EXPECT_EQ(existing, de);
    EXPECT_EQ(dictGetSignedIntegerVal(dictFind(d, K(5))), -4);
    // 1.5 plus 0.25 is exact in binary floating point, so an exact comparison holds.
    dictSetDoubleVal(de, 1.5);
    dictIncrDoubleVal(de, 0.25);
    EXPECT_EQ(dictGetDoubleVal(de), 1.75);
    EXPECT_EQ(dictAddOrFind(d, K(5)), de);
    /* With the hash given, the same rules. */
    EXPECT_EQ(dictAddRawWithHash(d, K(5), dictGetHash(d, K(5)), &existing), nullptr);
    EXPECT_EQ(existing, de);
    // The test checks only that the insert and lookup below still behave after these prefetch
    // calls.
    dictPrefetchBucket(d, dictGetHash(d, K(6)));
    dictPrefetchChain(d, dictGetHash(d, K(6)));
    // The existing pointer may be null when the caller does not need it.
    dictEntry *six = dictAddRawWithHash(d, K(6), dictGetHash(d, K(6)), nullptr);
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(dictFind(d, K(6)), six);
    EXPECT_EQ(dictDelete(d, K(6)), DICT_OK);
    // Deleting a key that is gone reports an error, and unlinking it returns null.
    EXPECT_EQ(dictDelete(d, K(6)), DICT_ERR);
    EXPECT_EQ(dictUnlink(d, K(6)), nullptr);
    dictRelease(d);
}

TEST_F(Dict, FindEntryRefByPointerNotByContent) {
    dict *d = dictCreate(&strType, nullptr);
    // The literal is copied on insert, so the stored key pointer differs from the literal's
    // address.
    dictAdd(d, (void *)"alpha", newVal(1));
    dictEntry *de = dictFind(d, "alpha");
    void *stored = dictGetKey(de);
    uint64_t h = dictGetHash(d, stored);
    // The search compares key pointers, not contents, within the bucket chosen by the given hash.
    dictEntry **ref = dictFindEntryRefByPtrAndHash(d, stored, h);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(*ref, de);
    char other[] = "alpha"; /* equal bytes, different pointer */
    // other has the same bytes, and so the same hash, but a different address, so it is not found.
    EXPECT_EQ(dictFindEntryRefByPtrAndHash(d, other, h), nullptr);
    /* Swap the key in place: the entry now owns `fresh`. */
    char *fresh = zstrdup("alpha");
    // The test frees the old key copy itself and installs a new one, which the dict then frees on
    // release.
    zfree((*ref)->key);
    (*ref)->key = fresh;
    // Lookup by content still finds the entry, now holding the new pointer.
    EXPECT_EQ(dictGetKey(dictFind(d, "alpha")), fresh);
    dictRelease(d);
}

TEST_F(Dict, StatsText) {
    char buf[4096];
    dict *d = dictCreate(&identityType, nullptr);
    // An empty dict produces only this single line.
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_STREQ(buf, "No stats available for empty dictionaries\n");

    // With identity hashing in 4 buckets, keys 0, 4 and 8 chain in bucket 0 and key 1 sits in
    // bucket 1, so 2 slots are used, the longest chain is 3, and both averages are 4 / 2 = 2.00.
    for (uintptr_t k : {0, 4, 8, 1}) dictAdd(d, K(k), nullptr);
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_STREQ(buf,
                 "Hash table 0 stats (main hash table):\n"
                 " table size: 4\n"
                 " number of elements: 4\n"
                 " different slots: 2\n"
                 " max chain length: 3\n"
                 " avg chain length (counted): 2.00\n"
                 " avg chain length (computed): 2.00\n"
                 " Chain length distribution:\n"
                 "   0: 2 (50.00%)\n"
                 "   1: 1 (25.00%)\n"
                 "   3: 1 (25.00%)\n");

    /* Cut to the buffer, always terminated. */
    char small[20];
    // A 20-byte buffer holds 19 characters and the terminating NUL, which cuts the text right
    // after "stats ".
    dictGetStats(small, sizeof(small), d);
    EXPECT_STREQ(small, "Hash table 0 stats ");

    /* Mid-rehash both tables are described. */
    dictAdd(d, K(2), nullptr);
    // The fifth insertion finds 4 entries in 4 buckets and starts a rehash to 8.
    ASSERT_TRUE(dictIsRehashing(d));
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_NE(strstr(buf, "Hash table 1 stats (rehashing target):\n table size: 8\n"), nullptr) << buf;
    dictRelease(d);

    /* Chains of 49 and longer share the last line. */
    dictSetResizeEnabled(DICT_RESIZE_FORBID);
    // Under forbid, 60 keys that are multiples of 4 all chain in bucket 0 of 4: one chain of 60
    // and three empty buckets, 75%.
    d = dictCreate(&identityType, nullptr);
    for (uintptr_t k = 0; k < 60; k++) dictAdd(d, K(4 * k), nullptr);
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_NE(strstr(buf, " max chain length: 60\n"), nullptr);
    EXPECT_NE(strstr(buf, "   0: 3 (75.00%)\n   49: 1 (25.00%)\n"), nullptr) << buf;
    dictRelease(d);
}

int empty_callbacks;
// Checks that the callback receives the private pointer given to dictCreate, then counts the call.
void onEmpty(void *pd) {
    EXPECT_EQ(pd, &empty_callbacks);
    empty_callbacks++;
}

TEST_F(Dict, EmptyServesCallbackAndResets) {
    dict *d = dictCreate(&identityType, &empty_callbacks);
    // 2^18 = 262144 buckets, almost all of them left empty.
    dictExpand(d, 1 << 18);
    // Identity hashing puts key 262143 in the highest bucket, so the clearing walk must reach the
    // end of the table.
    dictAdd(d, K((1 << 18) - 1), nullptr); /* in the very last bucket */
    dictAdd(d, K(3), nullptr);
    empty_callbacks = 0;
    dictEmpty(d, onEmpty);
    // Four calls over 262144 buckets is one per 65536 buckets walked, empty buckets included.
    EXPECT_EQ(empty_callbacks, 4); /* buckets 0, 65536, 131072, 196608 */
    EXPECT_EQ(dictSize(d), 0u);
    // Both tables are freed, not just cleared, so no slots remain.
    EXPECT_EQ(dictSlots(d), 0u);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(dictFind(d, K(3)), nullptr);
    dictAdd(d, K(3), nullptr); /* usable again */
    // The first insertion after emptying allocates the 4-bucket table again, as on a new dict.
    EXPECT_EQ(d->ht[0].size, 4u);
    dictRelease(d);
}

TEST_F(Dict, RehashMillisecondsCountsStepsAndRespectsPause) {
    dict *d = dictCreate(&intType, nullptr);
    for (uintptr_t i = 0; i < 5000; i++) dictAdd(d, K(i), nullptr);
    // The initial growth rehashes are finished first, so the expand below can start a new one.
    while (dictRehash(d, 1000)) {}
    // Growing to 65536 buckets gives the timed rehash plenty of buckets to move.
    ASSERT_EQ(dictExpand(d, 1 << 16), DICT_OK);
    // While paused, both the timed and the counted calls move nothing and the rehash stays open.
    dictPauseRehashing(d);
    EXPECT_EQ(dictRehashMilliseconds(d, 100), 0);
    EXPECT_EQ(dictRehash(d, 100), 0);
    EXPECT_TRUE(dictIsRehashing(d));
    dictResumeRehashing(d);
    // The return value is the number of steps done; it is positive, and the rehash now finishes
    // inside the time limit.
    long long n = dictRehashMilliseconds(d, 1000);
    EXPECT_GT(n, 0);
    // Steps are counted in batches of 100, so the total is a multiple of 100.
    EXPECT_EQ(n % 100, 0);
    EXPECT_FALSE(dictIsRehashing(d));
    ASSERT_NO_FATAL_FAILURE(checkStructure(d));
    dictRelease(d);
}

}  // namespace
