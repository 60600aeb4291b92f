/*
 * Checks the conversion of sizes to shifts, the values the accessors give back, and the sharing of
 * one record between handles on one thread and on several.
 */
#include "guest/volume/volume-info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"

namespace vyr::guest {
namespace {

TEST(DiskInfo, ShiftFromBytesTakesPowersOfTwoOnly) {
    struct Case {
        std::uint64_t bytes;
        int shift;  // -1: throws
    };
    // The borders are 1, which is 2^0, and 2^63, the largest power 64 bits can hold. 0 has no bit
    // set and all ones has 64, so both are refused, as is 513, one past a power.
    const Case cases[] = {
        {1, 0}, {512, 9}, {4096, 12}, {16384, 14}, {std::uint64_t{1} << 63, 63},
        {0, -1}, {1000, -1}, {513, -1}, {~std::uint64_t{0}, -1},
    };
    for (const Case& c : cases) {
        if (c.shift >= 0) {
            EXPECT_EQ(DiskInfo::ShiftFromBytes(c.bytes, "block size"), c.shift) << c.bytes;
        } else {
            EXPECT_THROW(DiskInfo::ShiftFromBytes(c.bytes, "block size"), RuntimeException)
                << c.bytes;
        }
    }
    // EXPECT_THROW does not look at the text, so the full message is checked by catching it here.
    try {
        DiskInfo::ShiftFromBytes(1000, "sector size");
        FAIL() << "no throw";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Invalid sector size value: 1000 value must be a power of two.");
    }
}

TEST(VolumeInfo, FieldsAndBlockSizeFromTheShift) {
    // The block size is not stored: shift 14 has to come back as 16384.
    const VolumeInfo info(u"\\\\?\\Volume{1}", "vol-1", 1048576, 1u << 30, 14);
    EXPECT_EQ(info.GetPath(), u"\\\\?\\Volume{1}");
    EXPECT_EQ(info.GetName(), "vol-1");
    EXPECT_EQ(info.GetOffset(), 1048576u);
    EXPECT_EQ(info.GetCapacity(), 1u << 30);
    EXPECT_EQ(info.GetBlockSize(), 16384u);
    // A generated entry has an empty path; its 17408 bytes are 34 blocks of 512.
    const VolumeInfo synthetic(u"", "PRIMARY_GPT", 0, 17408, 9);
    EXPECT_TRUE(synthetic.GetPath().empty());
    EXPECT_EQ(synthetic.GetBlockSize(), 512u);

    const DiskInfo disk("disk-1", 1u << 30, 9, 14);
    EXPECT_EQ(disk.GetName(), "disk-1");
    EXPECT_EQ(disk.GetSectorSize(), 512u);
    EXPECT_EQ(disk.GetBlockSize(), 16384u);
}

TEST(VolumeInfo, CopiesShareOneRecordUntilTheLastGoes) {
    VolumeInfo first(u"d", "v", 0, 4096, 12);
    EXPECT_EQ(first.UseCount(), 1u);
    {
        const VolumeInfo copy = first;
        EXPECT_EQ(copy, first);
        // Equal addresses show that the copy reads the same record and not an equal one.
        EXPECT_EQ(&copy.GetName(), &first.GetName());
        EXPECT_EQ(first.UseCount(), 2u);
        VolumeInfo assigned;
        EXPECT_FALSE(assigned);
        assigned = copy;
        // The three handles are first, copy and assigned; the latter two go at the end of the
        // scope, which brings the count back to 1.
        EXPECT_EQ(first.UseCount(), 3u);
    }
    EXPECT_EQ(first.UseCount(), 1u);
    VolumeInfo moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    // A move hands over the reference, so the count stays at 1.
    EXPECT_EQ(moved.UseCount(), 1u);
    EXPECT_EQ(moved.GetName(), "v");
    // The record itself goes with the last handle; ASan reports a leak or a double delete here.
    moved = VolumeInfo();
    EXPECT_EQ(moved.UseCount(), 0u);
}

// Handles copied and dropped on several threads at once (run it under ThreadSanitizer too): the
// count ends where it started and the record stays readable throughout.
TEST(VolumeInfo, HandlesMayBeCopiedAcrossThreads) {
    const VolumeInfo info(u"d", "shared", 0, 4096, 12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads use `info` by reference, which holds because they are joined before it goes.
        threads.emplace_back([&info] {
            for (int i = 0; i < 10000; ++i) {
                // Each round adds one reference by the copy, passes it on by the move and drops it
                // at the end of the round.
                VolumeInfo copy = info;
                const VolumeInfo moved = std::move(copy);
                EXPECT_EQ(moved.GetBlockSize(), 4096u);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 40000 references were added and dropped; a single lost update would leave another count.
    EXPECT_EQ(info.UseCount(), 1u);
}

}  // namespace
}  // namespace vyr::guest
