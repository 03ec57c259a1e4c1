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

/* Description of the installed clock ("" before monotonicInit). */
const char *monotonicInfoString(void);

/* MONOTONIC_CLOCK_HW for the time-stamp counter, MONOTONIC_CLOCK_POSIX
 * otherwise (also before monotonicInit). */
monotonic_clock_type monotonicGetType(void);
