/* The access clock, the candidate pool and eviction under maxmemory. */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/evict.h"
#include "net/ae.h"
#include "net/monotonic.h"

namespace {

// Returns a new string object; the caller holds its reference and must drop it with decrRefCount,
// as every use below does.
robj *key(const std::string &name) { return createStringObject(name.data(), name.size()); }

// Empties the shared eviction pool between cases so that TearDown's memory comparison holds. A
// name that does not point into its slot's keybuf was allocated separately and must be freed.
// Names in keybuf only need the pointer cleared.
void clearPool(void) {
    evictionCandidate *pool = evictionPoolGet();
    for (int k = 0; k < EVPOOL_SIZE; k++) {
        if (pool[k].key && pool[k].key != pool[k].keybuf) sdsfree(pool[k].key);
        pool[k].key = nullptr;
        pool[k].score = 0;
    }
}

// The suite builds the server state once per process, guarded by a static flag. It includes an
// event loop for the eviction timer that performEvictions can register.
class Evict : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            monotonicInit();
            createSharedObjects();
            initDatabases();
            evictionPoolAlloc();
            server.el = aeCreateEventLoop(128);
            done = true;
        }
    }
    // Each test starts without a limit, with sampling and decay settings fixed. The clock is
    // pinned at 1000000 so that LRU_CLOCK and objectInitialLRU return a known value instead of the
    // time.
    void SetUp() override {
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.maxmemory_samples = 5;
        server.maxmemory_eviction_tenacity = 100;
        server.lfu_log_factor = 10;
        server.lfu_decay_time = 1;
        server.lazyfree_lazy_eviction = 0;
        server.hz = 10;
        server.lruclock = 1000000;
        before = zmalloc_used_memory();
    }
    // Drops every key and pooled name so that used memory returns exactly to the SetUp reading; a
    // leftover evicted name would show up here.
    void TearDown() override {
        server.maxmemory = 0;
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        clearPool();
        EXPECT_EQ(zmalloc_used_memory(), before);
    }
    size_t before = 0;
};

/* --- The access clock ------------------------------------------------------ */

TEST_F(Evict, IdleTimeAcrossTheClockWrap) {
    // One clock tick is one second: stored 400 at clock 1000 gives 600 s = 600000 ms. After a wrap
    // the idle time counts up to LRU_CLOCK_MAX and then on from 0. Stored 16777200 at clock 10
    // gives 10 + 15 s, and LRU_CLOCK_MAX at clock 0 gives 0.
    struct {
        unsigned clock, stored;
        unsigned long long idle_ms;
    } cases[] = {
        {1000, 1000, 0},
        {1000, 400, 600000},
        {10, 16777200, (10 + 15) * 1000ULL},
        {0, LRU_CLOCK_MAX, 0},
    };
    robj *o = createStringObject("v", 1);
    for (auto &c : cases) {
        server.lruclock = c.clock;
        o->lru = c.stored;
        EXPECT_EQ(estimateObjectIdleTime(o), c.idle_ms) << c.clock << " " << c.stored;
    }
    decrRefCount(o);
}

TEST_F(Evict, ClockAndInitialAccessField) {
    long long seconds = mstime() / 1000;
    unsigned fresh = getLRUClock();
    // A fresh reading is the seconds masked to the clock width. The masked difference tolerates a
    // second boundary between the two reads, and also a wrap.
    EXPECT_LE((unsigned)(fresh - (seconds & LRU_CLOCK_MAX)) & LRU_CLOCK_MAX, 1u);
    EXPECT_EQ(LRU_CLOCK(), 1000000u); /* the cached value */

    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    EXPECT_EQ(objectInitialLRU(), 1000000u);
    // This is 65536*400+77 whole minutes plus 59 seconds. Only the low 16 bits of the minute are
    // kept, so the LFU field is 77 in the high bits over the initial counter.
    server.unixtime = 60 * (65536LL * 400 + 77) + 59;
    server.maxmemory_policy = MAXMEMORY_VOLATILE_LFU;
    EXPECT_EQ(objectInitialLRU(), (77u << 8) | LFU_INIT_VAL);

    // Per these cases, an object needs its own access field only when a limit is set and the
    // policy is LRU or LFU based.
    struct {
        unsigned long long maxmemory;
        int policy, needs_own;
    } cases[] = {
        {0, MAXMEMORY_ALLKEYS_LRU, 0},           {1 << 20, MAXMEMORY_ALLKEYS_LRU, 1},
        {1 << 20, MAXMEMORY_VOLATILE_LFU, 1},    {1 << 20, MAXMEMORY_ALLKEYS_RANDOM, 0},
        {1 << 20, MAXMEMORY_VOLATILE_TTL, 0},    {1 << 20, MAXMEMORY_NO_EVICTION, 0},
    };
    for (auto &c : cases) {
        server.maxmemory = c.maxmemory;
        server.maxmemory_policy = c.policy;
        EXPECT_EQ(objectNeedsOwnLRU(), c.needs_own) << c.policy;
    }
    server.maxmemory = 0;
    updateCachedTime(0);
}

TEST_F(Evict, LFULogIncrement) {
    // The 8-bit counter saturates: 255 never grows.
    EXPECT_EQ(LFULogIncr(255), 255);

    /* Up to the initial value every access counts (p = 1; only a draw of
     * exactly 1 fails, once in 2^31). */
    int grew = 0;
    for (int i = 0; i < 10000; i++) grew += LFULogIncr(LFU_INIT_VAL) == LFU_INIT_VAL + 1;
    EXPECT_GE(grew, 9999);
    // Below the initial value the probability is 1, so 0 always becomes 1.
    EXPECT_EQ(LFULogIncr(0), 1);

    /* At 105 with factor 10: p = 1/1001, about 200 in 200000 draws. */
    grew = 0;
    for (int i = 0; i < 200000; i++) grew += LFULogIncr(105) == 106;
    EXPECT_GT(grew, 100);
    EXPECT_LT(grew, 320);

    /* Factor 0 counts every access. */
    server.lfu_log_factor = 0;
    // Factor 0 makes the probability 1 at any level below 255, so 200 always becomes 201.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(LFULogIncr(200), 201);
    server.lfu_log_factor = 10;

    /* A million accesses from a new key stay well inside 8 bits at factor
     * 10, and get far enough from the start to tell hot from cold. */
    uint8_t c = LFU_INIT_VAL;
    for (int i = 0; i < 100000; i++) c = LFULogIncr(c);
    EXPECT_GT(c, 60);
    EXPECT_LT(c, 255);
}

TEST_F(Evict, LFUDecayByElapsedMinutes) {
    // The counter loses one per whole decay period elapsed. Example: with period 2 and 7 minutes
    // elapsed, 3 periods take 20 to 17. Across the 16-bit wrap, 65530 to 3 is 8 minutes, which
    // gives 12. With period 10 and 65 minutes, 6 periods take 255 to 249.
    struct {
        int decay_time;
        unsigned long stored_minute, now_minute, counter, expect;
    } cases[] = {
        {1, 1000, 1007, 20, 13},
        {1, 1000, 1000, 20, 20},
        {2, 1000, 1007, 20, 17},  /* 3 whole periods */
        {1, 1000, 1100, 20, 0},   /* never below 0 */
        {0, 1000, 2000, 20, 20},  /* no decay */
        {1, 65530, 3, 20, 12},    /* across the 16-bit wrap: 65535 - 65530 + 3 */
        {10, 0, 65, 255, 249},
    };
    robj *o = createStringObject("v", 1);
    for (auto &c : cases) {
        server.lfu_decay_time = c.decay_time;
        // The high multiple of 65536 minutes disappears from LFUGetTimeInMinutes, so the reported
        // minute is exactly now_minute.
        server.unixtime = (time_t)(60 * (65536LL * 400 + c.now_minute));
        EXPECT_EQ(LFUGetTimeInMinutes(), c.now_minute);
        o->lru = (unsigned)((c.stored_minute << 8) | c.counter);
        EXPECT_EQ(LFUDecrAndReturn(o), c.expect) << c.stored_minute << "->" << c.now_minute;
        EXPECT_EQ(o->lru, (unsigned)((c.stored_minute << 8) | c.counter)); /* read only */
    }

    /* An access stores the decayed, incremented counter with the minute. */
    server.lfu_decay_time = 1;
    server.unixtime = (time_t)(60 * (65536LL * 400 + 500));
    // Ten minutes elapsed at period 1 decays 4 to 0, clamped. The access then increments from 0 to
    // 1 and stamps minute 500.
    o->lru = (490u << 8) | 4;
    updateLFU(o);
    EXPECT_EQ(o->lru, (500u << 8) | 1);
    updateCachedTime(0);
    decrRefCount(o);
}

TEST_F(Evict, TimeLimitFromTenacity) {
    // Per these values, tenacity 10 allows 500 µs and each step above 10 adds 15%: 11 gives 575.
    // At 99 that is 500 * 1.15^89, about 126 s. 100 removes the limit.
    EXPECT_EQ(evictionTimeLimitUs(0), 0u);
    EXPECT_EQ(evictionTimeLimitUs(1), 50u);
    EXPECT_EQ(evictionTimeLimitUs(10), 500u);
    EXPECT_EQ(evictionTimeLimitUs(11), 575u);
    EXPECT_GT(evictionTimeLimitUs(99), 100u * 1000000);
    EXPECT_LT(evictionTimeLimitUs(99), 150u * 1000000);
    EXPECT_EQ(evictionTimeLimitUs(100), ULONG_MAX);
}

/* --- Memory state ------------------------------------------------------------- */

TEST_F(Evict, MemoryState) {
    size_t total = 0, logical = 0, tofree = 0;
    float level = -1;
    // Without a limit the state is always OK at level 0, and no allocation, however large, goes
    // over.
    EXPECT_EQ(getMaxmemoryState(&total, nullptr, nullptr, &level), C_OK);
    EXPECT_EQ(level, 0);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(overMaxmemoryAfterAlloc(SIZE_MAX / 2), 0);

    size_t used = zmalloc_used_memory();
    // The limit is 1.5 times the current use, so the level is about 0.67.
    server.maxmemory = used + used / 2;
    EXPECT_EQ(getMaxmemoryState(nullptr, nullptr, nullptr, &level), C_OK);
    EXPECT_GT(level, 0.5f);
    EXPECT_LT(level, 1.0f);
    EXPECT_EQ(overMaxmemoryAfterAlloc(1000), 0);
    EXPECT_EQ(overMaxmemoryAfterAlloc(2 << 20), 1);

    // With the limit at half the current use, the level is about 2 and tofree is the whole excess
    // of logical use over the limit.
    server.maxmemory = used / 2;
    EXPECT_EQ(getMaxmemoryState(&total, &logical, &tofree, &level), C_ERR);
    EXPECT_EQ(logical, total); /* no replica buffers to leave out */
    EXPECT_EQ(tofree, logical - server.maxmemory);
    EXPECT_GT(level, 1.9f);
    server.maxmemory = 0;
}

/* --- The candidate pool ------------------------------------------------------- */

dictType sampleDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr};

/* Feeds keys to the pool one at a time (a one-key table samples that key),
 * and checks the pool against the obvious oracle: the 16 best scores seen,
 * ascending, empty slots on the right. */
TEST_F(Evict, PoolKeepsTheBestSixteenInOrder) {
    // The idle values 1, 4, ..., 898 are distinct, so every score is unique and the oracle order
    // is unambiguous. The fixed seed keeps the insertion order reproducible.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    zolvaDb *db = &server.db[0];
    std::mt19937 rng(7);
    std::vector<unsigned> idles(300);
    for (unsigned i = 0; i < idles.size(); i++) idles[i] = i * 3 + 1;
    std::shuffle(idles.begin(), idles.end(), rng);

    std::vector<unsigned long long> seen;
    evictionCandidate *pool = evictionPoolGet();
    for (unsigned i = 0; i < idles.size(); i++) {
        /* Long names take the duplicated path, short ones the slot buffer. */
        std::string name = (i % 7 == 0 ? std::string(300, 'L') : "key:") + std::to_string(idles[i]);
        robj *k = key(name);
        robj *v = createStringObject("v", 1);
        // Backdating lru by idles[i] ticks makes the estimated idle time idles[i] * 1000 ms, which
        // is the score the oracle expects.
        v->lru = (unsigned)(LRU_CLOCK() - idles[i]);
        dbAdd(db, k, v);
        dict *one = dictCreate(&sampleDictType, nullptr);
        // The one-key table borrows the keyspace's own name. sampleDictType has no key destructor,
        // so releasing the table leaves the keyspace intact.
        dictAdd(one, dictGetKey(dictFind(db->dict, k->ptr)), nullptr);
        // Database id 3 differs from the table's real database 0; the check at slot level shows
        // the pool stores the id it was given.
        evictionPoolPopulate(3, one, db->dict, pool);
        dictRelease(one);
        decrRefCount(k);

        seen.push_back(idles[i] * 1000ULL);
        std::sort(seen.rbegin(), seen.rend());
        size_t n = std::min<size_t>(seen.size(), EVPOOL_SIZE);
        // The top n scores are taken in descending order and reversed, so expect is ascending,
        // matching the pool's slot order.
        std::vector<unsigned long long> expect(seen.begin(), seen.begin() + n);
        std::reverse(expect.begin(), expect.end());
        for (int s = 0; s < EVPOOL_SIZE; s++) {
            if ((size_t)s < n) {
                ASSERT_NE(pool[s].key, nullptr);
                ASSERT_EQ(pool[s].score, expect[s]) << "after " << i << " slot " << s;
                ASSERT_EQ(pool[s].db, 3);
                /* The name matches the score it was stored with. */
                robj *val = dbFindValue(db->dict, pool[s].key);
                ASSERT_NE(val, nullptr);
                ASSERT_EQ(estimateObjectIdleTime(val), pool[s].score);
            } else {
                ASSERT_EQ(pool[s].key, nullptr);
            }
        }
    }
}

TEST_F(Evict, PoolCopiesNamesUpTo255BytesIntoTheSlotBuffer) {
    // Under volatile-ttl the score is ULLONG_MAX minus the expire time. Each key expires sooner
    // than the last, so it lands in the rightmost filled slot.
    server.maxmemory_policy = MAXMEMORY_VOLATILE_TTL;
    evictionCandidate *pool = evictionPoolGet();
    size_t lens[] = {255, 256, 0, 1};
    long long when = 1000;
    for (size_t len : lens) {
        sds name = sdsnewlen(std::string(len, 'k').data(), len);
        dict *one = dictCreate(&sampleDictType, nullptr);
        dictAdd(one, name, nullptr);
        dictSetSignedIntegerVal(dictFind(one, name), when--); /* sooner each time: the best */
        evictionPoolPopulate(0, one, nullptr, pool);
        dictRelease(one);

        int best = -1;
        for (int s = 0; s < EVPOOL_SIZE; s++)
            if (pool[s].key) best = s;
        ASSERT_GE(best, 0);
        // when was decremented after use, so the stored expiry is when + 1.
        EXPECT_EQ(pool[best].score, ULLONG_MAX - (unsigned long long)(when + 1));
        EXPECT_EQ(sdslen(pool[best].key), len);
        EXPECT_EQ(memcmp(pool[best].key, name, len), 0);
        EXPECT_EQ(pool[best].key == pool[best].keybuf, len <= EVPOOL_CACHED_SDS_SIZE) << len;
        sdsfree(name);
    }
}

/* --- Eviction -------------------------------------------------------------------- */

std::string keyName(int i) { return "key:" + std::to_string(i); }

/* n keys with 1000-byte values; every `volatile_every`-th has a TTL. Key i
 * is made a worse candidate the lower i is, for whatever policy is set. */
size_t fill(int n, int volatile_every) {
    zolvaDb *db = &server.db[0];
    size_t start = zmalloc_used_memory();
    std::string payload(1000, 'x');
    for (int i = 0; i < n; i++) {
        robj *k = key(keyName(i));
        robj *v = createRawStringObject(payload.data(), payload.size());
        // Lower i gives a worse candidate under every policy. LFU counters run from 0 to about 249
        // (i*250/n); LRU idle is n-i seconds. The expiry set below grows with i, so low keys
        // expire first under volatile-ttl.
        if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU)
            v->lru = (unsigned)((LFUGetTimeInMinutes() << 8) | (unsigned)(i * 250 / n));
        else
            v->lru = (unsigned)(LRU_CLOCK() - (unsigned)(n - i));
        dbAdd(db, k, v);
        if (volatile_every && i % volatile_every == 0) setExpire(nullptr, db, k, mstime() + 100000 + i * 1000LL);
        decrRefCount(k);
    }
    // The average bytes one key adds is used to size the limit in keys.
    return (zmalloc_used_memory() - start) / n;
}

struct PolicyCase {
    int policy;
    int volatile_every; /* 0: no key has a TTL */
    int expect;         /* EVICTION_* */
    bool ordered;       /* evicts the worse candidates first */
};

TEST_F(Evict, EachPolicyEvictsItsKeysDownToTheLimit) {
    const int n = 2000;
    PolicyCase cases[] = {
        {MAXMEMORY_ALLKEYS_LRU, 2, EVICTION_DONE, true},
        {MAXMEMORY_ALLKEYS_LFU, 2, EVICTION_DONE, true},
        {MAXMEMORY_ALLKEYS_RANDOM, 2, EVICTION_DONE, false},
        {MAXMEMORY_VOLATILE_LRU, 2, EVICTION_DONE, true},
        {MAXMEMORY_VOLATILE_LFU, 2, EVICTION_DONE, true},
        {MAXMEMORY_VOLATILE_TTL, 2, EVICTION_DONE, true},
        {MAXMEMORY_VOLATILE_RANDOM, 2, EVICTION_DONE, false},
        {MAXMEMORY_NO_EVICTION, 2, EVICTION_FAILED, false},
        {MAXMEMORY_VOLATILE_LRU, 0, EVICTION_FAILED, false},
        {MAXMEMORY_VOLATILE_TTL, 0, EVICTION_FAILED, false},
        {MAXMEMORY_VOLATILE_RANDOM, 0, EVICTION_FAILED, false},
    };
    for (auto &c : cases) {
        /* (SCOPED_TRACE would keep a buffer past the test.) */
        const char *what = configEnumGetNameOrUnknown(maxmemory_policy_enum, c.policy);
        server.maxmemory_policy = c.policy;
        size_t perkey = fill(n, c.volatile_every);
        bool allkeys = c.policy & MAXMEMORY_FLAG_ALLKEYS;
        // Under volatile policies only every volatile_every-th key can go: 1000 of 2000 at every
        // 2nd.
        int candidates = allkeys ? n : (c.volatile_every ? n / c.volatile_every : 0);
        // Cutting n/10 keys' worth of bytes leaves about 200 keys to evict.
        server.maxmemory = zmalloc_used_memory() - perkey * n / 10; /* about 200 keys too many */
        long long evicted_before = server.stat_evictedkeys;

        EXPECT_EQ(performEvictions(), c.expect) << what << " " << c.volatile_every;
        zolvaDb *db = &server.db[0];
        int gone = n - (int)dictSize(db->dict);
        EXPECT_EQ(server.stat_evictedkeys - evicted_before, gone) << what << " " << c.volatile_every;
        if (c.expect == EVICTION_FAILED) {
            EXPECT_EQ(gone, 0) << what << " " << c.volatile_every;
        } else {
            EXPECT_LE(zmalloc_used_memory(), server.maxmemory) << what << " " << c.volatile_every;
            EXPECT_GT(gone, 150) << what << " " << c.volatile_every;
            // Evicting fewer than all candidates shows eviction stopped at the limit and did not
            // empty the eligible set.
            EXPECT_LT(gone, candidates) << what << " " << c.volatile_every;
            double evicted_sum = 0;
            for (int i = 0; i < n; i++) {
                robj *k = key(keyName(i));
                bool present = dictFind(db->dict, k->ptr) != nullptr;
                decrRefCount(k);
                if (!present) evicted_sum += i;
                // A volatile policy must never remove a key that has no TTL.
                if (!allkeys && i % c.volatile_every != 0) {
                    ASSERT_TRUE(present) << what << ": key without TTL evicted: " << i;
                }
            }
            /* The ideal choice would average n/10, a random one n/2. */
            if (c.ordered) {
                // The mean index of the evicted keys measures how often the worst candidates were
                // chosen. Bounding it below 0.3n separates the ordered policies from random
                // choice.
                EXPECT_LT(evicted_sum / gone, 0.3 * n) << what << " " << c.volatile_every;
            }
        }
        server.maxmemory = 0;
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        clearPool();
    }
}

TEST_F(Evict, NothingIsEvictedWhileLoadingOrOnAReplicaIgnoringTheLimit) {
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    fill(100, 0);
    // A limit of 1 byte would evict everything if the checks below did not return first.
    server.maxmemory = 1;
    server.loading = 1;
    EXPECT_EQ(performEvictions(), EVICTION_DONE);
    server.loading = 0;
    char host[] = "127.0.0.1";
    server.masterhost = host;
    server.repl_slave_ignore_maxmemory = 1;
    EXPECT_EQ(performEvictions(), EVICTION_DONE);
    server.masterhost = nullptr;
    EXPECT_EQ(dictSize(server.db[0].dict), 100u);
    server.maxmemory = 0;
}

TEST_F(Evict, TheTimerFinishesWhatTheTimeLimitCutShort) {
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    server.maxmemory_eviction_tenacity = 0; /* stop at the first 16-key check */
    size_t perkey = fill(3000, 0);
    // The limit sits 1000 keys' worth under use, far more than one time-limited pass removes.
    server.maxmemory = zmalloc_used_memory() - perkey * 1000;

    EXPECT_EQ(performEvictions(), EVICTION_RUNNING);
    EXPECT_TRUE(isEvictionProcRunning());
    EXPECT_GT(dictSize(server.db[0].dict), 2900u); /* far from done */
    // The eviction timer continues the job from time events until it reports it has finished; the
    // iteration bound only stops a stuck loop.
    for (int i = 0; i < 100000 && isEvictionProcRunning(); i++)
        aeProcessEvents(server.el, AE_PROC_TIME_EVENTS | AE_PROC_DONT_WAIT);
    EXPECT_FALSE(isEvictionProcRunning());
    EXPECT_LE(zmalloc_used_memory(), server.maxmemory);
    aeProcessEvents(server.el, AE_PROC_TIME_EVENTS | AE_PROC_DONT_WAIT); /* reaps the timer */
    server.maxmemory = 0;
}

TEST_F(Evict, LoweringMaxmemoryEvictsAtOnce) {
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    size_t perkey = fill(500, 0);
    // Lowering the limit 100 keys' worth below use makes updateMaxmemory evict at once, without
    // any command or timer running.
    server.maxmemory = zmalloc_used_memory() - perkey * 100;
    updateMaxmemory();
    EXPECT_LE(zmalloc_used_memory(), server.maxmemory);
    EXPECT_LT(dictSize(server.db[0].dict), 500u);
    server.maxmemory = 0;
}

} // namespace
