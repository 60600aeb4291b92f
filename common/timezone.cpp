/*
 * Turns instants, UTC offsets and durations into text. WriteTimestamp splits the ticks into whole
 * seconds by floor division, has the C library break them into calendar fields and writes those.
 * In the local form it adds the offset from LocalUtcOffset, which calls ComputeLocalUtcOffset when
 * its one-entry cache is empty or holds another quarter hour. Calendar fields other than the year
 * go through a two-digit table.
 */
#include "common/timezone.h"

#include <array>
#include <cerrno>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/exception.h"
#include "common/text.h"

namespace vyr {
namespace {

constexpr std::array<char[3], 100> MakeTwoDigits() {
    std::array<char[3], 100> table{};
    for (int i = 0; i < 100; ++i) {
        table[i][0] = static_cast<char>('0' + i / 10);
        table[i][1] = static_cast<char>('0' + i % 10);
        table[i][2] = '\0';
    }
    return table;
}

constexpr auto kTwoDigits = MakeTwoDigits();

void WriteTwoDigits(std::ostream& stream, int value) {
    if (value >= 0 && value < 100) {
        // write is unformatted output, so a stream left in hexadecimal or with a field width still
        // gets two decimal digits.
        stream.write(kTwoDigits[static_cast<std::size_t>(value)], 2);
    } else {
        stream << value;
    }
}

std::string SecondsAsHex(std::int64_t seconds) {
    // The eight bytes as they lie in memory (least significant first on this little-endian machine).
    return ToHexString(reinterpret_cast<const std::uint8_t*>(&seconds), sizeof(seconds));
}

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    // C++ division rounds toward zero, so a negative value with a remainder needs one less:
    // -10,001 / 10,000 is -1 and becomes -2. This holds for positive divisors, the only ones
    // passed here.
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

std::tm Timezone::local_tm(std::int64_t seconds) {
    std::tm result{};
    const std::time_t time = static_cast<std::time_t>(seconds);
    if (localtime_r(&time, &result) == nullptr) {
        ThrowRuntimeException("Failed to convert time into local calendar format: " + SecondsAsHex(seconds),
                              VYR_HERE);
    }
    return result;
}

std::tm Timezone::gmt_tm(std::int64_t seconds) {
    std::tm result{};
    const std::time_t time = static_cast<std::time_t>(seconds);
    // errno keeps an earlier failure's value unless cleared. If gmtime_r fails without setting it,
    // the EOVERFLOW fallback keeps the error code from reading as success.
    errno = 0;
    if (gmtime_r(&time, &result) == nullptr) {
        const int error = errno != 0 ? errno : EOVERFLOW;
        ThrowSystemException(std::error_code(error, std::system_category()),
                             "Failed to convert time into UTC calendar format:" + SecondsAsHex(seconds), VYR_HERE);
    }
    return result;
}

Timezone::UtcOffset Timezone::ComputeLocalUtcOffset(std::int64_t seconds) {
    std::tm utc = gmt_tm(seconds);
    std::tm local = local_tm(seconds);
    const bool dst = local.tm_isdst > 0;
    // Both taken as local time: the difference is the zone's standard offset.
    std::int64_t offset = static_cast<std::int64_t>(std::mktime(&local)) - std::mktime(&utc);
    UtcOffset result;
    if (dst) {
        // For 18:40 UTC in a Central European summer, local 20:40 with its summer flag is 18:40
        // UTC again, and the UTC fields read as standard time are 17:40 UTC. The difference is
        // 3600, and the added hour makes it 7200, or +02:00.
        offset += 3600;
        result.daylightSaving = true;
    }
    result.sign = offset < 0 ? '-' : '+';
    // Taken without its sign so that hours and minutes stay positive: -12,600 gives '-', 3 and 30.
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    result.hours = static_cast<std::int32_t>(magnitude / 3600);
    result.minutes = static_cast<std::int32_t>((magnitude % 3600) / 60);
    return result;
}

Timezone::UtcOffset Timezone::LocalUtcOffset(std::int64_t seconds) {
    constexpr std::int64_t kQuarterHour = 900;
    struct Cache {
        std::mutex mutex;
        // Needed because quarter 0 is a real key, the first 15 minutes of 1970.
        bool filled = false;
        std::int64_t quarter = 0;
        UtcOffset offset;
    };
    static Cache cache;
    // Rounding down keeps second -1 in quarter -1 instead of sharing quarter 0 with the seconds
    // after 1970.
    const std::int64_t quarter = FloorDiv(seconds, kQuarterHour);
    {
        std::lock_guard lock(cache.mutex);
        if (cache.filled && cache.quarter == quarter) {
            return cache.offset;
        }
    }
    // Computed outside the lock: the conversions may throw, and two threads computing one quarter agree.
    const UtcOffset offset = ComputeLocalUtcOffset(seconds);
    // A slower thread may put back an older quarter here. That costs only a new computation, as
    // readers compare the quarter first.
    std::lock_guard lock(cache.mutex);
    cache.filled = true;
    cache.quarter = quarter;
    cache.offset = offset;
    return offset;
}

std::ostream& WriteUtcOffset(std::ostream& stream, const Timezone::UtcOffset& offset) {
    stream << offset.sign;
    WriteTwoDigits(stream, offset.hours);
    stream << ':';
    WriteTwoDigits(stream, offset.minutes);
    return stream;
}

std::ostream& WriteIsoDateTime(std::ostream& stream, const std::tm& time) {
    // Decimal whatever base the stream was left in.
    const auto flags = stream.flags();
    stream << std::dec << time.tm_year + 1900 << '-';
    stream.flags(flags);
    WriteTwoDigits(stream, time.tm_mon + 1);
    stream << '-';
    WriteTwoDigits(stream, time.tm_mday);
    stream << 'T';
    WriteTwoDigits(stream, time.tm_hour);
    stream << ':';
    WriteTwoDigits(stream, time.tm_min);
    stream << ':';
    WriteTwoDigits(stream, time.tm_sec);
    return stream;
}

std::ostream& WriteTimestamp(Datetime time, std::ostream& stream, bool utc) {
    // Floor division keeps the milliseconds of a time before 1970 within 0 to 999.
    const std::int64_t seconds = FloorDiv(time.ticks, Datetime::kTicksPerSecond);
    if (utc) {
        WriteIsoDateTime(stream, Timezone::gmt_tm(seconds));
        // Milliseconds since 1970 less those of the whole seconds: for -10,001 ticks, -2 - (-1000)
        // = 998.
        const std::int64_t milliseconds = FloorDiv(time.ticks, Datetime::kTicksPerMillisecond) - seconds * 1000;
        const auto flags = stream.flags();
        stream << '.' << std::dec << std::setw(3) << std::setfill('0') << milliseconds << 'Z';
        stream.flags(flags);
    } else {
        WriteIsoDateTime(stream, Timezone::local_tm(seconds));
        WriteUtcOffset(stream, Timezone::LocalUtcOffset(seconds));
    }
    return stream;
}

std::string TimestampToString(Datetime time, bool utc) {
    std::ostringstream stream;
    WriteTimestamp(time, stream, utc);
    return std::move(stream).str();
}

std::string FormatDurationMinutes(std::int32_t minutes) {
    if (minutes == 0) {
        return "0m";
    }
    return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string FormatDurationSeconds(std::int64_t seconds) {
    if (seconds == 0) {
        return "0s";
    }
    return FormatDurationMinutes(static_cast<std::int32_t>(seconds / 60)) + " " + std::to_string(seconds % 60) +
           "s";
}

std::string FormatDuration(std::int64_t milliseconds) {
    if (milliseconds == 0) {
        return "0ms";
    }
    // Everything above the milliseconds is left to the coarser function: 3,723,004 gives 3723 s,
    // so 1h 2m 3s, and then 4ms.
    return FormatDurationSeconds(milliseconds / 1000) + " " + std::to_string(milliseconds % 1000) + "ms";
}

}  // namespace vyr
