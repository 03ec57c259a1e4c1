/*
 * Tests the per-command latency tracker: samples are recorded against a command's id, percentiles
 * are read back, the tracker is reset, and a list of percentiles is parsed. Each case resets the
 * tracker, checks that an empty history reports -1, records its values and checks the chosen
 * percentile within a tolerance. Further checks cover values past the last bucket, out-of-range
 * ids and the accepted forms of a percentile list.
 */
#include "diag/latency.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/* Percentiles land within the bucket error whatever the magnitude. */
TEST(CommandLatency, PercentilesWithinBucketError) {
    struct {
        std::vector<long long> values; /* recorded once each */
        double p;
        long long expected;
    } cases[] = {
        {{0}, 50, 0},
        {{7, 7, 7}, 100, 7},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50, 5},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 9},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 99.9, 10},
        {{100, 1000, 10000, 100000}, 50, 1000},
        {{100, 1000, 10000, 100000}, 75, 10000},
        {{100, 1000, 10000, 100000}, 100, 100000},
        {{123456789}, 50, 123456789},
    };
    zolvaCommand cmd{};
    cmd.id = 3;
    for (auto &tc : cases) {
        commandLatencyReset();
        // After a reset, with nothing recorded yet, any percentile reads -1.
        EXPECT_EQ(commandLatencyPercentile(&cmd, 50), -1);
        for (long long v : tc.values) commandLatencyRecord(&cmd, v);
        long long got = commandLatencyPercentile(&cmd, tc.p);
        // The answer may fall up to expected/32 below or expected/16+1 above; for 1000 the
        // accepted range is 969 to 1063.
        EXPECT_GE(got, tc.expected - tc.expected / 32) << tc.p;
        EXPECT_LE(got, tc.expected + tc.expected / 16 + 1) << tc.p;
    }
    /* Beyond the last bucket: clamped into it, not out of bounds. */
    commandLatencyReset();
    commandLatencyRecord(&cmd, 1LL << 50);
    // Recording 2^50 must report a value in the top bucket, between 2^40 and 2^41.
    EXPECT_GE(commandLatencyPercentile(&cmd, 50), 1LL << 40);
    EXPECT_LT(commandLatencyPercentile(&cmd, 50), 1LL << 41);
    cmd.id = 1 << 20; /* untracked ids are ignored, not written out of bounds */
    commandLatencyRecord(&cmd, 5);
    EXPECT_EQ(commandLatencyPercentile(&cmd, 50), -1);
}

TEST(CommandLatency, PercentileListValidation) {
    const char *err;
    // Empty lists and extra spaces are valid; zero, above 100, comma separators, negative values,
    // non-numbers and a 17-entry list are all rejected.
    for (const char *ok : {"50 99 99.9", "100", "", "  1  2 ", "0.001"}) EXPECT_TRUE(isValidCommandLatencyPercentiles(ok, &err)) << ok;
    for (const char *bad : {"0", "101", "x", "50,99", "-5", "nan", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17"})
        EXPECT_FALSE(isValidCommandLatencyPercentiles(bad, &err)) << bad;
}

}  // namespace
