/*
 * Builds synthetic GPTs in memory, reads both table areas back in full and compares them with
 * values worked out independently, including checksums recomputed through zlib. Geometry rules run
 * as tables of cases, where the exact error text is compared and an empty text means that the
 * build is accepted. The helpers derive each partition's GUID, offset and attributes from its
 * index, so an entry that lands in the wrong slot shows up as a mismatch.
 */
#include "disklib/synthetic/synthetic-gpt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/test-devices.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace {

using testing::Catch;
using testing::ReadAll;

constexpr std::uint64_t kMiB = 1048576;
const Guid kDisk = Guid::Parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
const Guid kType = Guid::Parse("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");

// The index goes into the last two bytes, high byte first, so the GUIDs are distinct for indexes
// up to 65535. Index 129 ends in 0081.
Guid PartitionGuid(std::size_t i) {
    Guid guid = Guid::Parse("11111111-2222-3333-4444-555555555555");
    guid.Data4[7] = static_cast<std::uint8_t>(i);
    guid.Data4[6] = static_cast<std::uint8_t>(i >> 8);
    return guid;
}

// The 16 bytes GPT stores for a GUID (the layout itself is checked byte by byte in its own test).
std::array<std::uint8_t, 16> OnDisk(const Guid& guid) {
    std::array<std::uint8_t, 16> bytes{};
    platform::StoreLe32(bytes.data(), guid.Data1);
    // Data3 fills the upper half, so a single little-endian store writes Data2 and then Data3,
    // each with its low byte first.
    platform::StoreLe32(bytes.data() + 4, guid.Data2 | static_cast<std::uint32_t>(guid.Data3)
                                                           << 16);
    std::copy(guid.Data4.begin(), guid.Data4.end(), bytes.begin() + 8);
    return bytes;
}

// A disk of `count` 1 MiB partitions starting at 1 MiB.
SyntheticGptBuilder Builder(std::uint64_t capacity, std::uint64_t sectorSize, std::size_t count) {
    SyntheticGptBuilder builder("", kDisk, capacity, sectorSize);
    for (std::size_t i = 0; i < count; ++i) {
        // Partition i covers the bytes from (i + 1) MiB up to (i + 2) MiB, so neighbours touch
        // without overlapping. The attributes carry the index as well, which lets a test recognise
        // them in the entry.
        builder.AddPartition(PartitionGuid(i), kType, i, (i + 1) * kMiB, kMiB);
    }
    return builder;
}

// One call is enough for the small arrays used here, and it gives a reference that does not depend
// on the piecewise loop in the builder.
std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

TEST(SyntheticGptTest, LayoutSizesFollowTheEntryCountAndSectorSize) {
    struct Case {
        std::uint64_t sectorSize;
        std::size_t partitions;
        SyntheticGptLayout layout;
    };
    const std::uint64_t capacity = 512 * kMiB;
    // The primary area is two sectors plus the entry array, the secondary is the array plus one
    // sector. 128 entries of 128 bytes make 16384 bytes, so 512-byte sectors give 2 * 512 + 16384
    // = 17408 and 16384 + 512 = 16896. The 129th partition doubles the array to 32768 bytes. With
    // 4096-byte sectors the array keeps its size and only the extra sectors grow: 8192 + 16384 =
    // 24576.
    const Case cases[] = {
        {512, 1, {0, 17408, capacity - 16896, 16896}},
        {512, 128, {0, 17408, capacity - 16896, 16896}},
        {512, 129, {0, 33792, capacity - 33280, 33280}},
        {4096, 1, {0, 24576, capacity - 20480, 20480}},
        {4096, 129, {0, 40960, capacity - 36864, 36864}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectorSize) + "/" + std::to_string(c.partitions));
        EXPECT_EQ(Builder(capacity, c.sectorSize, c.partitions).BuildGptLayout(), c.layout);
    }
}

TEST(SyntheticGptTest, RefusesBadGeometry) {
    struct Case {
        std::string name;
        std::uint64_t capacity;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;  // offset, length
        std::string error;
    };
    const std::uint64_t disk = 64 * kMiB;
    // Partitions have to fit between byte 17408 and byte 67108864 - 16896 = 67091968, and the
    // cases sit on or just past these limits. The last two differ in where the 64-bit sum breaks:
    // in the first, offset plus length already overflows; in the second, the partition end still
    // fits at 2^64 - 101 and only adding the 16896 bytes of the backup area overflows.
    const Case cases[] = {
        {"none", disk, {}, "Invalid GPT layout: at least one partition is required."},
        {"inside the primary area",
         disk,
         {{17407, kMiB}},
         "Invalid GPT layout: partitions overlap detected. Previous partition end offset: 17408. "
         "Current partition start offset: 17407"},
        {"overlapping",
         disk,
         {{kMiB, 2 * kMiB}, {2 * kMiB, kMiB}},
         "Invalid GPT layout: partitions overlap detected. Previous partition end offset: 3145728. "
         "Current partition start offset: 2097152"},
        {"unsorted",
         disk,
         {{4 * kMiB, kMiB}, {kMiB, kMiB}},
         "Invalid GPT layout: partitions overlap detected. Previous partition end offset: 5242880. "
         "Current partition start offset: 1048576"},
        {"ends at the backup area", disk, {{kMiB, disk - 16896 - kMiB}}, ""},
        {"one byte into the backup area",
         disk,
         {{kMiB, disk - 16896 - kMiB + 1}},
         "Invalid GPT layout: insufficient space to store partition table. Actual disk capacity: "
         "67108864. Required capacity: 67108865"},
        {"beyond the disk",
         disk,
         {{kMiB, disk}},
         "Invalid GPT layout: insufficient space to store partition table. Actual disk capacity: "
         "67108864. Required capacity: 68174336"},
        {"empty partition", disk, {{kMiB, 0}}, "Invalid GPT layout: partition 0 is empty"},
        {"end overflows",
         disk,
         {{kMiB, ~0ULL - 100}},
         "Partition end overflows: 1048576 + 18446744073709551515"},
        {"required size overflows",
         disk,
         {{kMiB, ~0ULL - kMiB - 100}},
         "Invalid GPT layout: insufficient space to store partition table. Actual disk capacity: "
         "67108864. Required capacity: more than 18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticGptBuilder builder("", kDisk, c.capacity, 512);
        for (const auto& [offset, length] : c.partitions) {
            builder.AddPartition(PartitionGuid(0), kType, 0, offset, length);
        }
        // BuildGpt checks the layout in bytes before it converts anything to sectors. That is why
        // the unaligned offset 17407 and the length that is one byte too long produce layout
        // errors and not alignment errors.
        EXPECT_EQ(Catch([&] { (void)builder.BuildGpt(); }).message, c.error);
    }
}

TEST(SyntheticGptTest, RefusesSectorSizesAndMisalignment) {
    // The constructor itself refuses these sizes, so no partition has to be added. Being a power
    // of two is not enough, as 1024 and 8192 show.
    for (std::uint64_t size : {0ULL, 1024ULL, 520ULL, 8192ULL}) {
        EXPECT_EQ(Catch([&] { SyntheticGptBuilder("", kDisk, 64 * kMiB, size); }).message,
                  "Invalid disk sector size: " + std::to_string(size));
    }
    SyntheticGptBuilder odd("", kDisk, 64 * kMiB, 4096);
    // The byte-based layout check accepts this offset. The error comes later, when the entry array
    // is built and 1048576 + 512 = 1049088 turns out not to be a multiple of 4096.
    odd.AddPartition(PartitionGuid(0), kType, 0, kMiB + 512, kMiB);
    EXPECT_EQ(Catch([&] { (void)odd.BuildGpt(); }).message,
              "Size in bytes [1049088] is not aligned to block size [4096]");
    // Here the partition is aligned and the capacity is not. It is the first value BuildGpt
    // converts to sectors, so it is the one named in the error.
    EXPECT_EQ(Catch([&] { (void)Builder(64 * kMiB + 512, 4096, 1).BuildGpt(); }).message,
              "Size in bytes [67109376] is not aligned to block size [4096]");
}

// Holds a copy of one header sector and reads its little-endian fields by byte offset. The offsets
// are not checked, so a field has to lie wholly inside the sector.
struct Header {
    std::vector<std::uint8_t> sector;
    std::uint64_t Field64(std::size_t at) const { return platform::LoadLe64(sector.data() + at); }
    std::uint32_t Field32(std::size_t at) const { return platform::LoadLe32(sector.data() + at); }
};

TEST(SyntheticGptTest, HeadersAndEntriesDescribeTheDisk) {
    for (std::uint64_t sectorSize : {512ULL, 4096ULL}) {
        SCOPED_TRACE(sectorSize);
        const std::uint64_t capacity = 64 * kMiB;
        // 64 MiB is 131072 sectors of 512 bytes or 16384 of 4096, so the last LBA is 131071 or
        // 16383.
        const std::uint64_t lastLba = capacity / sectorSize - 1;
        const SyntheticGpt gpt = Builder(capacity, sectorSize, 3).BuildGpt();
        // Three partitions still get a full step of 128 entries, which is 32 sectors of 512 bytes
        // or 4 of 4096.
        const std::uint64_t arraySectors = 16384 / sectorSize;
        ASSERT_EQ(gpt.primary->Extent(), (Lba{sectorSize, 2 + arraySectors}));
        ASSERT_EQ(gpt.secondary->Extent(), (Lba{sectorSize, arraySectors + 1}));
        const std::vector<std::uint8_t> primary = ReadAll(*gpt.primary);
        const std::vector<std::uint8_t> secondary = ReadAll(*gpt.secondary);

        // Protective MBR: one 0xEE record from LBA 1 over 0xFFFFFFFF sectors, signature 0.
        const std::uint8_t protective[16] = {0, 0, 0, 0, 0xEE, 0,    0,    0,
                                             1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(std::memcmp(primary.data() + 446, protective, 16), 0);
        EXPECT_EQ(platform::LoadLe32(primary.data() + 440), 0u);
        EXPECT_EQ(primary[510], 0x55);
        EXPECT_EQ(primary[511], 0xAA);

        // The entries start after the boot record and the header and run to the end of the primary
        // area.
        const std::vector<std::uint8_t> entries(primary.begin() + 2 * sectorSize, primary.end());
        ASSERT_EQ(entries.size(), 16384u);
        // The backup area opens with the entries and closes with its header, so the comparison
        // starts at its first byte.
        EXPECT_TRUE(std::equal(entries.begin(), entries.end(), secondary.begin()));

        const Header main{{primary.begin() + sectorSize, primary.begin() + 2 * sectorSize}};
        const Header backup{{secondary.end() - sectorSize, secondary.end()}};
        // The backup array ends right before the last sector. With 512-byte sectors it starts at
        // 131071 - 32 = 131039, which makes 131038 the last usable LBA expected below.
        const std::uint64_t backupEntries = lastLba - arraySectors;
        struct Expected {
            const Header& header;
            std::uint64_t my, alternate, entryLba;
        };
        // The two headers swap their own and alternate LBA and each points to its own copy of the
        // entries. The remaining fields, apart from the header checksum, must be equal, so one
        // loop body checks both.
        for (const Expected& e :
             {Expected{main, 1, lastLba, 2}, Expected{backup, lastLba, 1, backupEntries}}) {
            const Header& h = e.header;
            EXPECT_EQ(std::string(h.sector.begin(), h.sector.begin() + 8), "EFI PART");
            EXPECT_EQ(h.Field32(8), 0x00010000u);
            EXPECT_EQ(h.Field32(12), 92u);
            EXPECT_EQ(h.Field64(24), e.my);
            EXPECT_EQ(h.Field64(32), e.alternate);
            EXPECT_EQ(h.Field64(40), 2 + arraySectors);
            EXPECT_EQ(h.Field64(48), backupEntries - 1);
            EXPECT_EQ(std::memcmp(OnDisk(kDisk).data(), h.sector.data() + 56, 16), 0);
            EXPECT_EQ(h.Field64(72), e.entryLba);
            EXPECT_EQ(h.Field32(80), 128u);
            EXPECT_EQ(h.Field32(84), 128u);
            EXPECT_EQ(h.Field32(88), Crc(entries.data(), entries.size()));
            // The header checksum is defined over the 92 header bytes with its own field taken as
            // zero. Bytes 16..19 are therefore cleared in a copy before the value is recomputed.
            std::vector<std::uint8_t> zeroed(h.sector.begin(), h.sector.begin() + 92);
            std::fill_n(zeroed.begin() + 16, 4, 0);
            EXPECT_EQ(h.Field32(16), Crc(zeroed.data(), zeroed.size()));
            EXPECT_TRUE(
                std::all_of(h.sector.begin() + 92, h.sector.end(), [](auto b) { return b == 0; }));
        }

        for (std::size_t i = 0; i < 3; ++i) {
            const std::uint8_t* entry = entries.data() + i * 128;
            EXPECT_EQ(std::memcmp(OnDisk(kType).data(), entry, 16), 0);
            const Guid unique = PartitionGuid(i);
            EXPECT_EQ(std::memcmp(OnDisk(unique).data(), entry + 16, 16), 0);
            EXPECT_EQ(platform::LoadLe64(entry + 32), (i + 1) * kMiB / sectorSize);
            // The last LBA is inclusive: partition 0 ends at 2 MiB, which is 4096 - 1 = 4095 in
            // 512-byte sectors.
            EXPECT_EQ(platform::LoadLe64(entry + 40), (i + 2) * kMiB / sectorSize - 1);
            EXPECT_EQ(platform::LoadLe64(entry + 48), i);
            EXPECT_TRUE(std::all_of(entry + 56, entry + 128, [](auto b) { return b == 0; }));
        }
        // Slots 3 to 127 have to be entirely zero, since a zero type GUID is what marks a GPT
        // entry as unused.
        EXPECT_TRUE(
            std::all_of(entries.begin() + 3 * 128, entries.end(), [](auto b) { return b == 0; }));
    }
}

TEST(SyntheticGptTest, EntryArrayGrowsInStepsOf128) {
    // One partition more than a full step gives 256 entries, that is 32768 bytes or 64 sectors, so
    // the first usable LBA moves to 2 + 64 = 66. The checksum covers all 256 entries, including
    // the 127 unused ones.
    const SyntheticGpt gpt = Builder(512 * kMiB, 512, 129).BuildGpt();
    const std::vector<std::uint8_t> primary = ReadAll(*gpt.primary);
    EXPECT_EQ(primary.size(), 2 * 512 + 32768u);
    EXPECT_EQ(platform::LoadLe32(primary.data() + 512 + 80), 256u);
    EXPECT_EQ(platform::LoadLe64(primary.data() + 512 + 40), 66u);
    EXPECT_EQ(platform::LoadLe32(primary.data() + 512 + 88), Crc(primary.data() + 1024, 32768));
}

TEST(SyntheticGptTest, GuidsAreStoredInTheirMixedEndianLayout) {
    const SyntheticGpt gpt = Builder(64 * kMiB, 512, 1).BuildGpt();
    const std::vector<std::uint8_t> primary = ReadAll(*gpt.primary);
    // The first three fields are stored low byte first, so 3f2504e0 becomes e0 04 25 3f, while the
    // last eight bytes keep their text order. The bytes are spelled out because OnDisk uses the
    // same stores as the builder and would repeat a mistake made there.
    const std::uint8_t disk[16] = {0xe0, 0x04, 0x25, 0x3f, 0x89, 0x4f, 0xd3, 0x11,
                                   0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};
    const std::uint8_t type[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                   0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
    EXPECT_EQ(std::memcmp(primary.data() + 512 + 56, disk, 16), 0);
    EXPECT_EQ(std::memcmp(primary.data() + 1024, type, 16), 0);
}

TEST(SyntheticGptTest, LogsTheDiskAndEachPartition) {
    // The log is compared as a whole below, so lines from earlier builds have to go first.
    testing::TestLog().Clear();
    (void)Builder(64 * kMiB, 512, 1).BuildGpt();
    // The disk line comes first because it is logged before the entry array is built. The
    // partition appears once although both areas contain it, since they share one array. Its LBAs
    // are 1048576 / 512 = 2048 and 2048 + 2048 - 1 = 4095.
    const std::vector<MemoryLoggerBackend::Line> expected = {
        {4,
         "[SyntheticGpt] Build synthetic GPT for disk [3f2504e0-4f89-11d3-9a0c-0305e82c3301], "
         "size: "
         "67108864, partitions: 1"},
        {4, "[SyntheticGpt] Starting LBA: 2048, ending LBA: 4095, offset: 1048576"},
    };
    EXPECT_EQ(testing::TestLog().Lines(), expected);
}

TEST(SyntheticGptTest, ReadFailuresNameTheTableAndNestTheCause) {
    const std::vector<SyntheticGptPartition> partitions = {
        {PartitionGuid(0), kType, 0, kMiB, kMiB}};
    const SyntheticGptPartitionsDev entries(partitions, 512);
    // The LBAs are merely stored as header fields, so they need not describe a disk that could
    // exist.
    const SyntheticGptHeaderDev header({512, 1}, {512, 99}, {512, 2}, {512, 34}, {512, 60}, kDisk,
                                       entries);
    std::vector<std::uint8_t> buffer(64 * 512);
    // The array has 32 blocks, so three blocks from block 30 reach one past its end.
    auto thrown = Catch([&] { entries.Read({512, 30}, buffer.data(), 3); });
    EXPECT_EQ(thrown.message,
              "Failed to read GPT partition table.. Offset: 30. Number of blocks: 3");
    EXPECT_EQ(thrown.nested, "Unable to access sectors beyond disk boundary. Disk size: 32");
    thrown = Catch([&] { header.Read({4096, 0}, buffer.data(), 1); });
    EXPECT_EQ(thrown.message, "Failed to read GPT header.. Offset: 0. Number of blocks: 1");
    EXPECT_EQ(thrown.nested, "LBA block size mismatch: [512] - [4096]");
    // Block 5 lies outside the one-block header, yet a count of 0 returns before any check and
    // nothing is thrown.
    EXPECT_EQ(Catch([&] { header.Read({512, 5}, buffer.data(), 0); }).message, "");
    EXPECT_EQ(
        Catch([&] {
            // A 64-byte block cannot hold the 92-byte header. The size is checked while the header
            // bytes are built, before the base class gets any content.
            SyntheticGptHeaderDev tiny({64, 1}, {64, 9}, {64, 2}, {64, 3}, {64, 4}, kDisk, entries);
        }).message,
        "Size of buffer is less than required");
}

}  // namespace
}  // namespace vyr::disklib
