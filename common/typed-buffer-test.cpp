/*
 * Checks the TypedBuffer's size limit, zero filling and resizing with a record of 92 bytes.
 */
#include "common/typed-buffer.h"

#include <gtest/gtest.h>

#include "common/exception.h"

namespace vyr {
namespace {

struct Record92 {
    std::uint32_t count;
    std::uint8_t tail[88];
};
static_assert(sizeof(Record92) == 92);

TEST(TypedBufferTest, TooSmallSizesAreRefused) {
    for (const std::size_t size : {0u, 1u, 91u}) {
        try {
            TypedBuffer<Record92> buffer(size);
            FAIL() << "size " << size << " accepted";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "Size of buffer is less than required");
        }
    }
    TypedBuffer<Record92> buffer(92);
    // 91 is one byte short of the record. The size check runs before the vector is touched, so the
    // buffer keeps its 92 bytes.
    EXPECT_THROW(buffer.Resize(91), RuntimeException);
    EXPECT_EQ(buffer.size(), 92u);
}

TEST(TypedBufferTest, ZeroFilledAndResizeKeepsBytes) {
    TypedBuffer<Record92> buffer(100);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer.data()[i], 0) << i;
    }
    buffer->count = 0x01020304;
    // Index 99 is the last old byte and lies past the 92-byte record, so it shows that the tail is
    // kept too; 150 lies in the new part.
    buffer.data()[99] = 0xAB;
    buffer.Resize(200);
    EXPECT_EQ(buffer->count, 0x01020304u);
    EXPECT_EQ(buffer.data()[99], 0xAB);
    EXPECT_EQ(buffer.data()[150], 0);
    buffer.Resize(92);
    EXPECT_EQ(buffer.size(), 92u);
    EXPECT_EQ(buffer->count, 0x01020304u);
}

}  // namespace
}  // namespace vyr
