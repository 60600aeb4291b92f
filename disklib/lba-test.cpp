/*
 * Checks the conversion from bytes to blocks, the errors for bad sizes and the overflow-checked
 * arithmetic. Failing calls run inside Catch, and its message is compared with the exact library
 * text, or with an empty string where no exception is expected. Rewording an error in the library
 * can therefore fail a test here.
 */
#include "disklib/lba.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "disklib/test-devices.h"

namespace vyr::disklib {
namespace {

using testing::Catch;

TEST(LbaTest, FromBytesDividesOrNamesTheMisalignment) {
    struct Case {
        std::uint64_t blockSize;
        std::uint64_t bytes;
        std::uint64_t blocks;
        std::string error;
    };
    // 6000 is a multiple of 3000, so only the power-of-two check can refuse the last row.
    const Case cases[] = {
        {512, 1048576, 2048, ""},
        {4096, 0, 0, ""},
        {4096, 1000, 0, "Size in bytes [1000] is not aligned to block size [4096]"},
        {512, 513, 0, "Size in bytes [513] is not aligned to block size [512]"},
        {0, 4096, 0, "Invalid block size: 0"},
        {3000, 6000, 0, "Invalid block size: 3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + " / " + std::to_string(c.bytes));
        Lba lba;
        const auto thrown = Catch([&] { lba = Lba::FromBytes(c.blockSize, c.bytes); });
        EXPECT_EQ(thrown.message, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(lba, (Lba{c.blockSize, c.blocks}));
        }
    }
}

TEST(LbaTest, CheckBlockSizeNamesBothSizes) {
    EXPECT_EQ(Catch([] { Lba{512, 1}.CheckBlockSize(Lba{512, 9}); }).message, "");
    EXPECT_EQ(Catch([] {
                  Lba{512, 1}.CheckBlockSize(Lba{4096, 1});
              }).message,
              "LBA block size mismatch: [512] - [4096]");
}

TEST(LbaTest, PrintsTheValueAloneAndRefusesOverflowingBytes) {
    std::ostringstream text;
    text << Lba{4096, 77};
    EXPECT_EQ(text.str(), "77");
    EXPECT_EQ((Lba{4096, 3}).Bytes(), 12288u);
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // max / 1024 is 2^54 - 1, and 4096 times that is close to 2^66, which does not fit.
    EXPECT_NE(Catch([&] { (void)Lba{4096, max / 1024}.Bytes(); }).message, "");
    EXPECT_NE(Catch([&] { (void)CheckedAdd(max, 1, "x"); }).message, "");
    // The largest sum that still fits must pass.
    EXPECT_EQ(CheckedAdd(max - 1, 1, "x"), max);
}

}  // namespace
}  // namespace vyr::disklib
