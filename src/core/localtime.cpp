/*
 * Turns a Unix time into broken-down local time by arithmetic alone, needing only the caller's
 * cached zone offset and daylight flag.
 */
#include "core/localtime.h"

// Gregorian rule: every fourth year is leap except centuries not divisible by 400, so 1900 is not
// and 2000 is.
static int is_leap_year(time_t year) {
    if (year % 4) return 0;
    if (year % 100) return 1;
    if (year % 400) return 0;
    return 1;
}

void nolocks_localtime(struct tm *tmp, time_t t, time_t tz, int dst) {
    const time_t secs_min = 60;
    const time_t secs_hour = 3600;
    const time_t secs_day = 3600 * 24;

    t -= tz;                   /* adjust for the time zone */
    t += 3600 * dst;           /* adjust for daylight time */
    time_t days = t / secs_day;
    time_t seconds = t % secs_day;
    // Division truncates toward zero, so t = -1 gives days 0 and seconds -1; this moves it to day
    // -1 at 86399 seconds.
    if (seconds < 0) { /* before the epoch */
        seconds += secs_day;
        days--;
    }

    tmp->tm_isdst = dst;
    tmp->tm_hour = seconds / secs_hour;
    tmp->tm_min = (seconds % secs_hour) / secs_min;
    tmp->tm_sec = (seconds % secs_hour) % secs_min;
    tmp->tm_gmtoff = 0;
    tmp->tm_zone = nullptr;

    /* 1 Jan 1970 was a Thursday. */
    tmp->tm_wday = (int)(((days % 7) + 4 + 7) % 7);

    tmp->tm_year = 1970;
    if (days >= 0) {
        for (;;) {
            time_t days_this_year = 365 + is_leap_year(tmp->tm_year);
            if (days_this_year > days) break;
            days -= days_this_year;
            tmp->tm_year++;
        }
    } else {
        while (days < 0) {
            tmp->tm_year--;
            days += 365 + is_leap_year(tmp->tm_year);
        }
    }
    tmp->tm_yday = (int)days;

    int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    mdays[1] += is_leap_year(tmp->tm_year);
    tmp->tm_mon = 0;
    // Example: day 59 of a non-leap year loses 31 and then 28, leaving 0 with tm_mon 2, which is
    // March 1.
    while (days >= mdays[tmp->tm_mon]) {
        days -= mdays[tmp->tm_mon];
        tmp->tm_mon++;
    }
    tmp->tm_mday = (int)days + 1;
    // struct tm counts years from 1900.
    tmp->tm_year -= 1900;
}
