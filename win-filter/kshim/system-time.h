#pragma once
// System time: 100 ns ticks since 1601-01-01 UTC, as the kernel counts it.
#include "win-filter/kshim/base.h"

void KeQuerySystemTime(LARGE_INTEGER* time);
void KeQuerySystemTimePrecise(LARGE_INTEGER* time);

// Converts a system time to the host's local time (same units).
void ExSystemTimeToLocalTime(const LARGE_INTEGER* system_time, LARGE_INTEGER* local_time);

struct TIME_FIELDS {
    int16_t Year;          // 1601...
    int16_t Month;         // 1..12
    int16_t Day;           // 1..31
    int16_t Hour;          // 0..23
    int16_t Minute;        // 0..59
    int16_t Second;        // 0..59
    int16_t Milliseconds;  // 0..999
    int16_t Weekday;       // 0..6, Sunday = 0
};

void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields);

namespace kshim {
// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000;
}  // namespace kshim
