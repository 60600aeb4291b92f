/*
 * Checks the boot records that BuildMbr produces from flat slot lists, byte by byte, and the exact
 * error texts for lists it refuses. Layouts are written in sectors as Slot values, scaled to bytes
 * by Builder, built, read back through the record's device with ReadAll and, where the whole table
 * matters, parsed by Records into comparable values. Failures go through Catch, whose result
 * carries the message and the nested message. The last two tests bypass the builder and examine
 * the boot record device and the built-in boot program directly.
 */
#include "disklib/synthetic/synthetic-mbr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disklib/synthetic/boot-program.h"
#include "disklib/synthetic/synthetic-boot-record.h"
#include "disklib/test-devices.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace synthetic_mbr_test {
namespace {

using testing::Catch;
using testing::ReadAll;

constexpr std::uint64_t kMiB = 1048576;
// 1 GiB, which is 2097152 sectors of 512 bytes; slots at the default sector size must end at or
// before that sector.
constexpr std::uint64_t kCapacity = 1024 * kMiB;

// Positions and lengths are in sectors, so one table serves both sector sizes. An empty {} has
// type 0 and stands for an unused slot that still takes its place in the group of four.
struct Slot {
    std::uint64_t offsetSectors;
    std::uint64_t lengthSectors;
    std::uint8_t type;
    bool bootable = false;
};

// Slots are added in list order because their position decides which boot record they belong to.
// Multiplying by sectorSize makes each offset and length aligned, so a misaligned partition has to
// be added to a SyntheticMbrBuilder directly. Nothing is checked here except the sector size; the
// layout is judged in BuildMbr.
SyntheticMbrBuilder Builder(const std::vector<Slot>& slots, std::uint64_t sectorSize = 512,
                            const std::string& bootCode = "", std::uint64_t capacity = kCapacity) {
    SyntheticMbrBuilder builder(bootCode, 0x12345678, capacity, sectorSize);
    for (const Slot& s : slots) {
        builder.AddPartition(s.offsetSectors * sectorSize, s.lengthSectors * sectorSize, s.type,
                             s.bootable);
    }
    return builder;
}

// One used partition record as decoded from disk bytes, with first still relative to whatever
// origin the builder chose. The defaulted equality lets whole tables be compared as vectors.
struct Record {
    std::uint8_t status;
    std::uint8_t type;
    std::uint32_t first;
    std::uint32_t sectors;
    friend bool operator==(const Record&, const Record&) = default;
};

// Lets a failed comparison print its fields. The casts to int matter because a stream would write
// std::uint8_t values as characters.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << "{" << int(r.status) << ", " << int(r.type) << ", " << r.first << ", "
               << r.sectors << "}";
}

// Decodes the four 16-byte records that start at byte 446, so bytes must hold at least 512
// entries. A record of type 0 must be zero throughout and is left out, which means the result
// shows the order of the used records but not which of the four places they had.
std::vector<Record> Records(const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(bytes[510], 0x55);
    EXPECT_EQ(bytes[511], 0xAA);
    std::vector<Record> records;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t* r = bytes.data() + 446 + 16 * i;
        if (r[4] == 0) {
            EXPECT_TRUE(std::all_of(r, r + 16, [](auto b) { return b == 0; }))
                << "unused record " << i;
            continue;
        }
        // The OR is zero only if all six bytes are zero, so a single check covers both CHS
        // triples.
        EXPECT_EQ(r[1] | r[2] | r[3] | r[5] | r[6] | r[7], 0) << "CHS fields of record " << i;
        records.push_back({r[0], r[4], platform::LoadLe32(r + 8), platform::LoadLe32(r + 12)});
    }
    return records;
}

// Covers the simplest layout: one group, therefore one record at offset 0 that fills a single
// 512-byte sector. It compares the raw bytes instead of using Records, so the field order and byte
// order are pinned down too.
TEST(SyntheticMbrTest, OnePrimaryPartition) {
    // The log is shared between tests, and lines left by an earlier one would break the full
    // comparison below.
    testing::TestLog().Clear();
    const SyntheticMbr mbr = Builder({{2048, 204800, 0x07, true}, {}, {}, {}}).BuildMbr();
    // Unused slots are logged as well, because BuildMbr logs a slot before it skips type 0. The
    // number in the second brackets is the group, not the slot, so it stays 0 for all four. The
    // disk is named by its signature in decimal: 0x12345678 is 305419896.
    const std::vector<MemoryLoggerBackend::Line> log = {
        {4,
         "[SyntheticMbr] Build synthetic MBR for disk [305419896], size: 1073741824, partitions: "
         "4"},
        {4, "[SyntheticMbr] [0] Starting LBA: 2048, size LBA: 204800, type: 7, boot: 1"},
        {4, "[SyntheticMbr] [0] Starting LBA: 0, size LBA: 0, type: 0, boot: 0"},
        {4, "[SyntheticMbr] [0] Starting LBA: 0, size LBA: 0, type: 0, boot: 0"},
        {4, "[SyntheticMbr] [0] Starting LBA: 0, size LBA: 0, type: 0, boot: 0"},
    };
    EXPECT_EQ(testing::TestLog().Lines(), log);
    ASSERT_EQ(mbr.records.size(), 1u);
    EXPECT_EQ(mbr.records[0].offset, 0u);
    EXPECT_EQ(mbr.records[0].device->Extent(), (Lba{512, 1}));
    const std::vector<std::uint8_t> bytes = ReadAll(*mbr.records[0].device);
    // Little-endian fields: 2048 is 0x800 and gives 00 08 00 00, while 204800 is 0x32000 and gives
    // 00 20 03 00. The leading 0x80 marks the partition as bootable.
    const std::uint8_t expected[16] = {0x80, 0,    0, 0, 0x07, 0,    0,    0,
                                       0x00, 0x08, 0, 0, 0x00, 0x20, 0x03, 0};
    EXPECT_EQ(std::memcmp(bytes.data() + 446, expected, 16), 0);
    EXPECT_EQ(platform::LoadLe32(bytes.data() + 440), 0x12345678u);
    EXPECT_EQ(bytes[444] | bytes[445], 0);
    EXPECT_TRUE(std::equal(kBootProgram.begin(), kBootProgram.end(), bytes.begin()));
    EXPECT_EQ(bytes[510], 0x55);
    EXPECT_EQ(bytes[511], 0xAA);
}

// Follows a chain of three extended records. The logical in slot 8 starts at 312048 and its record
// lies at 310000, so 2048 is stored. The link in slot 9 points to 500000 and is counted from the
// first extended partition at 206848, so 293152 is stored. The capacity is raised to 8 GiB because
// the layout reaches sector 806848, which at 4096 bytes a sector lies beyond kCapacity.
TEST(SyntheticMbrTest, ExtendedChainAddressesLogicalsByTheirRecordAndLinksByTheFirstExtended) {
    for (std::uint64_t sectorSize : {512ULL, 4096ULL}) {
        SCOPED_TRACE(sectorSize);
        const SyntheticMbr mbr = Builder(
                                     {
                                         {2048, 204800, 0x07, true},
                                         {206848, 600000, 0x0F},
                                         {},
                                         {},
                                         {208896, 100000, 0x83},
                                         {310000, 200000, 0x05},
                                         {},
                                         {},
                                         {312048, 100000, 0x8E},
                                         {500000, 100000, 0x05},
                                         {},
                                         {},
                                         {502048, 90000, 0x82},
                                         {},
                                         {},
                                         {},
                                     },
                                     sectorSize, "", 8 * 1024 * kMiB)
                                     .BuildMbr();
        ASSERT_EQ(mbr.records.size(), 4u);
        // Each extended record sits at the start of the extended partition that links to it, so
        // these are the absolute starts of slots 1, 5 and 9 after the MBR at 0.
        const std::uint64_t offsets[] = {0, 206848, 310000, 500000};
        const std::vector<Record> expected[] = {
            {{0x80, 0x07, 2048, 204800}, {0x00, 0x0F, 206848, 600000}},
            {{0x00, 0x83, 2048, 100000}, {0x00, 0x05, 310000 - 206848, 200000}},
            {{0x00, 0x8E, 2048, 100000}, {0x00, 0x05, 500000 - 206848, 100000}},
            {{0x00, 0x82, 2048, 90000}},
        };
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(mbr.records[k].offset, offsets[k] * sectorSize);
            // The record is 512 bytes at the start of a block of the sector size.
            EXPECT_EQ(mbr.records[k].device->Extent(), (Lba{sectorSize, 1}));
            const std::vector<std::uint8_t> bytes = ReadAll(*mbr.records[k].device);
            EXPECT_EQ(Records(bytes), expected[k]);
            // Extended records carry neither boot code nor a disk signature, so everything before
            // their table must be zero. The MBR is exempt because it has both.
            if (k > 0) {
                EXPECT_TRUE(
                    std::all_of(bytes.begin(), bytes.begin() + 446, [](auto b) { return b == 0; }));
            }
        }
    }
}

// Each list breaks one rule of the layout and must produce exactly the given text, including the
// numbers. Where several checks could apply, the expected text also fixes which one comes first.
TEST(SyntheticMbrTest, RefusesBadSlotLists) {
    struct Case {
        std::string name;
        std::vector<Slot> slots;
        std::string error;
    };
    const std::uint64_t cap = kCapacity / 512;
    // In the three-used-slots case group 1 is the last and needs no link, so BuildMbr accepts it
    // and CreateExtended refuses the table. The overlapping primaries cover sectors 2048 to 6143
    // and 4096 to 8191; the later one is reported, at 4096 * 512 = 2097152. A logical that starts
    // exactly on its own record passes the origin check, since its distance is 0, and is caught by
    // the overlap check instead.
    const Case cases[] = {
        {"no slots", {}, "Invalid MBR layout: at least one partition slot is required."},
        {"five slots",
         {{2048, 8, 7}, {}, {}, {}, {}},
         "Invalid MBR layout: the number of partition slots is not a multiple of 4. Slot count: 5"},
        {"three used slots in one EBR group",
         {{2048, 8, 7},
          {4096, 100000, 0x0F},
          {},
          {},
          {6144, 8, 7},
          {8192, 8, 7},
          {10240, 8, 7},
          {}},
         "Invalid extended partition table size: 3"},
        {"beyond the capacity",
         {{2048, cap, 7}, {}, {}, {}},
         "Invalid MBR layout: partition beyond disk boundary. Offset: 1048576. Partition size: "
         "1073741824. Disk size: 1073741824"},
        {"overlapping primaries",
         {{2048, 4096, 7}, {4096, 4096, 7}, {}, {}},
         "Invalid MBR layout: overlapping partitions detected. Offset: 2097152. Partition size: "
         "2097152"},
        {"partition over the MBR",
         {{0, 4096, 7}, {}, {}, {}},
         "Invalid MBR layout: overlapping partitions detected. Offset: 0. Partition size: 2097152"},
        {"logical over its EBR",
         {{4096, 100000, 0x0F}, {}, {}, {}, {4096, 8, 7}, {}, {}, {}},
         "Invalid MBR layout: overlapping partitions detected. Offset: 2097152. Partition size: "
         "4096"},
        {"logical before its EBR",
         {{4096, 100000, 0x0F}, {}, {}, {}, {2048, 8, 7}, {}, {}, {}},
         "Invalid MBR layout: partition of slot 4 starts at sector 2048, before its boot record at "
         "sector 4096"},
        {"group without a link",
         {{2048, 8, 7}, {}, {}, {}, {4096, 8, 7}, {}, {}, {}},
         "Invalid MBR layout: partition group 0 holds 0 extended partitions; exactly one must link "
         "to group 1"},
        {"group with two links",
         {{4096, 100, 0x0F}, {8192, 100, 0x05}, {}, {}, {}, {}, {}, {}},
         "Invalid MBR layout: partition group 0 holds 2 extended partitions; exactly one must link "
         "to group 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Catch([&] { (void)Builder(c.slots).BuildMbr(); }).message, c.error);
    }
    // The offset 1048576 + 512 = 1049088 is a multiple of 512 but not of 4096. Three unused slots
    // complete the group, otherwise the slot count would be refused before any alignment is looked
    // at.
    SyntheticMbrBuilder misaligned("", 1, kCapacity, 4096);
    misaligned.AddPartition(kMiB + 512, kMiB, 7, false);
    for (int i = 0; i < 3; ++i) {
        misaligned.AddPartition(0, 0, 0, false);
    }
    EXPECT_EQ(Catch([&] { (void)misaligned.BuildMbr(); }).message,
              "Size in bytes [1049088] is not aligned to block size [4096]");
    // The sector size is refused by the constructor itself, before any slot can be added.
    EXPECT_EQ(Catch([] { SyntheticMbrBuilder("", 1, kCapacity, 2048); }).message,
              "Invalid disk sector size: 2048");
}

// Tries both 32-bit fields on either side of their limit: 0x100000000 is one too many, 0xFFFFFFFF
// is the largest value that fits. The disk must be huge because the boundary check runs first and
// would otherwise hide the field error; 64 TiB holds 2^37 sectors.
TEST(SyntheticMbrTest, RefusesSectorFieldsBeyond32Bits) {
    const std::uint64_t huge = 64ULL << 40;  // 64 TiB of 512-byte sectors
    struct Case {
        std::vector<Slot> slots;
        std::string error;
    };
    const Case cases[] = {
        {{{2048, 0x100000000ULL, 7}, {}, {}, {}},
         "Invalid MBR layout: number of sectors of slot 0 does not fit 32 bits: 4294967296"},
        {{{0x100000000ULL, 2048, 7}, {}, {}, {}},
         "Invalid MBR layout: first sector of slot 0 does not fit 32 bits: 4294967296"},
        {{{2048, 0xFFFFFFFFULL, 7}, {}, {}, {}}, ""},
        {{{0xFFFFFFFFULL, 2048, 7}, {}, {}, {}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Catch([&] { (void)Builder(c.slots, 512, "", huge).BuildMbr(); }).message,
                  c.error);
    }
}

// With a boot code file the MBR device covers the whole gap up to the first partition, here 2048 *
// 512 bytes = 1 MiB, as one block. The signature, the partition table and the end marker replace
// the file's bytes in the first sector; the rest must come through unchanged.
TEST(SyntheticMbrTest, BootCodeFileSuppliesTheGapBeforeTheFirstPartition) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("disklib-boot-" + std::to_string(::getpid()) + ".bin");
    // The 100 extra bytes show that a file longer than the gap is accepted and only its beginning
    // used.
    std::vector<std::uint8_t> file(kMiB + 100);
    for (std::size_t i = 0; i < file.size(); ++i) {
        // Multiplying by 7 gives 256 different values in any 256 consecutive bytes, so shifted
        // data shows up. Byte 444 becomes 37, which can be told from the zero that the built-in
        // boot program leaves there.
        file[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // BuildMbr opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), file.size());

    const SyntheticMbr mbr =
        Builder({{2048, 204800, 0x07, true}, {}, {}, {}}, 512, path).BuildMbr();
    ASSERT_EQ(mbr.records.size(), 1u);
    EXPECT_EQ(mbr.records[0].device->Extent(), (Lba{kMiB, 1}));
    const std::vector<std::uint8_t> bytes = ReadAll(*mbr.records[0].device);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 440, file.begin()));
    EXPECT_EQ(platform::LoadLe32(bytes.data() + 440), 0x12345678u);
    EXPECT_EQ(bytes[444], file[444]);  // kept from the file
    EXPECT_EQ(Records(bytes), (std::vector<Record>{{0x80, 0x07, 2048, 204800}}));
    EXPECT_TRUE(std::equal(bytes.begin() + 512, bytes.end(), file.begin() + 512));

    // A file shorter than the record fails before anything is built.
    std::filesystem::resize_file(path, kMiB - 1);
    EXPECT_EQ(Catch([&] {
                  (void)Builder({{2048, 204800, 0x07}, {}, {}, {}}, 512, path).BuildMbr();
              }).message,
              "Failed to read boot code file '" + path.string() +
                  "': expected 1048576 bytes, found 1048575");
    std::filesystem::remove(path);
    // With the file gone only the presence of a message is required, not its wording.
    EXPECT_NE(Catch([&] {
                  (void)Builder({{2048, 204800, 0x07}, {}, {}, {}}, 512, path).BuildMbr();
              }).message,
              "");
}

// Calls the two factories directly, since BuildMbr can never pass five records or a sector size of
// 256. The five records are all zero, so it is their number that is refused, not their content.
TEST(SyntheticMbrTest, BootRecordLimitsAndReadFailures) {
    const MbrPartitionRecord five[5] = {};
    EXPECT_EQ(Catch([&] { SyntheticBootRecordDev::CreatePrimary(five, 512, "", 0); }).message,
              "Invalid primary partition table size: 5");
    EXPECT_EQ(
        Catch([&] { SyntheticBootRecordDev::CreateExtended(std::span(five, 3), 512); }).message,
        "Invalid extended partition table size: 3");
    EXPECT_EQ(Catch([&] { SyntheticBootRecordDev::CreateExtended({}, 256); }).message,
              "Size of buffer is less than required");

    // An empty table is valid and gives a device of one 512-byte block, so block 1 is the first
    // one out of range.
    const auto record = SyntheticBootRecordDev::CreatePrimary({}, 512, "", 4242);
    std::vector<std::uint8_t> buffer(1024);
    auto thrown = Catch([&] { record->Read({512, 1}, buffer.data(), 1); });
    // The outer message names the disk by its signature and the request; the actual cause is in
    // the nested message.
    EXPECT_EQ(thrown.message,
              "Failed to read boot record from the disk 4242. Offset: 1. Number of blocks: 1");
    EXPECT_EQ(thrown.nested, "Unable to access sectors beyond disk boundary. Disk size: 1");
    thrown = Catch([&] { record->Read({4096, 0}, buffer.data(), 1); });
    EXPECT_EQ(thrown.nested, "LBA block size mismatch: [512] - [4096]");
}

TEST(SyntheticMbrTest, BuiltInBootProgramCarriesItsMessages) {
    // The last three bytes are the low bytes of the offsets of the three messages, which lie in the
    // second 256 bytes of the block.
    const char* messages[] = {"Invalid partition table", "Error loading operating system",
                              "Missing operating system"};
    for (std::size_t i = 0; i < 3; ++i) {
        // Only the low byte of each offset is stored, and adding 0x100 restores the full one. The
        // result therefore lies between 256 and 511.
        const std::size_t offset = 0x100 + kBootProgram[437 + i];
        // Must stop the test on failure: the string below is read up to the next zero byte, so it
        // has to start before the offset bytes.
        ASSERT_LT(offset, 437u);
        const std::string text(reinterpret_cast<const char*>(kBootProgram.data()) + offset);
        EXPECT_EQ(text, messages[i]);
    }
    // It starts by disabling interrupts and ends its last message before the offset bytes.
    EXPECT_EQ(kBootProgram[0], 0xFA);
    EXPECT_EQ(kBootProgram[436], 0);
}

}  // namespace
}  // namespace synthetic_mbr_test
}  // namespace vyr::disklib
