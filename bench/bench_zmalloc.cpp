/* Micro-benchmarks of the accounting allocator: the cost of one zmalloc+zfree
 * pair against the bare allocator, against the former accounting (one global
 * counter, a locked add per allocation and per free) and, with jemalloc, the
 * ways of learning a block's size. Which allocator is underneath depends on
 * the tree (ZOLVA_JEMALLOC); run the binary of each tree to compare them. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "zmalloc.h"

#if defined(ZOLVA_JEMALLOC)
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

namespace {

constexpr int kBatch = 64;

/* The pair as the server does it. */
void BM_zmalloc_zfree(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = zmalloc(size);
        benchmark::DoNotOptimize(p);
        zfree(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zmalloc_zfree)->Arg(16)->Arg(100)->Arg(1024)->ThreadRange(1, 2);

/* Many blocks live at once, freed in allocation order: less friendly to the
 * allocator's per-thread cache than the single pair. */
void BM_zmalloc_zfree_batch(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    void *blocks[kBatch];
    for (auto _ : state) {
        for (void *&p : blocks) p = zmalloc(size);
        benchmark::DoNotOptimize(blocks);
        for (void *p : blocks) zfree(p);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_zmalloc_zfree_batch)->Arg(16)->Arg(100);

/* The floor: the allocator alone, no size query, no counting. */
void BM_malloc_free(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_malloc_free)->Arg(16)->Arg(100)->Arg(1024);

/* The former accounting: malloc_usable_size on both sides and a sequentially
 * consistent add and subtract on one process-wide counter. */
std::atomic<size_t> old_used_memory{0};

void BM_old_counter(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = malloc(size);
        old_used_memory.fetch_add(malloc_usable_size(p));
        benchmark::DoNotOptimize(p);
        old_used_memory.fetch_sub(malloc_usable_size(p));
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_old_counter)->Arg(16)->Arg(100)->Arg(1024)->ThreadRange(1, 2);

void BM_old_counter_batch(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    void *blocks[kBatch];
    for (auto _ : state) {
        for (void *&p : blocks) {
            p = malloc(size);
            old_used_memory.fetch_add(malloc_usable_size(p));
        }
        benchmark::DoNotOptimize(blocks);
        for (void *p : blocks) {
            old_used_memory.fetch_sub(malloc_usable_size(p));
            free(p);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_old_counter_batch)->Arg(16)->Arg(100);

#if defined(ZOLVA_JEMALLOC)
/* The ways of learning the usable size with jemalloc, without counting, to
 * choose the ones zmalloc uses: one query after the allocation and one before
 * the free, as zmalloc does. malloc_usable_size() on both sides and free(): */
void BM_je_usable_size(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = malloc(size);
        sum += malloc_usable_size(p);
        benchmark::DoNotOptimize(p);
        sum -= malloc_usable_size(p);
        free(p);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_je_usable_size)->Arg(16)->Arg(100)->Arg(1024);

/* sallocx() on both sides, the size handed back to sdallocx(). */
void BM_je_sallocx_sdallocx(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = malloc(size);
        sum += sallocx(p, 0);
        benchmark::DoNotOptimize(p);
        size_t sz = sallocx(p, 0);
        sum -= sz;
        sdallocx(p, sz, 0);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_je_sallocx_sdallocx)->Arg(16)->Arg(100)->Arg(1024);

/* The size class from the request (nallocx) rather than from the block. */
void BM_je_nallocx_sdallocx(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = malloc(size);
        sum += nallocx(size, 0);
        benchmark::DoNotOptimize(p);
        size_t sz = sallocx(p, 0);
        sum -= sz;
        sdallocx(p, sz, 0);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_je_nallocx_sdallocx)->Arg(16)->Arg(100)->Arg(1024);

/* mallocx() instead of malloc(). */
void BM_je_mallocx_sdallocx(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = mallocx(size, 0);
        sum += sallocx(p, 0);
        benchmark::DoNotOptimize(p);
        size_t sz = sallocx(p, 0);
        sum -= sz;
        sdallocx(p, sz, 0);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_je_mallocx_sdallocx)->Arg(16)->Arg(100)->Arg(1024);

/* Which half of the sized pair costs: sdallocx() after malloc_usable_size(). */
void BM_je_usable_sdallocx(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = malloc(size);
        sum += malloc_usable_size(p);
        benchmark::DoNotOptimize(p);
        size_t sz = malloc_usable_size(p);
        sum -= sz;
        sdallocx(p, sz, 0);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_je_usable_sdallocx)->Arg(16)->Arg(100)->Arg(1024);

/* nallocx() for the allocation; malloc_usable_size() and free() for the free. */
void BM_je_nallocx_usable_free(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = malloc(size);
        sum += nallocx(size, 0);
        benchmark::DoNotOptimize(p);
        size_t sz = malloc_usable_size(p);
        sum -= sz;
        free(p);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_je_nallocx_usable_free)->Arg(16)->Arg(100)->Arg(1024);
#endif

/* What a reader of used_memory pays: once per command (the peak), and in the
 * eviction checks, INFO and the cron. */
void BM_zmalloc_used_memory(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(zmalloc_used_memory());
}
BENCHMARK(BM_zmalloc_used_memory);

}  // namespace
