#include <gtest/gtest.h>

#include <chrono>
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

/* How far CLOCK_MONOTONIC lies outside [before, after] read from our clock
 * around it (0 when inside). */
long long gapToPosix() {
    long long before = (long long)getMonotonicUs();
    long long p = posixUs();
    long long after = (long long)getMonotonicUs();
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

}  // namespace
