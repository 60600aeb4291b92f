#pragma once
// Time stamps as text: the UTC form with milliseconds that heads every log record and that contracts and
// events carry, the local form with the UTC offset, and short texts of durations. All functions may run on
// any thread at once.
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "common/datetime.h"

namespace vyr {

class Timezone {
public:
    struct UtcOffset {
        char sign = '+';
        std::int32_t hours = 0;
        std::int32_t minutes = 0;
        // Whether daylight saving time was in force at the moment the offset was computed.
        bool daylightSaving = false;
    };

    // The local calendar time of `seconds` since 1970; throws RuntimeException when it cannot be converted.
    static std::tm local_tm(std::int64_t seconds);
    // The UTC calendar time of `seconds` since 1970; throws SystemException when it cannot be converted.
    static std::tm gmt_tm(std::int64_t seconds);

    // The offset of the local zone at the instant `seconds`, so that a daylight-saving change while the
    // process runs is reflected. The latest result is kept for the quarter hour it falls in (zones change
    // their offset only at quarter hours); a change of the zone itself is seen at the next quarter hour.
    static UtcOffset LocalUtcOffset(std::int64_t seconds);
    // The offset computed now for `seconds`, without the process-wide cache.
    static UtcOffset ComputeLocalUtcOffset(std::int64_t seconds);
};

// "+hh:mm" or "-hh:mm".
std::ostream& WriteUtcOffset(std::ostream& stream, const Timezone::UtcOffset& offset);

// "YYYY-MM-DDThh:mm:ss" (the year as a plain decimal number).
std::ostream& WriteIsoDateTime(std::ostream& stream, const std::tm& time);

// UTC: "YYYY-MM-DDThh:mm:ss.mmmZ" (the sub-millisecond part dropped); local: "YYYY-MM-DDThh:mm:ss+hh:mm".
// The stream's formatting state is left as found except for its fill character.
std::ostream& WriteTimestamp(Datetime time, std::ostream& stream, bool utc);
std::string TimestampToString(Datetime time, bool utc);

// "0m", or "<h>h <m>m".
std::string FormatDurationMinutes(std::int32_t minutes);
// "0s", or FormatDurationMinutes(s / 60) + " <s>s".
std::string FormatDurationSeconds(std::int64_t seconds);
// "0ms", or FormatDurationSeconds(ms / 1000) + " <ms>ms".
std::string FormatDuration(std::int64_t milliseconds);

}  // namespace vyr
