/* Eviction under a tight limit: each iteration writes one key into a full
 * keyspace of 100k keys and runs performEvictions(), which must free about
 * one key's worth. Reported per write, by policy and maxmemory-samples.
 * Also the pool population alone, and the LFU counter update. */
#include <benchmark/benchmark.h>

#include <string>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "net/monotonic.h"

namespace {

constexpr int KEYS = 100000;

// Server globals, databases and the eviction pool are built once per process, however many
// benchmarks call this.
void initOnce() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    monotonicInit();
    createSharedObjects();
    initDatabases();
    evictionPoolAlloc();
    server.maxmemory_eviction_tenacity = 100;
    done = true;
}

void addKey(long long i, bool with_ttl) {
    static const std::string payload(100, 'x');
    std::string name = "key:" + std::to_string(i);
    robj *k = createStringObject(name.data(), name.size());
    robj *v = createRawStringObject(payload.data(), payload.size());
    /* Spread the access fields, as a real workload would. */
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU)
        v->lru = (unsigned)((LFUGetTimeInMinutes() << 8) | (unsigned)(i % 200));
    else
        v->lru = (unsigned)(LRU_CLOCK() - (unsigned)(i % 100000));
    dbAdd(&server.db[0], k, v);
    // TTLs grow with i, so volatile-ttl has distinct deadlines to choose between.
    if (with_ttl) setExpire(nullptr, &server.db[0], k, mstime() + 1000000 + i);
    decrRefCount(k);
}

void BM_WriteUnderLimit(benchmark::State &state) {
    initOnce();
    static const int policies[] = {MAXMEMORY_ALLKEYS_LRU, MAXMEMORY_ALLKEYS_LFU, MAXMEMORY_ALLKEYS_RANDOM,
                                   MAXMEMORY_VOLATILE_TTL};
    int policy = policies[state.range(0)];
    server.maxmemory_policy = policy;
    server.maxmemory_samples = (int)state.range(1);
    // A TTL is set only for volatile-ttl, since that policy only considers keys that have one.
    bool ttl = policy == MAXMEMORY_VOLATILE_TTL;
    state.SetLabel(configEnumGetNameOrUnknown(maxmemory_policy_enum, policy));

    for (long long i = 0; i < KEYS; i++) addKey(i, ttl);
    // The limit equals usage after the fill, so every later write puts memory over it and the
    // eviction must free space.
    server.maxmemory = zmalloc_used_memory();
    // Numbering continues at KEYS, so each write adds a new key rather than overwriting one; the
    // counter baseline isolates this run.
    long long next = KEYS, evicted = server.stat_evictedkeys;
    for (auto _ : state) {
        addKey(next++, ttl);
        benchmark::DoNotOptimize(performEvictions());
    }
    state.counters["evicted_per_write"] =
        benchmark::Counter((double)(server.stat_evictedkeys - evicted) / (double)state.iterations());
    // Lifts the limit and empties the database, so the next benchmark starts clean.
    server.maxmemory = 0;
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
}
BENCHMARK(BM_WriteUnderLimit)
    ->ArgsProduct({{0, 1, 2, 3}, {5, 10}})
    ->ArgNames({"policy", "samples"})
    ->Unit(benchmark::kMicrosecond);

void BM_PoolPopulate(benchmark::State &state) {
    initOnce();
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    server.maxmemory_samples = (int)state.range(0);
    for (long long i = 0; i < KEYS; i++) addKey(i, false);
    evictionCandidate *pool = evictionPoolGet();
    for (auto _ : state) evictionPoolPopulate(0, server.db[0].dict, server.db[0].dict, pool);
    // A slot's key either points into its own keybuf or is a separate string; only the latter is
    // freed, and every slot is then cleared.
    for (int k = 0; k < EVPOOL_SIZE; k++) {
        if (pool[k].key != pool[k].keybuf) sdsfree(pool[k].key);
        pool[k].key = nullptr;
    }
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
}
BENCHMARK(BM_PoolPopulate)->Arg(5)->Arg(10)->ArgName("samples");

void BM_UpdateLFU(benchmark::State &state) {
    initOnce();
    robj *o = createStringObject("v", 1);
    // Starts the object at the initial counter with the current minute, so updateLFU runs on a
    // fresh value.
    o->lru = (unsigned)((LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL);
    for (auto _ : state) {
        updateLFU(o);
        unsigned lru = o->lru;
        benchmark::DoNotOptimize(lru);
    }
    decrRefCount(o);
}
BENCHMARK(BM_UpdateLFU);

} // namespace
