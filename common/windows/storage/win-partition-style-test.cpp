/*
 * Runs texts through FromString and, for the accepted ones, the value back through ToString. Near
 * misses in case, spacing and length must be refused with the text repeated in the message.
 */
#include "common/windows/storage/win-partition-style.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exception.h"

namespace vyr {
namespace {

TEST(WinPartitionStyle, TextsInTheSystemNumbering) {
    struct Case {
        const char* text;
        std::int32_t value;  // -1: refused
    };
    const Case cases[] = {
        {"MBR", 0},   {"GPT", 1},   {"RAW", 2}, {"mbr", -1},
        {"GPT ", -1}, {" GPT", -1}, {"", -1},   {"GPTX", -1},
    };
    for (const Case& c : cases) {
        if (c.value < 0) {
            try {
                WinPartitionStyle::FromString(c.text);
                // Reached only when FromString accepted the text, as a throw skips it.
                ADD_FAILURE() << "accepted \"" << c.text << '"';
            } catch (const RuntimeException& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Unknown partition style: ") + c.text);
            }
        } else {
            EXPECT_EQ(WinPartitionStyle::FromString(c.text).value, c.value) << c.text;
            EXPECT_STREQ(WinPartitionStyle::ToString(WinPartitionStyle{c.value}), c.text);
        }
    }
    // 3 and -1 lie just outside the known values on either side and fall back to RAW.
    EXPECT_STREQ(WinPartitionStyle::ToString(WinPartitionStyle{3}), "RAW");
    EXPECT_STREQ(WinPartitionStyle::ToString(WinPartitionStyle{-1}), "RAW");
}

}  // namespace
}  // namespace vyr
