#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>

#include "net/monotonic.h"

namespace {

long long posixUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* How far CLOCK_MONOTONIC lies outside [before, after] read from `clock`
 * around it (0 when inside). */
long long gapToPosix(monotime (*clock)(void) = getMonotonicUs) {
    long long before = (long long)clock();
    long long p = posixUs();
    long long after = (long long)clock();
    if (p < before) return before - p;
    if (p > after) return p - after;
    return 0;
}

TEST(Monotonic, InitChoosesOneClockAndDescribesIt) {
    if (getMonotonicUs == nullptr) {
        EXPECT_EQ(monotonicGetType(), MONOTONIC_CLOCK_POSIX); /* none installed yet */
    }
    const char *info = monotonicInit();
    ASSERT_NE(getMonotonicUs, nullptr);
    EXPECT_STREQ(monotonicInfoString(), info);
    std::string s(info);
    if (s == "POSIX clock_gettime") {
        EXPECT_EQ(monotonicGetType(), MONOTONIC_CLOCK_POSIX);
    } else {
        unsigned rate = 0;
        char tail[16] = "";
        ASSERT_EQ(sscanf(info, "X86 TSC @ %u %15s", &rate, tail), 2) << s;
        EXPECT_STREQ(tail, "ticks/us");
        EXPECT_GT(rate, 0u);
        EXPECT_EQ(monotonicGetType(), MONOTONIC_CLOCK_HW);
    }
    /* Idempotent: the installed clock stays. */
    auto installed = getMonotonicUs;
    EXPECT_STREQ(monotonicInit(), s.c_str());
    EXPECT_EQ(getMonotonicUs, installed);
}

TEST(Monotonic, NeverGoesBackAndKeepsTheKernelsPace) {
    monotonicInit();
    monotime prev = getMonotonicUs();
    for (int i = 0; i < 200000; i++) {
        monotime now = getMonotonicUs();
        ASSERT_GE(now, prev) << "after " << i << " readings";
        prev = now;
    }
    /* Same origin and the same rate as CLOCK_MONOTONIC: a wrong offset
     * shows as a gap now, a wrong rate as a gap that grows with time. */
    EXPECT_LE(gapToPosix(), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(gapToPosix(), 1000);
}

TEST(Monotonic, TimeStampCounterClockKeepsTheKernelsPace) {
    if (!tscClockInit()) GTEST_SKIP() << "no trustworthy time-stamp counter here";
    EXPECT_TRUE(tscClockInit()); /* calibrated once, the answer stays */
    monotime prev = tscClockUs();
    for (int i = 0; i < 200000; i++) {
        monotime now = tscClockUs();
        ASSERT_GE(now, prev) << "after " << i << " readings";
        prev = now;
    }
    EXPECT_LE(gapToPosix(tscClockUs), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(gapToPosix(tscClockUs), 1000);
}

TEST(Monotonic, DerivedWallClockFollowsTheBaseAndNeverGoesBackBetweenRebases) {
    derivedWallClock clk{};
    derivedClockRebase(&clk, 1'000'000, 500, true);
    EXPECT_EQ(derivedClockAt(&clk, 500), 1'000'000);
    EXPECT_EQ(derivedClockAt(&clk, 1'500), 1'001'000);
    /* A reading from before the base (another CPU a hair behind) stays put. */
    EXPECT_EQ(derivedClockAt(&clk, 400), 1'001'000);

    /* A refresh in mid-span that finds the wall clock set back (or the
     * counter a little fast) does not step the time back... */
    derivedClockRebase(&clk, 900'000, 1'600, false);
    EXPECT_EQ(derivedClockAt(&clk, 1'700), 1'001'000);
    /* ...and goes on from the new base once that catches up. */
    EXPECT_EQ(derivedClockAt(&clk, 102'600), 1'001'000);
    EXPECT_EQ(derivedClockAt(&clk, 102'700), 1'001'100);

    /* A new span follows the wall clock wherever it was set. */
    derivedClockRebase(&clk, 5'000, 200'000, true);
    EXPECT_EQ(derivedClockAt(&clk, 200'010), 5'010);
    derivedClockRebase(&clk, 9'000'000'000, 300'000, true);
    EXPECT_EQ(derivedClockAt(&clk, 300'000), 9'000'000'000);

    /* A refresh forward is taken at once. */
    derivedClockRebase(&clk, 9'100'000'000, 300'100, false);
    EXPECT_EQ(derivedClockAt(&clk, 300'100), 9'100'000'000);
}

TEST(Monotonic, DerivedWallClockKeepsTheWallClocksPace) {
    monotonicInit();
    auto wallUs = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    };
    /* A wall reading bracketed by two monotonic ones, retried until no
     * preemption split them. */
    auto bracket = [&](monotime *lo, long long *wall, monotime *hi) {
        for (int i = 0; i < 1000; i++) {
            *lo = getMonotonicUs();
            *wall = wallUs();
            *hi = getMonotonicUs();
            if (*hi - *lo < 200) return;
        }
    };
    monotime lo, hi;
    long long wall;
    bracket(&lo, &wall, &hi);
    derivedWallClock clk{};
    derivedClockRebase(&clk, wall, lo, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bracket(&lo, &wall, &hi);
    long long at_lo = derivedClockAt(&clk, lo);
    long long at_hi = derivedClockAt(&clk, hi);
    /* Generous: only a wrong rate or origin would be far off. */
    EXPECT_GE(wall, at_lo - 2'000);
    EXPECT_LE(wall, at_hi + 2'000);
}

}  // namespace
