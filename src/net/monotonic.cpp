#include "net/monotonic.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "base/serverassert.h"

monotime (*getMonotonicUs)(void) = nullptr;

namespace {

char monotonic_info_string[64];

monotime getMonotonicUs_posix(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<monotime>(ts.tv_sec) * 1000000 + static_cast<monotime>(ts.tv_nsec) / 1000;
}

void monotonicInit_posix(void) {
    /* Checked once here so that the hot path can skip the error test. */
    struct timespec ts;
    int rc = clock_gettime(CLOCK_MONOTONIC, &ts);
    serverAssert(rc == 0);
    snprintf(monotonic_info_string, sizeof(monotonic_info_string), "POSIX clock_gettime");
    getMonotonicUs = getMonotonicUs_posix;
}

#if defined(__x86_64__)

/* The processor's time-stamp counter, where it is trustworthy: it must tick
 * at a constant rate whatever the power state (the invariant TSC of CPUID
 * leaf 0x80000007), and the kernel must keep its own clock on it, which it
 * does only once it has found the counters of all CPUs in step. Reading it
 * costs a fraction of clock_gettime, and call() times every command.
 *
 * Microseconds are ticks * tsc_mult / 2^32 + tsc_offset (modulo 2^64): the
 * rate is measured against CLOCK_MONOTONIC at start, and the offset makes
 * the two clocks agree at that instant. */
uint64_t tsc_mult;
uint64_t tsc_offset;

monotime getMonotonicUs_tsc(void) {
    unsigned __int128 scaled = static_cast<unsigned __int128>(__rdtsc()) * tsc_mult;
    return static_cast<monotime>(scaled >> 32) + tsc_offset;
}

bool tscIsInvariant(void) {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) return false;
    if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx)) return false;
    return (edx >> 8) & 1;
}

bool kernelClockIsTsc(void) {
    FILE *fp = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (!fp) return false;
    char buf[32] = "";
    bool tsc = fgets(buf, sizeof(buf), fp) != nullptr && strcmp(buf, "tsc\n") == 0;
    fclose(fp);
    return tsc;
}

uint64_t nsOf(const struct timespec &ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

/* One (CLOCK_MONOTONIC, counter) pair; the counter is read on both sides of
 * the clock and the pair with the narrowest bracket of a few is kept, so
 * that an interruption does not skew the rate. */
void clockTscPair(uint64_t *ns, uint64_t *tsc) {
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 5; i++) {
        struct timespec ts;
        uint64_t before = __rdtsc();
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t after = __rdtsc();
        if (after - before < best) {
            best = after - before;
            *ns = nsOf(ts);
            *tsc = before + (after - before) / 2;
        }
    }
}

double tsc_ticks_per_us;

bool calibrateTsc(void) {
    struct timespec ts;
    if (!tscIsInvariant() || !kernelClockIsTsc() || clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;

    /* 10 ms of measurement give the rate to some parts per million. */
    constexpr uint64_t CALIBRATION_NS = 10 * 1000 * 1000;
    uint64_t ns0, tsc0, ns1, tsc1;
    clockTscPair(&ns0, &tsc0);
    do {
        clock_gettime(CLOCK_MONOTONIC, &ts);
    } while (nsOf(ts) - ns0 < CALIBRATION_NS);
    clockTscPair(&ns1, &tsc1);
    if (tsc1 <= tsc0 || ns1 <= ns0) return false;

    double ticks_per_us = static_cast<double>(tsc1 - tsc0) * 1000.0 / static_cast<double>(ns1 - ns0);
    /* Below 1 MHz the rate could not be told apart from noise. */
    if (ticks_per_us < 1.0) return false;
    tsc_mult = static_cast<uint64_t>(4294967296.0 / ticks_per_us);
    if (tsc_mult == 0) return false;
    unsigned __int128 scaled = static_cast<unsigned __int128>(tsc1) * tsc_mult;
    tsc_offset = ns1 / 1000 - static_cast<uint64_t>(scaled >> 32);
    tsc_ticks_per_us = ticks_per_us;
    return true;
}

/* Calibrated once: the clock of call() and the monotonic clock of a
 * ZOLVA_TSC_CLOCK build share one rate. */
bool tscUsable(void) {
    static const bool usable = calibrateTsc();
    return usable;
}

#if defined(ZOLVA_TSC_CLOCK)
bool monotonicInit_tsc(void) {
    if (!tscUsable()) return false;
    snprintf(monotonic_info_string, sizeof(monotonic_info_string), "X86 TSC @ %.0f ticks/us", tsc_ticks_per_us);
    getMonotonicUs = getMonotonicUs_tsc;
    return true;
}
#endif

#endif

}  // namespace

const char *monotonicInit(void) {
    if (getMonotonicUs == nullptr) {
#if defined(__x86_64__) && defined(ZOLVA_TSC_CLOCK)
        if (!monotonicInit_tsc()) monotonicInit_posix();
#else
        monotonicInit_posix();
#endif
    }
    return monotonic_info_string;
}

bool tscClockInit(void) {
#if defined(__x86_64__)
    return tscUsable();
#else
    return false;
#endif
}

monotime tscClockUs(void) {
#if defined(__x86_64__)
    return getMonotonicUs_tsc();
#else
    return getMonotonicUs();
#endif
}

const char *monotonicInfoString(void) { return monotonic_info_string; }

monotonic_clock_type monotonicGetType(void) {
    return getMonotonicUs == nullptr || getMonotonicUs == getMonotonicUs_posix ? MONOTONIC_CLOCK_POSIX
                                                                                : MONOTONIC_CLOCK_HW;
}

void derivedClockRebase(derivedWallClock *clk, long long wall_us, monotime mono, bool may_step_back) {
    clk->base_us = wall_us;
    clk->base_mono = mono;
    if (may_step_back || wall_us > clk->last_us) clk->last_us = wall_us;
}

