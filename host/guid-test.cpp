/*
 * Checks that GUID text and the stored bytes convert both ways, that malformed text is refused and
 * that random GUIDs carry their version.
 */
#include "host/guid.h"

#include <gtest/gtest.h>

namespace vyr::host {
namespace {

TEST(Guid, ParsesAndFormatsInWindowsByteOrder) {
    const auto guid = Guid::Parse("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
    ASSERT_TRUE(guid.has_value());
    // Data1..Data3 are stored little-endian.
    const std::array<uint8_t, 16> expected = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    EXPECT_EQ(guid->bytes, expected);
    EXPECT_EQ(guid->ToString(), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(Guid::Parse("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"), guid);
}

// In order: empty, one digit short, a brace left open, a hyphen moved to the end at the right
// length, a digit that is not hexadecimal, and a wrong separator.
TEST(Guid, RefusesMalformedText) {
    for (const char* text :
         {"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C", "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
          "EBD0A0A2B9E5-4433-87C0-68B6B72699C7-", "EBD0A0A2-B9E5-4433-87C0-68B6B72699CG",
          "EBD0A0A2-B9E5-4433-87C0+68B6B72699C7"}) {
        EXPECT_FALSE(Guid::Parse(text).has_value()) << text;
    }
}

TEST(Guid, RandomIsVersion4AndDistinct) {
    const Guid a = Guid::Random();
    const Guid b = Guid::Random();
    EXPECT_NE(a, b);
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters.
    EXPECT_EQ(a.ToString()[14], '4');
    EXPECT_EQ(Guid::Parse(a.ToString()), a);
}

}  // namespace
}  // namespace vyr::host
