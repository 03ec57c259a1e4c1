/*
 * Times ll2string and string2ll over pools of 1024 random integers of one digit count and sign;
 * the parsing benchmark first formats its pool into fixed-width slots, so each timed call parses
 * prepared text.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/util.h"

namespace {

/* 1024 values of the given digit count (sign included for negatives), so the
 * branch predictor cannot learn one fixed length. */
std::vector<long long> values(int digits, bool negative) {
    // The seed comes from digit count and sign, so each shape gets its own reproducible pool.
    std::mt19937_64 rng(digits * 2 + negative);
    long long lo = 1, hi;
    for (int i = 1; i < digits; i++) lo *= 10;
    // lo is 10^(digits-1) and hi the largest value with that many digits, e.g. 5 digits gives
    // 10000..99999; at 19 digits 10^19-1 overflows long long, so hi stops at INT64_MAX.
    hi = digits >= 19 ? INT64_MAX : lo * 10 - 1;
    if (digits == 1) lo = 0;
    std::vector<long long> v(1024);
    for (auto &x : v) {
        x = lo + static_cast<long long>(rng() % static_cast<uint64_t>(hi - lo + 1));
        if (negative) x = -x;
    }
    return v;
}

void BM_ll2string(benchmark::State &state) {
    auto v = values(static_cast<int>(state.range(0)), state.range(1));
    char buf[LONG_STR_SIZE];
    size_t i = 0;
    for (auto _ : state) {
        // The mask cycles through the pool without a bounds check, so the pool size must stay
        // 1024.
        benchmark::DoNotOptimize(ll2string(buf, sizeof(buf), v[i++ & 1023]));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_string2ll(benchmark::State &state) {
    auto v = values(static_cast<int>(state.range(0)), state.range(1));
    std::vector<char> texts(1024 * LONG_STR_SIZE);
    std::vector<size_t> lens(1024);
    // Each text keeps its own LONG_STR_SIZE slot, and lens holds the length ll2string returned.
    for (size_t j = 0; j < 1024; j++) lens[j] = ll2string(&texts[j * LONG_STR_SIZE], LONG_STR_SIZE, v[j]);
    size_t i = 0;
    long long out;
    for (auto _ : state) {
        size_t j = i++ & 1023;
        benchmark::DoNotOptimize(string2ll(&texts[j * LONG_STR_SIZE], lens[j], &out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

/* Args: digits, negative. 2 digits is the common short case (counters,
 * lengths); 19 digits is the longest. */
void Shapes(benchmark::internal::Benchmark *b) {
    for (int d : {1, 2, 5, 10, 19}) b->Args({d, 0});
    b->Args({19, 1});
}

BENCHMARK(BM_ll2string)->Apply(Shapes);
BENCHMARK(BM_string2ll)->Apply(Shapes);

}  // namespace
