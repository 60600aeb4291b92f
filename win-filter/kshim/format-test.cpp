/*
 * Checks the kernel-style formatter, the split of 100 ns ticks into calendar fields, and the
 * parsing, printing and appending of counted strings. Tests with many inputs hold them in a local
 * table and run one loop over it; those about bounded buffers use short sequences in which a later
 * check may rely on what an earlier call left in the buffer. Expected texts are UTF-8 bytes for
 * the narrow formatter and UTF-16 for the wide one.
 */
#include "win-filter/kshim/format.h"

#include <gtest/gtest.h>

#include "win-filter/kshim/system-time.h"
#include "win-filter/kshim/unicode-string.h"

namespace {

// Gathers the variadic arguments so that a table row can call the formatter inline. Nothing checks
// them against the format, so a row must pass exactly the width a conversion reads, such as a ULL
// constant for %I64x.
std::string Format(const char* format, ...) {
    std::string out;
    va_list arguments;
    va_start(arguments, format);
    kshim::FormatKernelV(out, format, arguments);
    va_end(arguments);
    return out;
}

TEST(FormatTest, KernelConversions) {
    WCHAR wide[] = u"Volume\u00e9";
    UNICODE_STRING counted{6 * 2, 7 * 2, wide};  // not terminated at its length
    char narrow[] = "abcdef";
    ANSI_STRING ansi{3, 7, narrow};
    struct Case {
        std::string actual;
        std::string expected;
    };
    // The rows are formatted while the table is built. Among the edge cases, %02hhX keeps only the
    // low byte of 0x1AB and prints AB, %04hX cuts 0x12345 to 2345, and null pointers print as
    // (null).
    const Case cases[] = {
        {Format("[%08llx] x", 0xABCULL), "[00000abc] x"},
        {Format("%wZ|%Z", &counted, &ansi), "Volume|abc"},
        {Format("%S|%ws|%ls", wide, wide, wide), "Volume\xc3\xa9|Volume\xc3\xa9|Volume\xc3\xa9"},
        {Format("%s|%hs|%5s|%-4s|", "t", "u", "ab", "c"), "t|u|   ab|c   |"},
        {Format("%I64x %I64u %Ix", 0x1122334455667788ULL, 18446744073709551615ULL, size_t{255}),
         "1122334455667788 18446744073709551615 ff"},
        {Format("%02hhX%02hhX %04hX %08lX", 0x1AB, 0x05, 0x12345, 0xDEADBEEF), "AB05 2345 DEADBEEF"},
        {Format("0x%x %d %u %i", 0xC0000022, -5, 7u, 3), "0xc0000022 -5 7 3"},
        {Format("%p", reinterpret_cast<void*>(0xABCDEF)), "0000000000ABCDEF"},
        {Format("%s %wZ %S", static_cast<const char*>(nullptr), static_cast<UNICODE_STRING*>(nullptr),
                static_cast<WCHAR*>(nullptr)),
         "(null) (null) (null)"},
        {Format("100%% %c%C", 'x', u'\u00e9'), "100% x\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(FormatTest, BoundedFormattingReportsTruncation) {
    // Six characters hold "12345" and its zero. "123456" fills the buffer with no zero and still
    // returns 6, while a seventh character turns the result into -1.
    char buffer[6];
    EXPECT_EQ(_snprintf(buffer, sizeof buffer, "%s", "12345"), 5);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(_snprintf(buffer, sizeof buffer, "%s", "123456"), 6);  // fits without its zero
    EXPECT_EQ(_snprintf(buffer, sizeof buffer, "%s", "1234567"), -1);
    WCHAR wide[16];
    // In a wide format %s takes wide text and %S takes narrow text, the reverse of a narrow
    // format. The result counts characters: 8 + 1 + 1 + 1 + 1 = 12, which leaves room for the zero
    // that the next line reads up to.
    EXPECT_EQ(_snwprintf(wide, 16, u"%08x-%s-%S", 0xAu, u"w", "n"), 12);
    EXPECT_EQ(std::u16string(wide), u"0000000a-w-n");
}

TEST(TimeTest, TimeFieldsOfKnownDates) {
    struct Case {
        int64_t ticks;
        int year, month, day, hour, minute, second, millisecond, weekday;
    };
    // Ticks count 100 ns steps from 1601-01-01, and weekdays count from Sunday as 0, so that
    // Monday gives 1 and Thursday 4. Milliseconds are scaled by 10000 to reach ticks.
    const Case cases[] = {
        {0, 1601, 1, 1, 0, 0, 0, 0, 1},
        {kshim::kUnixEpochIn100ns, 1970, 1, 1, 0, 0, 0, 0, 4},
        // 2024-02-29 13:14:15.678 UTC, a Thursday.
        {kshim::kUnixEpochIn100ns + 1709212455678LL * 10000, 2024, 2, 29, 13, 14, 15, 678, 4},
    };
    for (const auto& c : cases) {
        LARGE_INTEGER time{c.ticks};
        TIME_FIELDS fields;
        RtlTimeToTimeFields(&time, &fields);
        EXPECT_EQ(fields.Year, c.year);
        EXPECT_EQ(fields.Month, c.month);
        EXPECT_EQ(fields.Day, c.day);
        EXPECT_EQ(fields.Hour, c.hour);
        EXPECT_EQ(fields.Minute, c.minute);
        EXPECT_EQ(fields.Second, c.second);
        EXPECT_EQ(fields.Milliseconds, c.millisecond);
        EXPECT_EQ(fields.Weekday, c.weekday);
    }
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    // Only a lower bound can be tested for the current time: 1700000000 seconds after the Unix
    // epoch falls in November 2023, so the host clock must be set later than that.
    EXPECT_GT(now.QuadPart, kshim::kUnixEpochIn100ns + 1700000000LL * 10000000);
}

TEST(UnicodeStringTest, IntegersAreReadUpToTheFirstForeignCharacter) {
    struct Case {
        const char16_t* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    };
    // Parsing stops at the first character that is no digit of the base, so "12z4" gives 0x12 and
    // empty text succeeds with 0. "-1" wraps to 0xFFFFFFFF, and base 0 takes the base from the 0x
    // or 0b prefix.
    const Case cases[] = {
        {u"0000000a", 16, STATUS_SUCCESS, 10}, {u"FFFFFFFF", 16, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"12z4", 16, STATUS_SUCCESS, 0x12},   {u"", 16, STATUS_SUCCESS, 0},
        {u"  42", 10, STATUS_SUCCESS, 42},     {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"0x1F", 0, STATUS_SUCCESS, 0x1F},    {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"17", 3, STATUS_INVALID_PARAMETER, 99},
    };
    for (const auto& c : cases) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        // The preset 99 shows whether the call wrote a value: the row with the unsupported base 3
        // expects it unchanged.
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&text, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST(UnicodeStringTest, GuidsParseOnlyInBracedForm) {
    const GUID expected{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    struct Case {
        const char16_t* text;
        bool valid;
    };
    // The rejected rows each break the form in one place: no braces, no closing brace, a G as a
    // digit, a plus for a dash, a trailing space, or no text.
    const Case cases[] = {
        {u"{01234567-89AB-CDEF-0123-456789ABCDEF}", true},
        {u"{01234567-89ab-cdef-0123-456789abcdef}", true},
        {u"01234567-89AB-CDEF-0123-456789ABCDEF", false},
        {u"{01234567-89AB-CDEF-0123-456789ABCDEF", false},
        {u"{01234567-89AB-CDEF-0123-456789ABCDEG}", false},
        {u"{01234567+89AB-CDEF-0123-456789ABCDEF}", false},
        {u"{01234567-89AB-CDEF-0123-456789ABCDEF} ", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        // Cleared for every row, so a match with the expected GUID can only come from this row's
        // parse.
        GUID guid{};
        EXPECT_EQ(NT_SUCCESS(RtlGUIDFromString(&text, &guid)), c.valid);
        EXPECT_EQ(guid == expected, c.valid);
    }
}

TEST(UnicodeStringTest, PrintfAppendAndCompare) {
    WCHAR buffer[9];
    UNICODE_STRING name{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&name, u"%08x", 0xBu), STATUS_SUCCESS);
    UNICODE_STRING expected = RTL_CONSTANT_STRING(u"0000000b");
    EXPECT_TRUE(RtlEqualUnicodeString(&name, &expected, FALSE));
    UNICODE_STRING upper = RTL_CONSTANT_STRING(u"0000000B");
    EXPECT_FALSE(RtlEqualUnicodeString(&name, &upper, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&name, &upper, TRUE));
    // The text needs 8 + 4 = 12 characters but the buffer holds 9, so the output is cut and Length
    // ends at the full 18 bytes.
    EXPECT_EQ(RtlUnicodeStringPrintf(&name, u"%08x%s", 1u, u"more"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(name.Length, sizeof buffer);

    // The buffer has 24 bytes. "\Params" takes 14, and "\Logging" would need 16 more, so the
    // second append must fail and leave the first text as it was.
    WCHAR path_buffer[12];
    UNICODE_STRING path{0, sizeof path_buffer, path_buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"\\Params"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"\\Logging"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::u16string(path.Buffer, path.Length / 2), u"\\Params");
}

}  // namespace
