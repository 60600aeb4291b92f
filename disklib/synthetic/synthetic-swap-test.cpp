/*
 * Checks the first page of a synthetic Linux swap partition as it is read through Read, for
 * 512-byte and 4096-byte blocks. Whole pages are compared field by field, then partial reads are
 * compared with a whole page. The buffers are filled with 0xEE beforehand, so bytes that Read must
 * not touch can be told from the zeros it writes. The remaining tests fix when the UUID is parsed
 * and which sizes the constructor refuses.
 */
#include "disklib/synthetic/synthetic-swap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/test-devices.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace synthetic_swap_test {
namespace {

using testing::Catch;

constexpr std::uint64_t kGiB = 1ULL << 30;
const std::string kUuid = "c9b6c6e4-3a2b-4e7d-9f33-0b1a2c3d4e5f";
// The same order as in the text form; the first three groups are not byte-swapped.
const std::uint8_t kUuidBytes[16] = {0xc9, 0xb6, 0xc6, 0xe4, 0x3a, 0x2b, 0x4e, 0x7d,
                                     0x9f, 0x33, 0x0b, 0x1a, 0x2c, 0x3d, 0x4e, 0x5f};

TEST(SyntheticSwapTest, HeaderPageInEitherBlockSize) {
    struct Case {
        std::uint64_t size;
        std::uint64_t blockSize;
        std::uint64_t extentBlocks;
        std::uint32_t lastPage;
    };
    // The last page is the number of whole pages less one: 2 GiB holds 524288 pages, so 524287.
    // The page count is capped at 0xFFFFFFFF before the subtraction, so 16 TiB, with 2^32 pages,
    // gives 0xFFFFFFFE, the same as 16 TiB less one page. One page less again falls below the cap
    // and gives 0xFFFFFFFD.
    const Case cases[] = {
        {2 * kGiB, 512, 8, 524287},
        {2 * kGiB, 4096, 1, 524287},
        {4096, 512, 8, 0},
        {4096 * 3 + 512, 512, 8, 2},  // a partial last page does not count
        {16ULL << 40, 4096, 1, 0xFFFFFFFE},
        {(16ULL << 40) + 4096, 4096, 1, 0xFFFFFFFE},
        {(16ULL << 40) - 4096, 4096, 1, 0xFFFFFFFE},
        {(16ULL << 40) - 8192, 4096, 1, 0xFFFFFFFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.blockSize));
        const SyntheticLinuxSwapPartition swap(c.size, c.blockSize, kUuid);
        ASSERT_EQ(swap.Extent(), (Lba{c.blockSize, c.extentBlocks}));
        const std::vector<std::uint8_t> page = testing::ReadAll(swap);
        ASSERT_EQ(page.size(), 4096u);
        EXPECT_TRUE(std::all_of(page.begin(), page.begin() + 1024, [](auto b) { return b == 0; }));
        EXPECT_EQ(platform::LoadLe32(page.data() + 1024), 1u);
        EXPECT_EQ(platform::LoadLe32(page.data() + 1028), c.lastPage);
        EXPECT_EQ(platform::LoadLe32(page.data() + 1032), 0u);
        EXPECT_EQ(std::memcmp(page.data() + 1036, kUuidBytes, 16), 0);
        // The UUID ends at 1036 + 16 = 1052 and the ten signature characters start at 4096 - 10 =
        // 4086; everything between must be zero.
        EXPECT_TRUE(
            std::all_of(page.begin() + 1052, page.begin() + 4086, [](auto b) { return b == 0; }));
        EXPECT_EQ(std::string(page.begin() + 4086, page.end()), "SWAPSPACE2");
    }
}

TEST(SyntheticSwapTest, PartialReads) {
    const SyntheticLinuxSwapPartition swap(2 * kGiB, 512, kUuid);
    const std::vector<std::uint8_t> page = testing::ReadAll(swap);

    std::vector<std::uint8_t> buffer(8 * 512, 0xEE);
    swap.Read({512, 2}, buffer.data(), 4);  // bytes 1024..3071
    EXPECT_TRUE(std::equal(page.begin() + 1024, page.begin() + 3072, buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + 2048, buffer.end(), [](auto b) { return b == 0xEE; }));

    // A read across the end of the page zeroes only the blocks of the page.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // Blocks 6 to 9 are requested but the page ends after block 7, so 1024 bytes are written and
    // the next 1024 keep their filling.
    swap.Read({512, 6}, buffer.data(), 4);
    EXPECT_TRUE(std::equal(page.begin() + 3072, page.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + 1024, buffer.begin() + 2048,
                            [](auto b) { return b == 0xEE; }));

    // Beyond the page: untouched, no error.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    swap.Read({512, 8}, buffer.data(), 8);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xEE; }));
    EXPECT_EQ(Catch([&] {
                  swap.Read({4096, 0}, buffer.data(), 1);
              }).message,
              "LBA block size mismatch: [512] - [4096]");
}

// Block 0 lies within the first 1024 bytes, which are zero whatever the UUID is, so that read
// succeeds. Block 2 starts at byte 1024, where the fields begin, and reports the bad text. The
// constructor accepts it without complaint.
TEST(SyntheticSwapTest, UuidIsParsedOnlyWhenTheHeaderFieldsAreRead) {
    const SyntheticLinuxSwapPartition swap(kGiB, 512, "not-a-uuid");
    std::vector<std::uint8_t> buffer(512, 0xEE);
    swap.Read({512, 0}, buffer.data(), 1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(Catch([&] {
                  swap.Read({512, 2}, buffer.data(), 1);
              }).message,
              "Unable to parse UUID: invalid string format 'not-a-uuid'");
}

TEST(SyntheticSwapTest, RefusesBadSizes) {
    struct Case {
        std::uint64_t size;
        std::uint64_t blockSize;
        std::string error;
    };
    // 5000 is large enough but leaves 392 bytes over after nine blocks of 512. 4104 is exactly
    // four blocks of 1026, so it passes the size check and the block size itself is refused.
    const Case cases[] = {
        {4095, 512, "Invalid swap partition size. Size: 4095. Block size: 512"},
        {5000, 512, "Invalid swap partition size. Size: 5000. Block size: 512"},
        {8192, 0, "Invalid swap partition size. Size: 8192. Block size: 0"},
        {4104, 1026, "Invalid block size: 1026"},
        {8192, 512, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Catch([&] { SyntheticLinuxSwapPartition(c.size, c.blockSize, kUuid); }).message,
                  c.error);
    }
}

}  // namespace
}  // namespace synthetic_swap_test
}  // namespace vyr::disklib
