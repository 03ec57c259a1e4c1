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

/* Installs the POSIX monotonic clock unless a clock is installed already and
 * returns the description of the clock in use. Stops the process when the
 * clock cannot be read. Idempotent. */
const char *monotonicInit(void);

/* Description of the installed clock ("" before monotonicInit). */
const char *monotonicInfoString(void);

/* MONOTONIC_CLOCK_POSIX for the POSIX clock, MONOTONIC_CLOCK_HW otherwise. */
monotonic_clock_type monotonicGetType(void);
