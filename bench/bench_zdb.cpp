/* Snapshot save and load rates through a memory buffer, so the figures are
 * the format's own cost without the disk: a data set of small strings and
 * one of large hashes (table-encoded, 1000 fields each). bytes_per_second
 * is in bytes of snapshot. The data set size is ZDB_BENCH_MB (default 256
 * MB of keys and values; 1024 for the 1 GB figure). */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sds.h"
#include "core/config.h"
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "persist/rio.h"
#include "persist/zdb.h"
#include "types/t_hash.h"

namespace {

size_t targetBytes() {
    const char *env = getenv("ZDB_BENCH_MB");
    // Megabytes shifted by 20 give bytes; unset gives 256 MB, while text strtoull cannot read
    // gives 0, and the fill loops then add no keys.
    return (env ? strtoull(env, nullptr, 10) : 256) << 20;
}

void setUp() {
    // Every benchmark calls setUp, but configuration, shared objects and databases are created
    // only on the first call.
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    initDatabases();
    server.verbosity = LL_WARNING;
    done = true;
}

void addKey(const std::string &k, robj *val) {
    robj *key = createStringObject(k.data(), k.size());
    dbAdd(server.db, key, val);
    decrRefCount(key);
}

/* Keys "key:<n>" with 100-byte values that do not compress much. */
void fillSmallStrings() {
    size_t bytes = 0, target = targetBytes();
    char value[100];
    for (long i = 0; bytes < target; i++) {
        // Letters come from a formula of key index and byte position, so values differ across and
        // within keys; e.g. i=0, j=1 gives (17+1)%26=18, 's'.
        for (size_t j = 0; j < sizeof(value); j++) value[j] = (char)('a' + (i * 31 + j * 17 + (j * j) % 7) % 26);
        std::string k = "key:" + std::to_string(i);
        addKey(k, createStringObject(value, sizeof(value)));
        // Only key and value bytes count toward the target, not object overhead.
        bytes += k.size() + sizeof(value);
    }
}

void fillLargeHashes() {
    size_t bytes = 0, target = targetBytes();
    for (long i = 0; bytes < target; i++) {
        robj *h = createHashObject();
        // Converted before any field is added, so every hash is measured in table encoding from
        // its first field.
        hashTypeConvert(h, OBJ_ENCODING_HT);
        for (int f = 0; f < 1000; f++) {
            std::string field = "field:" + std::to_string(f), value = "value:" + std::to_string(i * 1000 + f) +
                                                                     std::string(40, (char)('a' + f % 26));
            bytes += field.size() + value.size();
            hashTypeSet(h, sdsnewlen(field.data(), field.size()), sdsnewlen(value.data(), value.size()),
                        HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        }
        addKey("hash:" + std::to_string(i), h);
    }
}

sds save() {
    rio r;
    // The snapshot goes into an sds buffer grown from empty; the caller gets it from
    // r.io.buffer.ptr and must sdsfree it, and any failure aborts since no figure would mean
    // anything.
    rioInitWithBuffer(&r, sdsempty());
    int err;
    if (zdbSaveRio(&r, &err, ZDBFLAGS_NONE, nullptr) != C_OK) abort();
    return r.io.buffer.ptr;
}

void runSave(benchmark::State &state, void (*fill)()) {
    setUp();
    // Emptying first keeps keys from an earlier benchmark out of the snapshot.
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    fill();
    size_t total = 0;
    for (auto _ : state) {
        sds file = save();
        total += sdslen(file);
        // Freeing is untimed; total sums snapshot bytes, so the rate reported is bytes of snapshot
        // written.
        state.PauseTiming();
        sdsfree(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)total);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
}

void runLoad(benchmark::State &state, void (*fill)()) {
    setUp();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    fill();
    // One snapshot is made before the loop; each iteration empties the databases and rewinds a rio
    // over the same buffer untimed, so only zdbLoadRio is measured.
    sds file = save();
    size_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        rio r;
        rioInitWithBuffer(&r, file);
        state.ResumeTiming();
        if (zdbLoadRio(&r, ZDBFLAGS_NONE, nullptr) != C_OK) abort();
        total += sdslen(file);
    }
    state.SetBytesProcessed((int64_t)total);
    // e.g. a 268435456-byte snapshot reports 256.
    state.counters["file_MB"] = (double)sdslen(file) / (1 << 20);
    sdsfree(file);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
}

void BM_ZdbSaveSmallStrings(benchmark::State &state) { runSave(state, fillSmallStrings); }
void BM_ZdbLoadSmallStrings(benchmark::State &state) { runLoad(state, fillSmallStrings); }
void BM_ZdbSaveLargeHashes(benchmark::State &state) { runSave(state, fillLargeHashes); }
void BM_ZdbLoadLargeHashes(benchmark::State &state) { runLoad(state, fillLargeHashes); }

// Two fixed iterations, since each pass handles the whole data set of hundreds of megabytes.
BENCHMARK(BM_ZdbSaveSmallStrings)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZdbLoadSmallStrings)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZdbSaveLargeHashes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZdbLoadLargeHashes)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
