/*
 * Reads the host clock and converts it between Unix time, 100 ns ticks since 1601, local time and
 * calendar fields. The conversions work on plain tick counts and share no state.
 */
#include "win-filter/kshim/system-time.h"

#include <ctime>

void KeQuerySystemTimePrecise(LARGE_INTEGER* time) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // One second is 10,000,000 ticks, so 1.5 s after the Unix epoch adds 15,000,000 to the
    // constant.
    time->QuadPart = kshim::kUnixEpochIn100ns + static_cast<int64_t>(now.tv_sec) * 10000000 +
                     now.tv_nsec / 100;
}

void KeQuerySystemTime(LARGE_INTEGER* time) { KeQuerySystemTimePrecise(time); }

void ExSystemTimeToLocalTime(const LARGE_INTEGER* system_time, LARGE_INTEGER* local_time) {
    int64_t unix_ticks = system_time->QuadPart - kshim::kUnixEpochIn100ns;
    time_t seconds = static_cast<time_t>(unix_ticks / 10000000);
    tm local{};
    localtime_r(&seconds, &local);
    // Uses the UTC offset in force at that instant, daylight saving included; two hours east adds
    // 72,000,000,000 ticks.
    local_time->QuadPart = system_time->QuadPart + static_cast<int64_t>(local.tm_gmtoff) * 10000000;
}

void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields) {
    int64_t ticks = time->QuadPart;
    int64_t days = ticks / (86400LL * 10000000);
    int64_t rest = ticks % (86400LL * 10000000);
    fields->Milliseconds = static_cast<int16_t>((rest / 10000) % 1000);
    int64_t seconds_of_day = rest / 10000000;
    fields->Hour = static_cast<int16_t>(seconds_of_day / 3600);
    fields->Minute = static_cast<int16_t>((seconds_of_day / 60) % 60);
    fields->Second = static_cast<int16_t>(seconds_of_day % 60);
    // 1601-01-01 was a Monday.
    fields->Weekday = static_cast<int16_t>((days + 1) % 7);
    // Civil date from a day count (days since 1601-01-01 shifted to an era-based count from 0000-03-01).
    int64_t z = days + 584694;  // 584694 days from 0000-03-01 to 1601-01-01
    // An era is 400 years, or 146097 days. Years start in March here, which puts the leap day
    // last. For tick 0, z = 584694 gives era 4, day_of_era 306 and year 1600.
    int64_t era = z / 146097;
    int64_t day_of_era = z - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t year = year_of_era + era * 400;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counts months from March = 0. Day 306 gives mp = 10, day 1 and month 1; January and February
    // belong to the next calendar year, hence 1601.
    int64_t mp = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    fields->Year = static_cast<int16_t>(month <= 2 ? year + 1 : year);
    fields->Month = static_cast<int16_t>(month);
    fields->Day = static_cast<int16_t>(day);
}
