/* localtime: broken-down local time without locks.
 *
 * The C library's localtime() may take a lock and touch the time-zone
 * database, which is unsafe right after fork() and in signal handlers, where
 * the log still has to print a timestamp. This routine only needs the zone
 * offset (seconds west of UTC) and the daylight-saving flag, both cached by
 * the caller. */
#pragma once

#include <ctime>

void nolocks_localtime(struct tm *tmp, time_t t, time_t tz, int dst);
