/* Micro-benchmarks of the dynamic string's hot paths: appending small pieces
 * (query buffers, reply building), explicit growth and creation. */
#include <benchmark/benchmark.h>

#include <string>

#include "base/sds.h"

/* Builds a string of state.range(0) bytes from 16-byte pieces. */
static void BM_sdscatlen_small_pieces(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const char piece[] = "0123456789abcdef";
    for (auto _ : state) {
        sds s = sdsempty();
        for (size_t n = 0; n < total; n += 16) s = sdscatlen(s, piece, 16);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_sdscatlen_small_pieces)->Arg(256)->Arg(4096)->Arg(1 << 20);

/* The read-into-free-space pattern: make room, write, commit. */
static void BM_sdsMakeRoomFor_incr(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const size_t total = 1 << 20;
    for (auto _ : state) {
        sds s = sdsempty();
        for (size_t n = 0; n < total; n += chunk) {
            s = sdsMakeRoomFor(s, chunk);
            s[sdslen(s)] = 'x';  // a real reader would fill chunk bytes
            sdsIncrLen(s, static_cast<ssize_t>(chunk));
        }
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (total / chunk)));
}
BENCHMARK(BM_sdsMakeRoomFor_incr)->Arg(16)->Arg(1024)->Arg(16384);

/* One growth of a tight string, the case that reallocates every time. */
static void BM_sdsMakeRoomFor_tight(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::string data(len, 'x');
    for (auto _ : state) {
        sds s = sdsnewlen(data.data(), len);
        s = sdsMakeRoomFor(s, 1);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
}
BENCHMARK(BM_sdsMakeRoomFor_tight)->Arg(8)->Arg(100)->Arg(1000)->Arg(100000);

/* Creation and release across the header types (0, 1, 2, 3). */
static void BM_sdsnewlen(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::string data(len, 'x');
    for (auto _ : state) {
        sds s = sdsnewlen(data.data(), len);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
}
BENCHMARK(BM_sdsnewlen)->Arg(8)->Arg(100)->Arg(1000)->Arg(100000);

static void BM_sdsfromlonglong(benchmark::State &state) {
    long long v = -1234567890123LL;
    for (auto _ : state) {
        sds s = sdsfromlonglong(v++);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
}
BENCHMARK(BM_sdsfromlonglong);
