/* Micro-benchmarks of the quicklist at a few node sizes, with and without
 * compression of the middle nodes: pushes, pops at the ends (the list
 * commands' common path) and random index lookups (LINDEX, LSET). */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "base/quicklist.h"
#include "base/zmalloc.h"

namespace {

/* 20-30 byte values with a shared prefix: compressible, like real list data. */
unsigned int valueAt(long i, char *buf, size_t size) {
    return static_cast<unsigned int>(snprintf(buf, size, "queue:item:%012ld", i));
}

quicklist *build(int fill, int depth, long elements) {
    quicklist *ql = quicklistNew(fill, depth);
    char buf[48];
    for (long i = 0; i < elements; i++) quicklistPushTail(ql, buf, valueAt(i, buf, sizeof(buf)));
    return ql;
}

const std::vector<int64_t> kFills = {-2, -5, 16, 128};
const std::vector<int64_t> kDepths = {0, 1};

void label(benchmark::State &state) {
    state.counters["fill"] = static_cast<double>(state.range(0));
    state.counters["depth"] = static_cast<double>(state.range(1));
}

/* Builds a 100000-element list by tail pushes. */
void BM_QuicklistPushTail(benchmark::State &state) {
    const long elements = 100000;
    for (auto _ : state) {
        quicklist *ql = build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), elements);
        benchmark::DoNotOptimize(ql);
        quicklistRelease(ql);
    }
    state.SetItemsProcessed(state.iterations() * elements);
    label(state);
}
BENCHMARK(BM_QuicklistPushTail)->ArgsProduct({kFills, kDepths})->Unit(benchmark::kMillisecond);

/* A queue in steady state: push at the head, pop at the tail. */
void BM_QuicklistPushHeadPopTail(benchmark::State &state) {
    quicklist *ql = build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 10000);
    char buf[48];
    long i = 0;
    for (auto _ : state) {
        quicklistPushHead(ql, buf, valueAt(i++, buf, sizeof(buf)));
        unsigned char *data;
        unsigned int sz;
        long long l;
        quicklistPop(ql, QUICKLIST_TAIL, &data, &sz, &l);
        zfree(data);
    }
    state.SetItemsProcessed(state.iterations());
    label(state);
    quicklistRelease(ql);
}
BENCHMARK(BM_QuicklistPushHeadPopTail)->ArgsProduct({kFills, kDepths});

/* Random lookups from either end of a 100000-element list. A lookup leaves
 * its node decompressed (the caller owns that), so with compression on the
 * list is rebuilt every 1000 lookups to keep most nodes packed. */
void BM_QuicklistIndex(benchmark::State &state) {
    const long elements = 100000;
    const int fill = static_cast<int>(state.range(0)), depth = static_cast<int>(state.range(1));
    quicklist *ql = build(fill, depth, elements);
    std::mt19937 rng(1);
    long n = 0;
    for (auto _ : state) {
        if (depth && ++n % 1000 == 0) {
            state.PauseTiming();
            quicklistRelease(ql);
            ql = build(fill, depth, elements);
            state.ResumeTiming();
        }
        long long i = static_cast<long long>(rng() % elements);
        quicklistEntry e;
        benchmark::DoNotOptimize(quicklistIndex(ql, (rng() & 1) ? i : i - elements, &e));
    }
    state.SetItemsProcessed(state.iterations());
    label(state);
    quicklistRelease(ql);
}
BENCHMARK(BM_QuicklistIndex)->ArgsProduct({kFills, kDepths});

}  // namespace
