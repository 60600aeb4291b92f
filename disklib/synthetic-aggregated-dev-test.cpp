/*
 * Exercises the aggregated device by placing small pattern devices on a disk and reading ranges
 * back. Each block of a pattern device carries its own byte value, so a result shows both which
 * device served a block and which of that device's blocks it was. Buffers are filled beforehand
 * with a byte the patterns here do not use, which makes gaps visible as untouched bytes. Error
 * cases compare the message text and then check that a refused addition left the layout as it was.
 */
#include "disklib/synthetic-aggregated-dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "disklib/test-devices.h"

namespace vyr::disklib {
namespace {

using testing::Catch;
using testing::PatternDev;

constexpr std::uint64_t kBlock = 512;

// Block n of the device reads as tag + n, so tags in one test are spaced far enough apart that the
// expected values do not collide.
std::shared_ptr<PatternDev> Dev(std::uint8_t tag, std::uint64_t blocks,
                                std::uint64_t blockSize = kBlock) {
    return std::make_shared<PatternDev>(tag, Lba{blockSize, blocks});
}

// One byte per block of a read: the pattern byte at the start of each block.
std::vector<int> ReadBlocks(const ISyntheticLbaDevice& device, std::uint64_t first,
                            std::uint64_t count, std::uint8_t fill = 0xEE) {
    // The fill value survives wherever Read writes nothing, which is how a gap shows up in the
    // result.
    std::vector<std::uint8_t> bytes(count * kBlock, fill);
    device.Read({kBlock, first}, bytes.data(), count);
    std::vector<int> blocks;
    for (std::uint64_t b = 0; b < count; ++b) {
        // Only the first byte of a block is returned, so the rest must equal it; otherwise a copy
        // shifted by a few bytes could go unnoticed.
        for (std::uint64_t j = 1; j < kBlock; ++j) {
            EXPECT_EQ(bytes[b * kBlock + j], bytes[b * kBlock]) << "block " << b << " is mixed";
        }
        blocks.push_back(bytes[b * kBlock]);
    }
    return blocks;
}

TEST(SyntheticAggregatedDevTest, AppendedDevicesLieSideBySide) {
    // The three devices take blocks 0, 1 and 2 to 33, which leaves the extent larger than their
    // sum of 34.
    SyntheticAggregatedDev disk({kBlock, 40});
    disk.AddDevice(Dev(0x10, 1));
    disk.AddDevice(Dev(0x20, 1));
    disk.AddDevice(Dev(0x30, 32));
    EXPECT_EQ(disk.Extent(), (Lba{kBlock, 40}));

    EXPECT_EQ(ReadBlocks(disk, 0, 4), (std::vector<int>{0x10, 0x20, 0x30, 0x31}));
    // Blocks 3 and 4 are blocks 1 and 2 of the third device.
    EXPECT_EQ(ReadBlocks(disk, 3, 2), (std::vector<int>{0x31, 0x32}));
    // Blocks 34..39 are covered by nothing: the caller's bytes stay as they were.
    EXPECT_EQ(ReadBlocks(disk, 33, 7),
              (std::vector<int>{0x4F, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(SyntheticAggregatedDevTest, ReadsTouchOnlyTheDevicesTheyCover) {
    // Devices cover blocks 4 to 7 and 10 to 11, leaving gaps before, between and after them.
    SyntheticAggregatedDev disk({kBlock, 20});
    disk.AddDevice({kBlock, 4}, Dev(0x40, 4));
    disk.AddDevice({kBlock, 10}, Dev(0x80, 2));
    struct Case {
        std::uint64_t first;
        std::uint64_t count;
        std::vector<int> blocks;
    };
    // In the third row, blocks 6 and 7 are blocks 2 and 3 of the first device, 8 and 9 are a gap,
    // and 10 is block 0 of the second device.
    const Case cases[] = {
        {0, 4, {0xEE, 0xEE, 0xEE, 0xEE}},        // ends exactly where the first device begins
        {2, 4, {0xEE, 0xEE, 0x40, 0x41}},        // enters a device
        {6, 5, {0x42, 0x43, 0xEE, 0xEE, 0x80}},  // leaves one, crosses a gap, enters another
        {5, 1, {0x41}},                          // inside one device
        {11, 9, {0x81, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ReadBlocks(disk, c.first, c.count), c.blocks);
    }
}

TEST(SyntheticAggregatedDevTest, ReadBeyondTheExtentFailsButAnEmptyReadDoesNot) {
    SyntheticAggregatedDev disk({kBlock, 8});
    disk.AddDevice(Dev(1, 8));
    std::vector<std::uint8_t> buffer(2 * kBlock);
    EXPECT_EQ(Catch([&] {
                  disk.Read({kBlock, 7}, buffer.data(), 2);
              }).message,
              "Unable to access sectors beyond disk boundary. Offset: 7. Number of blocks: 2");
    // A count of zero returns before any check, so even a start far beyond the end is accepted.
    EXPECT_EQ(Catch([&] { disk.Read({kBlock, 1000}, buffer.data(), 0); }).message, "");
    // The start plus 2 wraps round to 1, which would look like a valid end if the sum were not
    // checked for overflow.
    EXPECT_NE(Catch([&] { disk.Read({kBlock, ~0ULL}, buffer.data(), 2); }).message, "");
    EXPECT_EQ(Catch([&] {
                  disk.Read({4096, 0}, buffer.data(), 1);
              }).message,
              "LBA block size mismatch: [512] - [4096]");
}

// Each row adds one device to a fresh disk, so rows do not influence each other. The accepted rows
// touch their neighbours exactly: [2, 4) plus its length ends at block 6, where the second device
// begins, and the row at 8 ends at the disk's last block. The row at 5 is caught by the device
// that starts after it, the row at 7 by the one that starts before it.
TEST(SyntheticAggregatedDevTest, RefusesOverlapsAndDevicesBeyondTheEnd) {
    struct Case {
        std::uint64_t start;
        std::uint64_t blocks;
        std::string error;
    };
    // Existing: blocks [0, 2) and [6, 8) of a 10-block disk.
    const Case cases[] = {
        {1, 1,
         "Invalid partition table: overlapping partitions detected.. Offset: 1. Partition size: 1"},
        {5, 2,
         "Invalid partition table: overlapping partitions detected.. Offset: 5. Partition size: 2"},
        {7, 3,
         "Invalid partition table: overlapping partitions detected.. Offset: 7. Partition size: 3"},
        {0, 10,
         "Invalid partition table: overlapping partitions detected.. Offset: 0. Partition size: "
         "10"},
        {2, 4, ""},
        {8, 2, ""},
        {9, 2,
         "Invalid partition table: partition beyond disk boundary. Offset: 9. Partition size: 2. "
         "Disk size: 10"},
        {~0ULL, 2, "Partition end overflows: 18446744073709551615 + 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SyntheticAggregatedDev disk({kBlock, 10});
        disk.AddDevice({kBlock, 0}, Dev(0x10, 2));
        disk.AddDevice({kBlock, 6}, Dev(0x20, 2));
        EXPECT_EQ(Catch([&] {
                      disk.AddDevice({kBlock, c.start}, Dev(0x30, c.blocks));
                  }).message,
                  c.error);
        // A refused device changes nothing.
        const std::vector<int> before{0x10, 0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0x20, 0x21, 0xEE, 0xEE};
        if (!c.error.empty()) {
            EXPECT_EQ(ReadBlocks(disk, 0, 10), before);
        }
    }
    SyntheticAggregatedDev disk({kBlock, 10});
    // Here the start matches the disk and the device differs; in the next check the start itself
    // differs from the disk. Both paths give the same message.
    EXPECT_EQ(Catch([&] {
                  disk.AddDevice({kBlock, 0}, Dev(1, 1, 4096));
              }).message,
              "LBA block size mismatch: [512] - [4096]");
    EXPECT_EQ(Catch([&] {
                  disk.AddDevice({4096, 0}, Dev(1, 1, 4096));
              }).message,
              "LBA block size mismatch: [512] - [4096]");
}

// Empty devices are kept in the map under their start address, so they can share a key with a data
// device or sit inside its range. The data device covers blocks 2 to 4 throughout, and the
// addition at block 4 is refused only if the search steps back over the empty entry at 3.
TEST(SyntheticAggregatedDevTest, EmptyDevicesAreReplacedAndNeverDisplaceData) {
    SyntheticAggregatedDev disk({kBlock, 10});
    disk.AddDevice({kBlock, 2}, Dev(0x10, 0));
    disk.AddDevice({kBlock, 2}, Dev(0x20, 3));  // replaces the empty device
    disk.AddDevice({kBlock, 2}, Dev(0x30, 0));  // must not replace the one holding data
    disk.AddDevice({kBlock, 3}, Dev(0x40, 0));  // empty, inside the data device
    EXPECT_EQ(ReadBlocks(disk, 0, 6), (std::vector<int>{0xEE, 0xEE, 0x20, 0x21, 0x22, 0xEE}));
    // The device before an empty one still guards its range.
    EXPECT_NE(Catch([&] { disk.AddDevice({kBlock, 4}, Dev(0x50, 1)); }).message, "");
}

}  // namespace
}  // namespace vyr::disklib
