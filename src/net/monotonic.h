/* monotonic: the microsecond clock that drives timers and durations.
 *
 * `getMonotonicUs` never goes backwards and is unaffected by changes of the
 * wall clock. It is installed once by `monotonicInit` (which the event loop
 * calls on creation) before any other thread starts, and is read without
 * locking afterwards. Calling it before `monotonicInit` is a fault. */
#pragma once

#include <cstdint>

using monotime = uint64_t;

enum monotonic_clock_type {
    MONOTONIC_CLOCK_POSIX = 0,
    MONOTONIC_CLOCK_HW = 1,
};

/* Current monotonic time in microseconds. */
extern monotime (*getMonotonicUs)(void);

/* Installs a clock unless one is installed already and returns the
 * description of the clock in use: the POSIX monotonic clock ("POSIX
 * clock_gettime"). A build with ZOLVA_TSC_CLOCK (CMake option, x86-64) uses
 * the processor's time-stamp counter instead when it runs at a constant rate
 * and the kernel's own clock is built on it ("X86 TSC @ <n> ticks/us",
 * calibrated against CLOCK_MONOTONIC over 10 ms). Stops the process when the
 * POSIX clock cannot be read. Idempotent. */
const char *monotonicInit(void);

/* The time-stamp counter as a clock of its own, whichever clock
 * getMonotonicUs reads: for code that times work many times per event-loop
 * iteration (call() times every command) at a fraction of the cost of
 * clock_gettime. `tscClockInit` calibrates it the first time (10 ms) and says
 * whether it may be used: only on x86-64, with an invariant counter that the
 * kernel's own clock is built on. `tscClockUs` is then its reading in
 * microseconds, with the origin and rate of CLOCK_MONOTONIC; it must not be
 * called where tscClockInit said no. */
bool tscClockInit(void);
monotime tscClockUs(void);

/* Description of the installed clock ("" before monotonicInit). */
const char *monotonicInfoString(void);

/* MONOTONIC_CLOCK_HW for the time-stamp counter, MONOTONIC_CLOCK_POSIX
 * otherwise (also before monotonicInit). */
monotonic_clock_type monotonicGetType(void);

/* Wall-clock time derived from one wall reading (the base) and the monotonic
 * time elapsed since, so that a caller needing the wall time many times in a
 * short span pays one wall-clock read per span. Between rebases the derived
 * time never goes backwards; a rebase that may step it back (to follow a wall
 * clock set back) must say so. Plain data: the caller owns it and its thread. */
struct derivedWallClock {
    long long base_us;  /* wall clock at the base, microseconds */
    monotime base_mono; /* monotonic clock at the base; 0: no base yet */
    long long last_us;  /* greatest time handed out since the base was allowed back */
};

/* Takes wall_us (read at monotonic instant mono) as the new base. Unless
 * may_step_back, times handed out later stay at least the last one. */
void derivedClockRebase(derivedWallClock *clk, long long wall_us, monotime mono, bool may_step_back);

/* The wall time at monotonic instant mono (not before the base's). */
inline long long derivedClockAt(derivedWallClock *clk, monotime mono) {
    /* A reading from before the base (another CPU's counter a hair behind)
     * counts as the base itself. */
    long long elapsed = mono > clk->base_mono ? (long long)(mono - clk->base_mono) : 0;
    long long now = clk->base_us + elapsed;
    if (now < clk->last_us) now = clk->last_us;
    clk->last_us = now;
    return now;
}
