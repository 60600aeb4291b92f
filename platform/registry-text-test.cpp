/*
 * Pins down the conversions between registry data and command-line text in both directions. Tables
 * of cases feed words to ParseRegistryData and compare the exact bytes, then pass the result to
 * FormatRegistryData, whose text need not equal the words typed. A separate table holds words that
 * must be refused, and the last test formats data built by hand that the parser would not produce.
 */
#include "platform/registry-text.h"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

TEST(RegistryText, TypeNames) {
    EXPECT_EQ(RegistryTypeName(REG_EXPAND_SZ), "REG_EXPAND_SZ");
    EXPECT_EQ(RegistryTypeName(REG_QWORD), "REG_QWORD");
    // 42 has no row in the name table, so the number itself is shown.
    EXPECT_EQ(RegistryTypeName(42), "type 42");
    EXPECT_EQ(ParseRegistryTypeName("reg_dword"), REG_DWORD);
    EXPECT_EQ(ParseRegistryTypeName("REG_MULTI_SZ"), REG_MULTI_SZ);
    EXPECT_FALSE(ParseRegistryTypeName("REG_LINK").has_value());
}

TEST(RegistryText, ParsesAndFormatsEachType) {
    // Strings are expected as UTF-16LE: the two UTF-8 bytes c3 a9 become the one unit 0x00e9,
    // stored as e9 00.
    const struct {
        uint32_t type;
        std::vector<std::string> words;
        std::vector<uint8_t> data;
        const char* shown;
    } cases[] = {
        {REG_SZ, {"ab"}, {'a', 0, 'b', 0, 0, 0}, "ab"},
        {REG_SZ, {""}, {0, 0}, ""},
        {REG_EXPAND_SZ, {"%X%\xc3\xa9"}, {'%', 0, 'X', 0, '%', 0, 0xe9, 0, 0, 0}, "%X%\xc3\xa9"},
        {REG_MULTI_SZ, {"a", "b"}, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "\"a\" \"b\""},
        {REG_DWORD, {"0x10"}, {0x10, 0, 0, 0}, "16 (0x10)"},
        {REG_DWORD, {"4294967295"}, {0xff, 0xff, 0xff, 0xff}, "4294967295 (0xffffffff)"},
        {REG_QWORD, {"1"}, {1, 0, 0, 0, 0, 0, 0, 0}, "1 (0x1)"},
        {REG_BINARY, {"00ff", "1A"}, {0x00, 0xff, 0x1a}, "00 ff 1a"},
        {REG_BINARY, {}, {}, ""},
    };
    for (const auto& c : cases) {
        const auto value = ParseRegistryData(c.type, c.words);
        ASSERT_TRUE(value.has_value()) << c.shown;
        EXPECT_EQ(value->data, c.data) << c.shown;
        EXPECT_EQ(FormatRegistryData(*value), c.shown);
    }
}

TEST(RegistryText, RefusesWordsThatDoNotFit) {
    // 4294967296 and 18446744073709551616 are each one above the largest value of their width.
    const struct {
        uint32_t type;
        std::vector<std::string> words;
    } cases[] = {
        {REG_DWORD, {"4294967296"}}, {REG_DWORD, {"-1"}},     {REG_DWORD, {"12x"}},
        {REG_DWORD, {}},             {REG_DWORD, {"1", "2"}}, {REG_QWORD, {"18446744073709551616"}},
        {REG_QWORD, {"0x"}},         {REG_BINARY, {"abc"}},   {REG_BINARY, {"zz"}},
        {REG_SZ, {"a", "b"}},        {REG_SZ, {"\xff"}},      {REG_MULTI_SZ, {"a", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseRegistryData(c.type, c.words).has_value()) << c.type;
    }
}

TEST(RegistryText, MalformedNumbersAreShownAsBytes) {
    EXPECT_EQ(FormatRegistryData({REG_DWORD, {1, 2}}), "01 02");
    EXPECT_EQ(FormatRegistryData({REG_QWORD, {1, 2, 3, 4}}), "01 02 03 04");
    // The odd third byte makes no whole UTF-16 unit and does not appear.
    EXPECT_EQ(FormatRegistryData({REG_SZ, {'a', 0, 'b'}}), "a");
}

}  // namespace
}  // namespace vyr::platform
