/* Micro-benchmarks of the ziplist: building by pushes at either end (every
 * push reallocates and, at the head, moves the whole block) and random
 * access, which walks entry by entry from the nearer end. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "base/ziplist.h"
#include "base/zmalloc.h"

namespace {

/* Alternates small strings and integers, as a hash's fields and values do. */
unsigned int valueAt(long i, char *buf, size_t size) {
    int n = (i % 2) ? snprintf(buf, size, "%ld", i * 37) : snprintf(buf, size, "field:%ld", i);
    return static_cast<unsigned int>(n);
}

unsigned char *build(long entries) {
    char buf[32];
    unsigned char *zl = ziplistNew();
    for (long i = 0; i < entries; i++) {
        unsigned int len = valueAt(i, buf, sizeof(buf));
        zl = ziplistPush(zl, reinterpret_cast<unsigned char *>(buf), len, ZIPLIST_TAIL);
    }
    return zl;
}

void BM_ZiplistPush(benchmark::State &state) {
    const long entries = state.range(0);
    const int where = static_cast<int>(state.range(1));
    char buf[32];
    for (auto _ : state) {
        unsigned char *zl = ziplistNew();
        for (long i = 0; i < entries; i++) {
            unsigned int len = valueAt(i, buf, sizeof(buf));
            zl = ziplistPush(zl, reinterpret_cast<unsigned char *>(buf), len, where);
        }
        benchmark::DoNotOptimize(zl);
        zfree(zl);
    }
    state.SetItemsProcessed(state.iterations() * entries);
    state.SetLabel(where == ZIPLIST_HEAD ? "head" : "tail");
}
BENCHMARK(BM_ZiplistPush)
    ->ArgsProduct({{16, 128, 1024}, {ZIPLIST_HEAD, ZIPLIST_TAIL}})
    ->ArgNames({"entries", "where"});

/* Random positive and negative indexes into a block of range(0) entries. */
void BM_ZiplistIndex(benchmark::State &state) {
    const long entries = state.range(0);
    unsigned char *zl = build(entries);
    std::mt19937 rng(1);
    for (auto _ : state) {
        int i = static_cast<int>(rng() % entries);
        unsigned char *p = ziplistIndex(zl, (rng() & 1) ? i : i - static_cast<int>(entries));
        unsigned char *s;
        unsigned int len;
        long long v;
        benchmark::DoNotOptimize(ziplistGet(p, &s, &len, &v));
    }
    state.SetItemsProcessed(state.iterations());
    zfree(zl);
}
BENCHMARK(BM_ZiplistIndex)->Arg(16)->Arg(128)->Arg(1024)->ArgName("entries");

/* Key lookup in a field/value layout (skip 1), the small-hash access path. */
void BM_ZiplistFindKey(benchmark::State &state) {
    const long entries = state.range(0);
    unsigned char *zl = build(entries);
    std::mt19937 rng(2);
    char buf[32];
    for (auto _ : state) {
        long i = 2 * static_cast<long>(rng() % (entries / 2));
        unsigned int len = valueAt(i, buf, sizeof(buf));
        benchmark::DoNotOptimize(
            ziplistFind(zl, ziplistIndex(zl, 0), reinterpret_cast<unsigned char *>(buf), len, 1));
    }
    state.SetItemsProcessed(state.iterations());
    zfree(zl);
}
BENCHMARK(BM_ZiplistFindKey)->Arg(16)->Arg(128)->Arg(1024)->ArgName("entries");

}  // namespace
