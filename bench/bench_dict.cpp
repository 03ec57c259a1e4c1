/* dictAdd and dictFind (hit and miss) over 1M integer or string keys. */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/dict.h"
#include "base/zmalloc.h"

namespace {

// One million keys per table, so N is also the item count reported for each iteration.
constexpr int N = 1000000;

// The key pointer itself is the integer: its bits are copied into k and those bytes are hashed, so
// nothing is ever dereferenced.
uint64_t intHash(const void *key) {
    uintptr_t k = (uintptr_t)key;
    return dictGenHashFunction(&k, sizeof(k));
}
dictType intType = {intHash, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

/* String keys: a length prefix spares strlen, as the server's strings do. */
struct Str {
    uint32_t len;
    char buf[20];
};
uint64_t strHash(const void *key) {
    const Str *s = static_cast<const Str *>(key);
    return dictGenHashFunction(s->buf, s->len);
}
// Equal only when the lengths match and the bytes match; comparing lengths first keeps memcmp
// within both buffers.
int strCompare(void *, const void *a, const void *b) {
    const Str *x = static_cast<const Str *>(a), *y = static_cast<const Str *>(b);
    return x->len == y->len && memcmp(x->buf, y->buf, x->len) == 0;
}
dictType strType = {strHash, nullptr, nullptr, strCompare, nullptr, nullptr, nullptr};

std::vector<Str> makeStrings(const char *prefix) {
    std::vector<Str> v(N);
    // len is what snprintf reports, e.g. "key:42" gives 6; the longest key, "nokey:999999", is 12
    // bytes and fits buf.
    for (int i = 0; i < N; i++) v[i].len = (uint32_t)snprintf(v[i].buf, sizeof(v[i].buf), "%s:%d", prefix, i);
    return v;
}
// Built once, on first call, and kept for the whole process, because the string tables store
// pointers into this vector rather than copies.
const std::vector<Str> &hitStrings() {
    static std::vector<Str> v = makeStrings("key");
    return v;
}
const std::vector<Str> &missStrings() {
    static std::vector<Str> v = makeStrings("nokey");
    return v;
}

// Hits are 1..N and misses start at 2N, so the two ranges never meet; the +1 keeps key 0 out of
// the table. For example, i=5 gives 6 for a hit and 2000005 for a miss.
void *intKey(int i, bool miss) { return (void *)(uintptr_t)(miss ? i + 2 * N : i + 1); }

dict *fill(bool strings) {
    dict *d = dictCreate(strings ? &strType : &intType, nullptr);
    for (int i = 0; i < N; i++)
        dictAdd(d, strings ? (void *)&hitStrings()[i] : intKey(i, false), nullptr);
    return d;
}

void BM_DictAdd(benchmark::State &state) {
    bool strings = state.range(0);
    // Builds the strings here, so that their one-time construction is not timed inside fill.
    if (strings) hitStrings();
    for (auto _ : state) {
        dict *d = fill(strings);
        // Only the inserts are timed; freeing the table is paused.
        state.PauseTiming();
        dictRelease(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}

void BM_DictFind(benchmark::State &state) {
    bool strings = state.range(0), miss = state.range(1);
    dict *d = fill(strings);
    // Finishes any incremental rehash before timing, so lookups never pay for rehash steps.
    while (dictRehash(d, 1000)) {}
    const std::vector<Str> &keys = miss ? missStrings() : hitStrings();
    for (auto _ : state) {
        long found = 0;
        for (int i = 0; i < N; i++) found += dictFind(d, strings ? (const void *)&keys[i] : intKey(i, miss)) != nullptr;
        benchmark::DoNotOptimize(found);
        // All N must be found on hits and none on misses; any other count marks the run as failed.
        if (found != (miss ? 0 : N)) state.SkipWithError("wrong lookup result");
    }
    state.SetItemsProcessed(state.iterations() * N);
    dictRelease(d);
}

}  // namespace

BENCHMARK(BM_DictAdd)->ArgName("str")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictFind)->ArgNames({"str", "miss"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
