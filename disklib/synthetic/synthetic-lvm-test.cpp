/*
 * Checks the generated LVM2 array byte by byte at fixed offsets, so the expected numbers stand
 * here independently of the constants in the implementation. Small helpers build a volume group
 * with a frozen clock and cut the metadata text back out of the array. The tests then cover the
 * text, the binary headers with their checksums, block-wise reading, the size limit of the text,
 * refused input and the use of the clock. Expected failures are compared by their full message, so
 * rewording an exception breaks a test.
 */
#include "disklib/synthetic/synthetic-lvm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/test-devices.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace synthetic_lvm_test {
namespace {

using testing::Catch;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// Both ids have the 6-4-4-4-4-4-6 form: 32 characters plus six dashes. For the PV id that count
// matters, because the builder refuses any other number of characters once the dashes are removed.
const std::string kVgId = "Wc1yYk-0sQd-9wLa-8x0F-3MVp-cD3e-RM9xZK";
const std::string kPvId = "Hp2Y3d-kJQy-5eLS-4gyq-Tnd5-qMrS-1g8fWn";

// The value is captured by copy, so the returned clock stays valid after this function has ended
// and gives the same second on every call.
LvmClock FixedClock(std::int64_t seconds) {
    return [seconds] { return seconds; };
}

// Supplies valid defaults, so a test names just the argument it is about. The constructor checks
// run in here, which is why some tests expect the call itself to throw.
SyntheticLvmConfigBuilder Builder(std::uint64_t pvSize, const std::string& device = "/dev/sda2",
                                  std::uint64_t blockSize = 512) {
    return SyntheticLvmConfigBuilder(kVgId, "vg0", kPvId, device, pvSize, blockSize,
                                     FixedClock(1700000000));
}

// Extracts the metadata text by following the area header, as a reader of the disk would, and
// checks the terminator on the way.
std::string Text(const SyntheticLvmConfig& config) {
    const auto& bytes = config.Content();
    // The area header starts at 4096 and holds the text size 48 bytes in, at 4144; the text starts
    // one sector after the header, at 4608. The stored size counts the final zero byte, hence the
    // size - 1 below.
    const std::uint64_t size = platform::LoadLe64(bytes.data() + 4144);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(bytes[4608 + size - 1], 0) << "the text ends with its zero byte";
    return std::string(reinterpret_cast<const char*>(bytes.data()) + 4608, size - 1);
}

// Pins the whole text, since order, blank lines and spacing are all part of the output. Index 3
// has to show up both as the section name pv3 and in the stripes of both volumes.
TEST(SyntheticLvmTest, MetadataTextOfOneVolumeGroup) {
    // 10 GiB are 20971520 sectors; less the 2048 before the first extent, divided by 8192, that
    // gives 2559.75, so pe_count is 2559.
    SyntheticLvmConfigBuilder builder = Builder(10 * kGiB);
    // 6 MiB is not a multiple of the 4 MiB extent and rounds down to one extent. The next volume
    // therefore starts at extent 1 and takes two extents for its 8 MiB.
    builder.AddLogicalVolume("aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg", "root", 6 * kMiB);
    builder.AddLogicalVolume("hhhhhh-iiii-jjjj-kkkk-llll-mmmm-nnnnnn", "home", 8 * kMiB);
    const auto config = builder.BuildLvmConfig(3);
    EXPECT_EQ(Text(*config),
              "vg0 {\n"
              "id = \"Wc1yYk-0sQd-9wLa-8x0F-3MVp-cD3e-RM9xZK\"\n"
              "seqno = 1\n"
              "format = \"lvm2\"\n"
              "status = [\"RESIZEABLE\", \"READ\", \"WRITE\"]\n"
              "flags = []\n"
              "extent_size = 8192\n"
              "max_lv = 0\n"
              "max_pv = 0\n"
              "metadata_copies = 0\n"
              "\n"
              "physical_volumes {\n"
              "pv3 {\n"
              "id = \"Hp2Y3d-kJQy-5eLS-4gyq-Tnd5-qMrS-1g8fWn\"\n"
              "device = \"/dev/sda2\"\n"
              "status = [\"ALLOCATABLE\"]\n"
              "flags = []\n"
              "dev_size = 20971520\n"
              "pe_start = 2048\n"
              "pe_count = 2559\n"
              "}\n"
              "\n"
              "}\n"
              "\n"
              "logical_volumes {\n"
              "root {\n"
              "id = \"aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg\"\n"
              "status = [\"READ\", \"WRITE\", \"VISIBLE\"]\n"
              "flags = []\n"
              "creation_host = \"kelvo_vyr\"\n"
              "creation_time = 1700000000\n"
              "segment_count = 1\n"
              "\n"
              "segment1 {\n"
              "start_extent = 0\n"
              "extent_count = 1\n"
              "type = \"striped\"\n"
              "stripe_count = 1\n"
              "stripes = [\n"
              "\"pv3\", 0\n"
              "]\n"
              "}\n"
              "}\n"
              "\n"
              "home {\n"
              "id = \"hhhhhh-iiii-jjjj-kkkk-llll-mmmm-nnnnnn\"\n"
              "status = [\"READ\", \"WRITE\", \"VISIBLE\"]\n"
              "flags = []\n"
              "creation_host = \"kelvo_vyr\"\n"
              "creation_time = 1700000000\n"
              "segment_count = 1\n"
              "\n"
              "segment1 {\n"
              "start_extent = 0\n"
              "extent_count = 2\n"
              "type = \"striped\"\n"
              "stripe_count = 1\n"
              "stripes = [\n"
              "\"pv3\", 1\n"
              "]\n"
              "}\n"
              "}\n"
              "\n"
              "}\n"
              "}\n"
              "\n"
              "contents = \"Text Format Volume Group\"\n"
              "version = 1\n"
              "description = \"Write from Kelvo VYR guest service\"\n"
              "creation_host = \"kelvo_vyr\"\n"
              "creation_time = 1700000000\n");
}

// Walks through the array from start to end, including the gaps, so a field written at a wrong
// offset fails either its own check or one of the checks for zeros.
TEST(SyntheticLvmTest, LabelAndAreaHeadersWithTheirChecksums) {
    const auto config = Builder(10 * kGiB).BuildLvmConfig(0);
    const auto& b = config->Content();
    ASSERT_EQ(b.size(), 32768u);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 512, [](auto x) { return x == 0; }));
    EXPECT_EQ(std::string(b.begin() + 512, b.begin() + 520), "LABELONE");
    EXPECT_EQ(platform::LoadLe64(b.data() + 520), 1u);
    // The label checksum covers what follows its own field up to the end of the label sector: 1024
    // - 532 = 492 bytes.
    EXPECT_EQ(platform::LoadLe32(b.data() + 528), LvmCrc(b.data() + 532, 492));
    // Distance from the start of the label to the PV header: 544 - 512.
    EXPECT_EQ(platform::LoadLe32(b.data() + 532), 32u);
    EXPECT_EQ(std::string(b.begin() + 536, b.begin() + 544), "LVM2 001");
    // The PV id without its six dashes, in order.
    EXPECT_EQ(std::string(b.begin() + 544, b.begin() + 576), "Hp2Y3dkJQy5eLS4gyqTnd5qMrS1g8fWn");
    // The size in the PV header is the PV size plus 1 MiB: 10737418240 + 1048576.
    EXPECT_EQ(platform::LoadLe64(b.data() + 576), 10738466816u);
    // Two lists of offset and size pairs, each closed by a pair of zeros: first the data area at 1
    // MiB with size 0, then the metadata area at 4096 with 0xFF000 bytes.
    const std::uint64_t lists[] = {1048576, 0, 0, 0, 4096, 0xFF000, 0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(platform::LoadLe64(b.data() + 584 + 8 * i), lists[i]) << i;
    }
    EXPECT_EQ(platform::LoadLe32(b.data() + 648), 2u);
    EXPECT_EQ(platform::LoadLe32(b.data() + 652), 1u);
    EXPECT_TRUE(std::all_of(b.begin() + 656, b.begin() + 4096, [](auto x) { return x == 0; }));

    // The header checksum sits in the first four bytes and covers the other 508 bytes of its
    // sector.
    EXPECT_EQ(platform::LoadLe32(b.data() + 4096), LvmCrc(b.data() + 4100, 508));
    EXPECT_EQ(std::string(b.begin() + 4100, b.begin() + 4116), " LVM2 x[5A%r0N*>");
    EXPECT_EQ(platform::LoadLe32(b.data() + 4116), 1u);
    EXPECT_EQ(platform::LoadLe64(b.data() + 4120), 4096u);
    EXPECT_EQ(platform::LoadLe64(b.data() + 4128), 0xFF000u);
    EXPECT_EQ(platform::LoadLe64(b.data() + 4136), 512u);
    const std::uint64_t textSize = platform::LoadLe64(b.data() + 4144);
    // The text has its own checksum in the header, taken over the text including its zero byte.
    EXPECT_EQ(platform::LoadLe32(b.data() + 4152), LvmCrc(b.data() + 4608, textSize));
    EXPECT_TRUE(std::all_of(b.begin() + 4156, b.begin() + 4608, [](auto x) { return x == 0; }));
    EXPECT_TRUE(std::all_of(b.begin() + 4608 + textSize, b.end(), [](auto x) { return x == 0; }));
}

// Compares the zlib-based implementation with a second, bitwise calculation, so an error in the
// start value or in the inversions can't hide in both.
TEST(SyntheticLvmTest, ChecksumIsLvmsCrc) {
    // LVM's checksum of nothing is its initial value; of one zero byte, one table step from it.
    EXPECT_EQ(LvmCrc(nullptr, 0), 0xF597A6CFu);
    // The literal also has a terminating zero as its tenth byte; the length 9 leaves it out.
    const std::uint8_t data[] = "123456789";
    // Reflected CRC-32 register from 0xF597A6CF without final inversion, computed bit by bit.
    std::uint32_t crc = 0xF597A6CF;
    for (std::size_t i = 0; i < 9; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives a mask of all ones when the lowest bit is set and zero
            // otherwise, so the polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    EXPECT_EQ(LvmCrc(data, 9), crc);
}

TEST(SyntheticLvmTest, ReadsInAnyBlockSizeWithZerosAfterTheArray) {
    for (std::uint64_t blockSize : {512ULL, 4096ULL}) {
        SCOPED_TRACE(blockSize);
        const auto config = Builder(kGiB, "/dev/sda2", blockSize).BuildLvmConfig(0);
        // The extent stays 1 MiB and is just counted in other units: 2048 blocks of 512 bytes or
        // 256 blocks of 4096.
        EXPECT_EQ(config->Extent(), (Lba{blockSize, kMiB / blockSize}));
        const std::vector<std::uint8_t> all = testing::ReadAll(*config);
        EXPECT_TRUE(std::equal(config->Content().begin(), config->Content().end(), all.begin()));
        EXPECT_TRUE(std::all_of(all.begin() + 32768, all.end(), [](auto x) { return x == 0; }));
    }
    const auto config = Builder(kGiB).BuildLvmConfig(0);
    // Filled with 0xEE so that the zeros found afterwards must have been written by Read. Block 64
    // is byte 32768, the first one behind the array.
    std::vector<std::uint8_t> buffer(64 * 512, 0xEE);
    config->Read({512, 64}, buffer.data(), 64);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto x) { return x == 0; }));
    // A read across the end of the array: array bytes, then zeros.
    config->Read({512, 63}, buffer.data(), 2);
    EXPECT_TRUE(std::equal(config->Content().end() - 512, config->Content().end(), buffer.begin()));
    EXPECT_TRUE(
        std::all_of(buffer.begin() + 512, buffer.begin() + 1024, [](auto x) { return x == 0; }));

    // The device has blocks 0 to 2047, so two blocks from 2047 would end at 2049. The refusal
    // covers the whole request, even though its first block exists.
    EXPECT_EQ(
        Catch([&] {
            config->Read({512, 2047}, buffer.data(), 2);
        }).message,
        "Unable to access data beyond device boundary. Offset: 2047. Blocks: 2. Device size: 2048");
    EXPECT_EQ(Catch([&] {
                  config->Read({4096, 0}, buffer.data(), 1);
              }).message,
              "LBA block size mismatch: [512] - [4096]");
    // Both errors arise in the constructor, where the fixed size of 1 MiB is converted into
    // blocks. 2 MiB is refused because 1 MiB is not a multiple of it.
    EXPECT_EQ(Catch([] { (void)Builder(kGiB, "/dev/sda2", 3 * kMiB); }).message,
              "Invalid block size: 3145728");
    EXPECT_EQ(Catch([] { (void)Builder(kGiB, "/dev/sda2", 2 * kMiB); }).message,
              "Size in bytes [1048576] is not aligned to block size [2097152]");
}

// From 4608 to the end of the 32768-byte array there is room for 28160 bytes, so the longest text
// has 28159 characters plus its zero byte.
TEST(SyntheticLvmTest, TextFillsTheAreaUpToItsLastByte) {
    // Measure the text with a one-character device name, then grow the name to hit the limit.
    const std::uint64_t base =
        platform::LoadLe64(Builder(kGiB, "x").BuildLvmConfig(0)->Content().data() + 4144) - 1;
    // One character of the name is already part of base. The new name adds 28159 - base
    // characters, which brings the text to exactly 28159.
    const std::string fits(1 + 28159 - base, 'x');
    const auto config = Builder(kGiB, fits).BuildLvmConfig(0);
    // The terminator takes the very last byte of the array, and the final newline of the text
    // stands just before it.
    EXPECT_EQ(platform::LoadLe64(config->Content().data() + 4144), 28160u);
    EXPECT_EQ(config->Content().back(), 0);
    EXPECT_EQ(config->Content()[32766], '\n');

    // Cleared first, so that the comparison below sees the lines of the failing build alone. One
    // more character makes 28160, which leaves no room for the zero byte.
    testing::TestLog().Clear();
    const auto thrown = Catch([&] { (void)Builder(kGiB, fits + "x").BuildLvmConfig(0); });
    EXPECT_EQ(thrown.message, "Failed to generate LVM configuration");
    EXPECT_EQ(testing::TestLog().Lines(),
              (std::vector<MemoryLoggerBackend::Line>{{2, "[LVM] Config buffer too small"}}));
}

// Table of builds with the message expected from each; an empty message stands for a build that
// must succeed.
TEST(SyntheticLvmTest, RefusesVolumesAndIdentifiersThatWouldCorruptTheMetadata) {
    struct Case {
        std::string name;
        std::function<void()> build;
        std::string error;
    };
    const Case cases[] = {
        {"volumes fill the PV exactly",
         [] {
             // 1 MiB in front of the extents plus room for exactly two. The second volume's extra
             // 4095 bytes are rounded away, so the total is 2 of 2 extents.
             auto b = Builder(kMiB + 2 * 4 * kMiB);
             b.AddLogicalVolume("a", "one", 4 * kMiB);
             b.AddLogicalVolume("b", "two", 4 * kMiB + 4095);
             (void)b.BuildLvmConfig(0);
         },
         ""},
        {"volumes beyond the PV's extents",
         [] {
             // The same PV, but 8 MiB and 4 MiB need 2 + 1 = 3 extents.
             auto b = Builder(kMiB + 2 * 4 * kMiB);
             b.AddLogicalVolume("a", "one", 8 * kMiB);
             b.AddLogicalVolume("b", "two", 4 * kMiB);
             (void)b.BuildLvmConfig(0);
         },
         "Invalid LVM layout: the logical volumes need 3 extents, the physical volume holds 2"},
        {"PV smaller than its first extent offset", [] { (void)Builder(kMiB - 512); },
         "Invalid LVM physical volume size: 1048064 bytes; at least 1048576 are required"},
        {"PV id too long",
         [] { SyntheticLvmConfigBuilder(kVgId, "vg", kPvId + "Z", "d", kGiB, 512); },
         "Invalid LVM physical volume id 'Hp2Y3d-kJQy-5eLS-4gyq-Tnd5-qMrS-1g8fWnZ': expected 32 "
         "characters besides dashes, found 33"},
        {"PV id too short", [] { SyntheticLvmConfigBuilder(kVgId, "vg", "abc", "d", kGiB, 512); },
         "Invalid LVM physical volume id 'abc': expected 32 characters besides dashes, found 3"},
        {"VG name that opens a section",
         [] { SyntheticLvmConfigBuilder(kVgId, "vg {\nx", kPvId, "d", kGiB, 512); },
         "Invalid LVM volume group name: 'vg {\nx'"},
        {"LV name with a quote", [] { Builder(kGiB).AddLogicalVolume("a", "lv\"", kMiB); },
         "Invalid LVM logical volume name: 'lv\"'"},
        {"device with a newline", [] { (void)Builder(kGiB, "/dev/x\nflags = []"); },
         "Invalid LVM physical volume device: control characters are not allowed"},
    };
    for (const Case& c : cases) {
        // Names the failing row in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Catch(c.build).message, c.error);
    }
    // Quotes and backslashes in texts are escaped, not written raw.
    const auto config = Builder(kGiB, "/dev/\"odd\\name").BuildLvmConfig(0);
    // The escaping here is doubled by C++: the text itself contains /dev/\"odd\\name between its
    // quotes.
    EXPECT_NE(Text(*config).find("device = \"/dev/\\\"odd\\\\name\"\n"), std::string::npos);
}

// Two builds with equal input must give identical bytes, which would fail if any part of the array
// came from the real time or another changing source.
TEST(SyntheticLvmTest, OutputDependsOnlyOnTheInjectedClock) {
    const auto first = Builder(kGiB).BuildLvmConfig(1);
    const auto second = Builder(kGiB).BuildLvmConfig(1);
    EXPECT_EQ(first->Content(), second->Content());
    int calls = 0;
    SyntheticLvmConfigBuilder counted(kVgId, "vg0", kPvId, "/dev/sda2", kGiB, 512, [&calls] {
        ++calls;
        return std::int64_t{42};
    });
    counted.AddLogicalVolume("a", "lv", 4 * kMiB);
    const std::string text = Text(*counted.BuildLvmConfig(0));
    // One reading per build, so the creation times in the text can't differ when a second passes
    // during the build.
    EXPECT_EQ(calls, 1);
    // Finds the time inside the logical volume, where segment_count follows it. The second search
    // starts at "contents" and so finds the one in the trailer.
    EXPECT_NE(text.find("creation_time = 42\nsegment_count"), std::string::npos);
    EXPECT_NE(
        text.find("creation_host = \"kelvo_vyr\"\ncreation_time = 42\n", text.find("contents")),
        std::string::npos);
}

}  // namespace
}  // namespace synthetic_lvm_test
}  // namespace vyr::disklib
