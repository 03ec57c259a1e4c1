/* Micro-benchmark of the per-command latency histogram: the cost call() pays
 * per command when command-latency-tracking is on, over durations spread
 * like real ones (mostly a few microseconds, some long). Compare with the
 * server CPU time of one GET (INFO commandstats usec_per_call, or the
 * load generator's throughput at one busy core). */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "diag/latency.h"

namespace {

void BM_commandLatencyRecord(benchmark::State &state) {
    std::mt19937_64 rng(42);
    std::vector<long long> durations(4096);
    for (auto &d : durations) d = (rng() % 16 == 0) ? static_cast<long long>(rng() % 100000) : 1 + rng() % 8;
    zolvaCommand cmd{};
    cmd.id = 7;
    size_t j = 0;
    for (auto _ : state) {
        commandLatencyRecord(&cmd, durations[j++ & 4095]);
    }
    benchmark::DoNotOptimize(commandLatencyPercentile(&cmd, 99));
}
BENCHMARK(BM_commandLatencyRecord);

}  // namespace
