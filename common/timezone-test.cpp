/*
 * Checks timestamps, zone offsets and duration texts against fixed strings. The zone tests set TZ
 * through ZoneScope to POSIX rules, so their results do not depend on the machine's own zone.
 * LocalOffsets calls the uncached computation, while the daylight-saving test goes through the
 * cached one.
 */
#include "common/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vyr {
namespace {

TEST(TimestampTest, UtcForm) {
    struct Case {
        std::int64_t ticks;
        const char* text;
    };
    // Ticks are 100 ns long. The -10'001 case lies 1.0001 ms before 1970: rounding down gives -2
    // ms, which is 998 ms into second -1.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {17'384'567'891'234'567, "2025-02-02T00:39:49.123Z"},
        {17'384'567'890'000'000, "2025-02-02T00:39:49.000Z"},
        // 23:59:59.999 keeps its date.
        {(86'400'000LL * 20'000 - 1) * 10'000, "2024-10-03T23:59:59.999Z"},
        {-10'001, "1969-12-31T23:59:59.998Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimestampToString(Datetime{c.ticks}, true), c.text) << c.ticks;
    }
}

TEST(TimestampTest, KeepsTheStreamFormatting) {
    std::ostringstream stream;
    stream << std::hex;
    stream.width(0);
    WriteTimestamp(Datetime{0}, stream, true);
    // 255 comes out as ff only if the hexadecimal base survived the timestamp, whose own digits
    // must still be decimal.
    stream << 255;
    EXPECT_EQ(stream.str(), "1970-01-01T00:00:00.000Zff");
}

// Sets TZ for the scope of one case and restores it.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            mOld = old;
            // An unset TZ and an empty one differ, so the destructor needs to know which to
            // restore.
            mHadOld = true;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (mHadOld) {
            ::setenv("TZ", mOld.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string mOld;
    bool mHadOld = false;
};

TEST(TimezoneTest, LocalOffsets) {
    constexpr std::int64_t kWinter = 1'737'000'000;  // 2025-01-16
    constexpr std::int64_t kSummer = 1'752'000'000;  // 2025-07-08
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* text;
        bool dst;
    };
    // POSIX zones count hours west of Greenwich, so IST-5:30 lies east and gives +05:30, and BRT3
    // gives -03:00.
    const Case cases[] = {
        {"UTC0", kWinter, "+00:00", false},
        {"IST-5:30", kWinter, "+05:30", false},
        {"BRT3", kWinter, "-03:00", false},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "+02:00", true},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "+01:00", false},
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        // Several cases share kWinter under different zones; the cache in LocalUtcOffset would
        // answer them with the first one's offset.
        const auto offset = Timezone::ComputeLocalUtcOffset(c.seconds);
        std::ostringstream stream;
        WriteUtcOffset(stream, offset);
        EXPECT_EQ(stream.str(), c.text) << c.zone;
        EXPECT_EQ(offset.daylightSaving, c.dst) << c.zone;
    }
}

// A long-running process crosses daylight-saving changes: each instant is written with its own offset.
TEST(TimezoneTest, LocalFormFollowsDaylightSavingChanges) {
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    constexpr std::int64_t kSpringForward = 1'743'296'400;  // 2025-03-30T01:00:00Z
    constexpr std::int64_t kFallBack = 1'761'440'400;       // 2025-10-26T01:00:00Z
    struct Case {
        std::int64_t seconds;
        const char* text;
        bool dst;
    };
    // Both changes fall on a quarter-hour boundary, so the second just before each belongs to
    // another cache entry. Local time jumps from 01:59:59 to 03:00 in March and from 02:59:59 back
    // to 02:00 in October.
    const Case cases[] = {
        {kSpringForward - 3600, "2025-03-30T01:00:00+01:00", false},
        {kSpringForward - 1, "2025-03-30T01:59:59+01:00", false},
        {kSpringForward, "2025-03-30T03:00:00+02:00", true},
        {kFallBack - 1, "2025-10-26T02:59:59+02:00", true},
        {kFallBack, "2025-10-26T02:00:00+01:00", false},
        {kFallBack + 3600, "2025-10-26T03:00:00+01:00", false},
    };
    for (const Case& c : cases) {
        const Datetime time{c.seconds * Datetime::kTicksPerSecond + 1'234'567};
        EXPECT_EQ(TimestampToString(time, false), c.text) << c.seconds;
        EXPECT_EQ(Timezone::LocalUtcOffset(c.seconds).daylightSaving, c.dst) << c.seconds;
    }
}

TEST(TimezoneTest, ConversionFailureNamesTheSecondsInHex) {
    try {
        Timezone::gmt_tm(INT64_MAX);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        // INT64_MAX is seven FF bytes and a 7F, lowest byte first. rfind from position 0 compares
        // the beginning only, because the system error's text may follow.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to convert time into UTC calendar format:FFFFFFFFFFFFFF7F", 0),
                  0U);
    }
}

TEST(DurationTest, Texts) {
    EXPECT_EQ(FormatDurationMinutes(0), "0m");
    EXPECT_EQ(FormatDurationMinutes(62), "1h 2m");
    EXPECT_EQ(FormatDurationMinutes(5), "0h 5m");
    EXPECT_EQ(FormatDurationSeconds(0), "0s");
    EXPECT_EQ(FormatDurationSeconds(5), "0m 5s");
    EXPECT_EQ(FormatDurationSeconds(3723), "1h 2m 3s");
    EXPECT_EQ(FormatDuration(0), "0ms");
    EXPECT_EQ(FormatDuration(500), "0s 500ms");
    // 1000 ms is 1 s and no minutes, so the short minute text 0m leads. From 60000 ms on there is
    // a minute, and the hours appear as well.
    EXPECT_EQ(FormatDuration(1000), "0m 1s 0ms");
    EXPECT_EQ(FormatDuration(30000), "0m 30s 0ms");
    EXPECT_EQ(FormatDuration(60000), "0h 1m 0s 0ms");
    EXPECT_EQ(FormatDuration(3'723'004), "1h 2m 3s 4ms");
}

}  // namespace
}  // namespace vyr
