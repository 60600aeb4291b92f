/*
 * Runs DefaultAllocator over a DefaultBuffers source capped at 100 bytes and checks each outcome
 * in turn: a grant, a refusal for lack of room, a request above the cap, a handler call, and a
 * source that is gone. The steps build on each other, because the first buffer stays alive and
 * keeps its 60 bytes counted.
 */
#include "buffers/allocator.h"

#include <gtest/gtest.h>

#include "buffers/default-buffers.h"
#include "threading/test-log-capture.h"

namespace vyr {
namespace {

TEST(DefaultAllocatorTest, OutcomesOfTheSource) {
    auto limit = std::make_shared<BufferLimit>(0, 100, 100, nullptr, "T", false);
    auto source = std::make_shared<DefaultBuffers>(limit, nullptr);
    DefaultAllocator allocator(source);

    const IBuffer::Allocation ok = allocator.AllocateBuffer(60);
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.view.length, 60u);
    EXPECT_EQ(ok.view.offset, 0u);
    ASSERT_NE(ok.view.buffer, nullptr);

    // 60 bytes are still held by `ok`, so 60 + 50 = 110 passes the mark of 100.
    const IBuffer::Allocation full = allocator.AllocateBuffer(50);
    EXPECT_EQ(full.error, std::errc::not_enough_memory);
    EXPECT_TRUE(full.view.Empty());

    testing::ClearLog();
    const IBuffer::Allocation tooBig = allocator.AllocateBuffer(101);
    EXPECT_EQ(tooBig.error, std::errc::invalid_argument);
    // 22 is the 0x16 that the warning below prints in hex.
    EXPECT_EQ(tooBig.error.value(), 22);
    const auto warned = testing::LogLines(
        kLogWarning, "[DefaultAllocator::Allocate] Allocation of 101 bytes failed: 0x16 ");
    EXPECT_EQ(warned.size(), 1u);

    bool called = false;
    allocator.Allocate(10, IAllocator::Handler([&](IBuffer::Allocation a) {
                           called = true;
                           EXPECT_FALSE(a.error);
                       }));
    EXPECT_TRUE(called) << "completed before returning";

    // The allocator holds the source weakly, so dropping this pointer is enough to make the next
    // request fail.
    source.reset();
    testing::ClearLog();
    called = false;
    allocator.Allocate(10, IAllocator::Handler([&](IBuffer::Allocation a) {
                           called = true;
                           EXPECT_EQ(a.error, std::errc::owner_dead);
                           EXPECT_EQ(a.error.value(), 133);
                       }));
    EXPECT_TRUE(called);
    EXPECT_EQ(testing::LogLines(
                  kLogInfo, "[DefaultAllocator::AllocateBuffer] Underlying buffers are destroyed")
                  .size(),
              1u);
}

}  // namespace
}  // namespace vyr
