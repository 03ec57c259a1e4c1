/* The active expire cycle over a million volatile keys in database 0.
 *
 * BM_SlowCycle / BM_FastCycle: one call of activeExpireCycle per iteration,
 * with expired_pct percent of the keys already expired (the others expire in
 * an hour). Between iterations, untimed, the keys the call deleted are put
 * back as they were, so every call sees the same million keys; the counters
 * say how many keys a call reclaimed, how long the longest call took and how
 * often a call stopped on its time limit (25 ms for the slow kind at hz 10,
 * 1 ms for the fast kind). The fast kind only runs when the previous cycle
 * ran out of time or many sampled keys were stale, and never within two fast
 * durations of the last one: each iteration waits out the gap and marks the
 * keys stale so that the call is due, as it is during an expiry wave.
 *
 * BM_SlowCycleDrain: a million expired keys drained by slow cycles alone,
 * one cycle per cron period, as a server does when nobody reads them; with
 * shrink:1 each period also shrinks a table below 10% fill and rehashes it
 * for 1 ms, as the database cron does. Reports the cycles needed and the
 * keys left when the cycles stop finding any (a table below 1% fill is
 * skipped, so without shrinking the tail of a wave stays until touched). */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/expire.h"
#include "net/monotonic.h"

namespace {

constexpr long KEYS = 1000000;
constexpr long long HOUR_MS = 3600LL * 1000;

void initOnce() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    monotonicInit();
    createSharedObjects();
    networkingInit();
    initDatabases();
    done = true;
}

void resetServer() {
    server.hz = 10;
    server.active_expire_effort = 1;
    server.active_expire_enabled = 1;
    server.masterhost = nullptr;
    server.loading = 0;
    server.lazyfree_lazy_expire = 0;
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
}

/* Key i is expired when i mod 100 is below pct: the table's bucket order is
 * the hash order, so the expired keys are spread evenly over it. */
bool isExpiredKey(long i, int pct) { return i % 100 < pct; }

int keyName(char *buf, size_t size, long i) { return snprintf(buf, size, "key:%ld", i); }

void addKey(zolvaDb *db, long i, int pct, long long now) {
    char name[32];
    int len = keyName(name, sizeof(name), i);
    robj *key = createStringObject(name, (size_t)len);
    dbAdd(db, key, createStringObject("value-0123456789", 16));
    setExpire(nullptr, db, key, isExpiredKey(i, pct) ? now - 1000 : now + HOUR_MS);
    decrRefCount(key);
}

void finishRehashing(dict *d) {
    while (dictIsRehashing(d)) dictRehash(d, 1000);
}

/* A million volatile keys in database 0, with every key's bucket in the
 * expires table indexed, so that what a cycle deleted can be found again. */
struct VolatileKeys {
    int pct = 0;
    unsigned long size = 0;              /* buckets of the expires table */
    std::vector<unsigned> bucket_start; /* size + 1 offsets into ids */
    std::vector<unsigned> ids;          /* key numbers, by bucket */

    void load(int expired_pct) {
        pct = expired_pct;
        resetServer();
        zolvaDb *db = &server.db[0];
        long long now = mstime();
        for (long i = 0; i < KEYS; i++) addKey(db, i, pct, now);
        finishRehashing(db->dict);
        finishRehashing(db->expires);

        size = db->expires->ht[0].size;
        unsigned long mask = db->expires->ht[0].sizemask;
        std::vector<unsigned> bucket(KEYS);
        bucket_start.assign(size + 1, 0);
        sds name = sdsempty();
        char buf[32];
        for (long i = 0; i < KEYS; i++) {
            name = sdscpylen(name, buf, (size_t)keyName(buf, sizeof(buf), i));
            bucket[i] = (unsigned)(dictGetHash(db->expires, name) & mask);
            bucket_start[bucket[i] + 1]++;
        }
        sdsfree(name);
        for (unsigned long b = 0; b < size; b++) bucket_start[b + 1] += bucket_start[b];
        ids.assign(KEYS, 0);
        std::vector<unsigned> fill(bucket_start.begin(), bucket_start.end() - 1);
        for (long i = 0; i < KEYS; i++) ids[fill[bucket[i]]++] = (unsigned)i;
    }

    /* Puts back the keys deleted from the buckets the cursor went over
     * since `from`: every entry of a visited bucket was sampled, so exactly
     * its expired keys are gone. */
    void restore(unsigned long from, unsigned long to) {
        zolvaDb *db = &server.db[0];
        if (to - from >= size) {
            from = 0;
            to = size;
        }
        long long now = mstime();
        for (unsigned long c = from; c != to; c++) {
            unsigned long b = c & (size - 1);
            for (unsigned k = bucket_start[b]; k < bucket_start[b + 1]; k++)
                if (isExpiredKey(ids[k], pct)) addKey(db, ids[k], pct, now);
        }
        if (dictSize(db->expires) != (unsigned long)KEYS) {
            fprintf(stderr, "restore left %lu keys, expected %ld\n", dictSize(db->expires), KEYS);
            abort();
        }
    }
};

void runCycles(benchmark::State &state, int type) {
    initOnce();
    static VolatileKeys keys;
    keys.load((int)state.range(0));
    zolvaDb *db = &server.db[0];

    long long capped = expire_cycle_stats.time_cap_reached_count;
    unsigned long long reclaimed = 0;
    long long fast_gap_us = 2LL * ACTIVE_EXPIRE_CYCLE_FAST_DURATION + 100, last_start = 0, worst_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
            while (ustime() < last_start + fast_gap_us) {
            }
            expire_cycle_stats.stale_perc = 1.0;
            last_start = ustime();
        }
        unsigned long cursor = db->expires_cursor;
        state.ResumeTiming();

        long long start = ustime();
        activeExpireCycle(type);
        long long took = ustime() - start;

        state.PauseTiming();
        if (took > worst_us) worst_us = took;
        reclaimed += (unsigned long)KEYS - dictSize(db->expires);
        keys.restore(cursor, db->expires_cursor);
        state.ResumeTiming();
    }
    double n = (double)state.iterations();
    state.counters["reclaimed_per_cycle"] = benchmark::Counter((double)reclaimed / n);
    state.counters["reclaimed_per_s"] = benchmark::Counter((double)reclaimed, benchmark::Counter::kIsRate);
    state.counters["worst_us"] = benchmark::Counter((double)worst_us);
    state.counters["time_capped"] =
        benchmark::Counter((double)(expire_cycle_stats.time_cap_reached_count - capped) / n);
    resetServer();
}

void BM_SlowCycle(benchmark::State &state) { runCycles(state, ACTIVE_EXPIRE_CYCLE_SLOW); }
BENCHMARK(BM_SlowCycle)
    ->ArgName("expired_pct")
    ->Arg(100)
    ->Arg(25)
    ->Arg(5)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_FastCycle(benchmark::State &state) { runCycles(state, ACTIVE_EXPIRE_CYCLE_FAST); }
BENCHMARK(BM_FastCycle)
    ->ArgName("expired_pct")
    ->Arg(100)
    ->Arg(25)
    ->Arg(5)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

bool needsShrink(dict *d) {
    unsigned long size = dictSlots(d), used = dictSize(d);
    return size > DICT_HT_INITIAL_SIZE && used * 100 / size < 10;
}

void BM_SlowCycleDrain(benchmark::State &state) {
    initOnce();
    bool shrink = state.range(0) != 0;
    long cycles = 0, left = 0; /* cycles: up to the last one that reclaimed a key */
    long long used_us = expire_cycle_stats.cycle_time_used;
    for (auto _ : state) {
        state.PauseTiming();
        resetServer();
        zolvaDb *db = &server.db[0];
        long long now = mstime();
        for (long i = 0; i < KEYS; i++) addKey(db, i, 100, now);
        finishRehashing(db->dict);
        finishRehashing(db->expires);
        state.ResumeTiming();

        /* Until 30 cycles in a row reclaim nothing. */
        int idle = 0;
        long run = 0;
        while (dictSize(db->expires) && idle < 30) {
            unsigned long before = dictSize(db->expires);
            activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
            run++;
            if (shrink) {
                if (needsShrink(db->dict)) dictResize(db->dict);
                if (needsShrink(db->expires)) dictResize(db->expires);
                if (dictIsRehashing(db->dict))
                    dictRehashMilliseconds(db->dict, 1);
                else if (dictIsRehashing(db->expires))
                    dictRehashMilliseconds(db->expires, 1);
            }
            idle = dictSize(db->expires) == before ? idle + 1 : 0;
        }
        cycles += run - idle;
        left += (long)dictSize(db->expires);
    }
    double n = (double)state.iterations();
    state.counters["cycles"] = benchmark::Counter((double)cycles / n);
    state.counters["keys_left"] = benchmark::Counter((double)left / n);
    state.counters["in_cycles_ms"] = benchmark::Counter((double)(expire_cycle_stats.cycle_time_used - used_us) / 1000 / n);
    resetServer();
}
BENCHMARK(BM_SlowCycleDrain)
    ->ArgName("shrink")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
