/*
 * Pins the exact results and failure texts of the shared conversion helpers. The reader and lookup
 * tables parse JSON text and call a helper inside Outcome, which gives either the text returned or
 * the exception's message, so success and failure share one expected column. The time stamp test
 * puts a time zone in force for each case, and the error object test builds a real nested
 * exception. Library messages are compared in full, so a change in their wording fails these tests
 * even if the behaviour is the same.
 */
#include "contracts/json-rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/management-error-category.h"
#include "contracts/json-test-support.h"

namespace json_rules_test {
namespace {

using vyr::Datetime;
using vyr::contracts::Json;
using vyr::contracts::test::Outcome;
using vyr::contracts::test::ScopedTimeZone;

// The extra ticks add part of a second, for checking that it is dropped and not rounded up.
Datetime AtSeconds(std::int64_t seconds, std::int64_t extraTicks = 0) {
    return Datetime{seconds * Datetime::kTicksPerSecond + extraTicks};
}

TEST(JsonRules, LocalTimestampUnderTwoZones) {
    struct Case {
        const char* zone;
        Datetime time;
        const char* expected;
    };
    // The tick just before 1970 must give 23:59:59 of the previous day, which plain division
    // toward zero would miss. Berlin appears in winter, summer and winter again, so an offset
    // remembered from an earlier call would show. St John's at 12:00 UTC gives 08:30 and -03:30,
    // which covers a negative offset with minutes.
    const Case cases[] = {
        {"UTC", AtSeconds(1740834309), "2025-03-01T13:05:09+00:00"},
        {"UTC", AtSeconds(1740834309, 9'999'999), "2025-03-01T13:05:09+00:00"},
        {"UTC", Datetime{-1}, "1969-12-31T23:59:59+00:00"},
        {"Europe/Berlin", AtSeconds(1740834309), "2025-03-01T14:05:09+01:00"},
        // Summer time: the offset is the one in force at that instant, not at the first call.
        {"Europe/Berlin", AtSeconds(1751371200), "2025-07-01T14:00:00+02:00"},
        {"Europe/Berlin", AtSeconds(1740834309), "2025-03-01T14:05:09+01:00"},
        {"America/St_Johns", AtSeconds(1736942400), "2025-01-15T08:30:00-03:30"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that the case's zone is in force during its own
        // LocalTimestamp call.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(vyr::contracts::LocalTimestamp(c.time), c.expected) << c.zone;
    }
}

// Messages are listed from the outermost exception inward, while the code comes from the system
// error at the bottom of the chain.
TEST(JsonRules, ErrorObjectOfAnExceptionChain) {
    std::exception_ptr chain;
    try {
        try {
            VYR_THROW_SYSTEM(vyr::MakeErrorCode(vyr::kManagementTimeoutCode),
                             "Waiting for the filter");
        } catch (...) {
            // Must be thrown while the inner exception is being handled, because nesting captures
            // the current exception.
            VYR_THROW_NESTED("Failed to activate filter");
        }
    } catch (...) {
        // Taken inside the handler; after it ends std::current_exception would give null.
        chain = std::current_exception();
    }
    EXPECT_EQ(vyr::contracts::ErrorObject(vyr::ExceptionInfo::FromException(chain)).dump(),
              R"({"category":"zqk","code":4026531847,)"
              R"("msg":["Failed to activate filter","Waiting for the filter: Timeout exceeded"]})");
    // A description with nothing in it still writes all three keys, with msg as [] and not null.
    EXPECT_EQ(vyr::contracts::ErrorObject(vyr::ExceptionInfo{}).dump(),
              R"({"category":"","code":0,"msg":[]})");
}

TEST(JsonRules, ScalarReaders) {
    struct Case {
        const char* input;
        std::function<std::string(const Json&)> read;
        std::string expected;
    };
    // Each wrapper turns its reader's result into text, so one table can hold readers of different
    // types.
    const auto u32 = [](const Json& v) { return std::to_string(vyr::contracts::ReadU32(v)); };
    const auto u64 = [](const Json& v) { return std::to_string(vyr::contracts::ReadU64(v)); };
    const auto guid = [](const Json& v) { return vyr::contracts::ReadGuid(v).ToString(); };
    const auto word = [](const Json& v) { return vyr::contracts::ReadEnumWord(v); };
    const auto flag = [](const Json& v) {
        return std::string(vyr::contracts::ReadFlag(v) ? "1" : "0");
    };
    // The 32-bit reader wraps: -1 and 18446744073709551615 both keep low bits 4294967295. A flag
    // passes as 1 there but fails in the 64-bit reader. 1.8446744073709552e19 is exactly 2^64, the
    // first fraction too large, and -9.3e18 lies just below -2^63.
    const Case cases[] = {
        {"true", u32, "1"},
        {"1.9", u32, "1"},
        {"-1", u32, "4294967295"},
        {"18446744073709551615", u32, "4294967295"},
        {R"("5")", u32, "[json.exception.type_error.302] type must be number, but is string"},
        {"null", u32, "[json.exception.type_error.302] type must be number, but is null"},
        {"true", u64, "[json.exception.type_error.302] type must be number, but is boolean"},
        {"18446744073709551615", u64, "18446744073709551615"},
        {"1.8446744073709552e19", u64,
         "[json.exception.out_of_range.406] number out of range: 1.8446744073709552e+19"},
        {"-9.3e18", u64, "[json.exception.out_of_range.406] number out of range: -9.3e+18"},
        {R"("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}")", guid,
         "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
        {"7", guid,
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is "
         "number"},
        {R"("nope")", guid, "Unable to parse GUID: invalid string format 'nope'"},
        {"[]", word,
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is "
         "array"},
        {"1", flag, "[json.exception.type_error.302] type must be boolean, but is number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome([&] { return c.read(Json::parse(c.input)); }), c.expected) << c.input;
    }
}

TEST(JsonRules, RequiredOptionalAndListLookups) {
    struct Case {
        const char* input;
        std::string expected;  // "required|optional|list" or the failure
    };
    // Required runs first, so input that is not an object, or lacks "a", fails before the optional
    // members are looked at.
    const auto describe = [](const Json& object) {
        std::string text =
            std::to_string(vyr::contracts::ReadU32(vyr::contracts::Required(object, "a")));
        std::optional<std::uint32_t> b;
        vyr::contracts::ReadOptional(object, "b", b, vyr::contracts::ReadU32);
        text += b ? "|" + std::to_string(*b) : "|unset";
        // The leftover element proves that ReadList clears its target: with "c" absent the size
        // must be 0, not 1.
        std::vector<std::string> list{"stale"};
        vyr::contracts::ReadList(object, "c", list, vyr::contracts::ReadText);
        text += "|" + std::to_string(list.size());
        return text;
    };
    // An absent key, an explicit null and an empty array all give size 0. An object or a string is
    // not taken as a list, and one element of the wrong kind fails the whole read.
    const Case cases[] = {
        {R"({"a": 1})", "1|unset|0"},
        {R"({"a": 1, "b": null, "c": null})", "1|unset|0"},
        {R"({"a": 1, "b": 2, "c": ["x", "y"]})", "1|2|2"},
        {R"({"a": 1, "c": []})", "1|unset|0"},
        {R"({"b": 2})", "[json.exception.out_of_range.403] key 'a' not found"},
        {"[1]", "[json.exception.type_error.304] cannot use at() with array"},
        {"null", "[json.exception.type_error.304] cannot use at() with null"},
        {R"({"a": 1, "c": "x"})",
         "[json.exception.type_error.302] type must be array, but is string"},
        {R"({"a": 1, "c": {}})",
         "[json.exception.type_error.302] type must be array, but is object"},
        {R"({"a": 1, "c": [1]})",
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome([&] { return describe(Json::parse(c.input)); }), c.expected) << c.input;
    }
    // Optional lookups in a value that is not an object find nothing and never fail.
    for (const char* input : {"null", "5", "\"text\"", "[1, 2]"}) {
        // Optional's result points into the parsed value, a temporary here, so it is compared at
        // once and not kept.
        EXPECT_EQ(vyr::contracts::Optional(Json::parse(input), "b"), nullptr) << input;
    }
}

}  // namespace
}  // namespace json_rules_test
