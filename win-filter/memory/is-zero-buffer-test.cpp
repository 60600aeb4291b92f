#include "win-filter/memory/is-zero-buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyr::win_filter {
namespace {

TEST(IsZeroBuffer, EdgeCases) {
    alignas(16) uint8_t buffer[4096 + 64] = {};
    EXPECT_TRUE(IsZeroBuffer(buffer, 0));
    EXPECT_TRUE(IsZeroBuffer(nullptr, 0));
    buffer[31] = 1;
    EXPECT_FALSE(IsZeroBuffer(buffer, 32)) << "31 zero bytes followed by a 1";
    EXPECT_TRUE(IsZeroBuffer(buffer, 31));
    buffer[31] = 0;
    buffer[4095] = 1;
    EXPECT_FALSE(IsZeroBuffer(buffer, 4096)) << "last byte of a page set";
    EXPECT_TRUE(IsZeroBuffer(buffer, 4095));
    buffer[4095] = 0;
    EXPECT_TRUE(IsZeroBuffer(buffer + 3, 100)) << "unaligned zero buffer";
}

TEST(IsZeroBuffer, EveryLengthAndOffsetFindsAOneAnywhere) {
    // Each piece of the walk (unaligned head, 64-byte steps, 32, 16, tail, short test) must see
    // every byte.
    alignas(16) uint8_t buffer[256] = {};
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 1; length + offset <= 200; ++length) {
            ASSERT_TRUE(IsZeroBuffer(buffer + offset, length));
            for (size_t at : {size_t{0}, length / 2, length - 1}) {
                buffer[offset + at] = 0x80;
                ASSERT_FALSE(IsZeroBuffer(buffer + offset, length))
                    << "offset " << offset << " length " << length << " at " << at;
                buffer[offset + at] = 0;
            }
            // A non-zero byte just outside the range is not looked at.
            buffer[offset + length] = 1;
            ASSERT_TRUE(IsZeroBuffer(buffer + offset, length));
            buffer[offset + length] = 0;
        }
    }
}

}  // namespace
}  // namespace vyr::win_filter
