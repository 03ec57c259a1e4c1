/*
 * Installs the microsecond monotonic clock on the first init by pointing getMonotonicUs at a
 * clock_gettime reader after one checked read, then reports the clock's description and kind.
 */
#include "monotonic.h"

#include <cstdio>
#include <ctime>

#include "serverassert.h"

monotime (*getMonotonicUs)(void) = nullptr;

namespace {

char monotonic_info_string[32];

monotime getMonotonicUs_posix(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to microseconds and the nanoseconds truncated, so 2 s and 1,999 ns give
    // 2,000,001.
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

}  // namespace

const char *monotonicInit(void) {
    // Only the first call installs the clock; later calls return the same description.
    if (getMonotonicUs == nullptr) monotonicInit_posix();
    return monotonic_info_string;
}

const char *monotonicInfoString(void) { return monotonic_info_string; }

monotonic_clock_type monotonicGetType(void) {
    return getMonotonicUs == getMonotonicUs_posix ? MONOTONIC_CLOCK_POSIX : MONOTONIC_CLOCK_HW;
}
