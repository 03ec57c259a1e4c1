/* Micro-benchmarks of the accounting allocator: the cost of one zmalloc+zfree
 * pair against the bare allocator, against the former accounting (one global
 * counter, a locked add per allocation and per free) and, with jemalloc, the
 * ways of learning a block's size. Which allocator is underneath depends on
 * the tree (ZOLVA_JEMALLOC); run the binary of each tree to compare them. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/zmalloc.h"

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
 * the free, as zmalloc does. Each variant names its allocation, its size
 * query after the allocation, and its free (which learns the size first). */
template <typename Alloc, typename SizeAfter, typename Free>
void jeVariant(benchmark::State &state, Alloc alloc, SizeAfter sizeAfter, Free freeSized) {
    const size_t size = static_cast<size_t>(state.range(0));
    size_t sum = 0;
    for (auto _ : state) {
        void *p = alloc(size);
        sum += sizeAfter(p, size);
        benchmark::DoNotOptimize(p);
        sum -= freeSized(p);
    }
    benchmark::DoNotOptimize(sum);
}

auto jeMalloc = [](size_t n) { return malloc(n); };
auto jeUsable = [](void *p, size_t) { return malloc_usable_size(p); };
auto jeUsableFree = [](void *p) {
    size_t sz = malloc_usable_size(p);
    free(p);
    return sz;
};
auto jeSallocxSdallocx = [](void *p) {
    size_t sz = sallocx(p, 0);
    sdallocx(p, sz, 0);
    return sz;
};

/* malloc_usable_size() on both sides and free(). */
void BM_je_usable_size(benchmark::State &state) { jeVariant(state, jeMalloc, jeUsable, jeUsableFree); }
/* sallocx() on both sides, the size handed back to sdallocx(). */
void BM_je_sallocx_sdallocx(benchmark::State &state) {
    jeVariant(state, jeMalloc, [](void *p, size_t) { return sallocx(p, 0); }, jeSallocxSdallocx);
}
/* The size class from the request (nallocx) rather than from the block. */
void BM_je_nallocx_sdallocx(benchmark::State &state) {
    jeVariant(state, jeMalloc, [](void *, size_t n) { return nallocx(n, 0); }, jeSallocxSdallocx);
}
/* mallocx() instead of malloc(). */
void BM_je_mallocx_sdallocx(benchmark::State &state) {
    jeVariant(state, [](size_t n) { return mallocx(n, 0); }, [](void *p, size_t) { return sallocx(p, 0); },
              jeSallocxSdallocx);
}
/* Which half of the sized pair costs: sdallocx() after malloc_usable_size(). */
void BM_je_usable_sdallocx(benchmark::State &state) {
    jeVariant(state, jeMalloc, jeUsable, [](void *p) {
        size_t sz = malloc_usable_size(p);
        sdallocx(p, sz, 0);
        return sz;
    });
}
/* nallocx() for the allocation; malloc_usable_size() and free() for the free. */
void BM_je_nallocx_usable_free(benchmark::State &state) {
    jeVariant(state, jeMalloc, [](void *, size_t n) { return nallocx(n, 0); }, jeUsableFree);
}
BENCHMARK(BM_je_usable_size)->Arg(16)->Arg(100)->Arg(1024);
BENCHMARK(BM_je_sallocx_sdallocx)->Arg(16)->Arg(100)->Arg(1024);
BENCHMARK(BM_je_nallocx_sdallocx)->Arg(16)->Arg(100)->Arg(1024);
BENCHMARK(BM_je_mallocx_sdallocx)->Arg(16)->Arg(100)->Arg(1024);
BENCHMARK(BM_je_usable_sdallocx)->Arg(16)->Arg(100)->Arg(1024);
BENCHMARK(BM_je_nallocx_usable_free)->Arg(16)->Arg(100)->Arg(1024);
#endif

/* What a reader of used_memory pays: once per command (the peak), and in the
 * eviction checks, INFO and the cron. */
void BM_zmalloc_used_memory(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(zmalloc_used_memory());
}
BENCHMARK(BM_zmalloc_used_memory);

}  // namespace
