/*
 * Checks ReadPartitionTable against small image files in a temporary directory. GPT images come
 * from CreateGptImage, MBR images are put together sector by sector, and the last test reads
 * images made by sfdisk and sgdisk. The corruption tests damage a good image and expect the
 * message of one particular check. GPT edits that must get past the checksums need both sums
 * recomputed between the edit and the read.
 */
#include "host/partition-table.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "host/byte-order.h"
#include "host/disk-file.h"
#include "host/gpt-image.h"
#include "host/test-support.h"

namespace vyr::host {
namespace partition_table_test {
namespace {

using testing::ExpectRuntimeError;
using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;

// Reads `size` bytes at `offset`, lets `edit` change them in memory and writes the range back. The
// callback's pointer is to the start of that range, not of the image, and it must stay within
// `size` bytes.
void Patch(const std::string& path, uint64_t offset, const std::function<void(std::byte*)>& edit,
           size_t size) {
    DiskFile disk(path);
    std::vector<std::byte> data(size);
    ASSERT_EQ(disk.ReadAt(offset, data), 0);
    edit(data.data());
    ASSERT_EQ(disk.WriteAt(offset, data), 0);
}

// Recomputes the primary GPT's entry-array and header checksums after an edit.
void FixGptChecksums(const std::string& path) {
    Patch(
        path, 512,
        [&](std::byte* p) {
            std::byte* header = p;
            std::byte* entries = p + 512;
            // The entry-array checksum goes in first because byte 88 is inside the 92 bytes that
            // the header checksum covers. The length is fixed at 128 entries of 128 bytes, so an
            // edited count of 0xFFFFFFFF does not carry this past the buffer.
            StoreLe<uint32_t>(header + 88, static_cast<uint32_t>(crc32(
                                               0, reinterpret_cast<Bytef*>(entries), 128 * 128)));
            // The header checksum is computed with its own field zeroed, just as the reader does.
            StoreLe<uint32_t>(header + 16, 0);
            StoreLe<uint32_t>(
                header + 16, static_cast<uint32_t>(crc32(0, reinterpret_cast<Bytef*>(header), 92)));
        },
        512 + 128 * 128);
}

// Both ends of an extent are inclusive: 2048 to 4095 is 2048 sectors. The second name has a
// non-ASCII letter so that the conversion from UTF-16 is tested too.
std::string MakeGpt(const TestDirectory& dir) {
    const std::string path = dir / "gpt.img";
    CreateGptImage(path, 16 * kMiB, *Guid::Parse("11111111-2222-3333-4444-555555555555"),
                   {{2048, 4095, BasicDataPartitionType(),
                     *Guid::Parse("AAAAAAAA-0000-0000-0000-000000000001"), "One"},
                    {4096, 30000, BasicDataPartitionType(),
                     *Guid::Parse("AAAAAAAA-0000-0000-0000-000000000002"), "Twö"}});
    return path;
}

TEST(PartitionTable, ReadsTheGptItWrote) {
    TestDirectory dir;
    const std::string path = MakeGpt(dir);
    const PartitionTable table = ReadPartitionTable(DiskFile(path));
    EXPECT_EQ(table.style, PartitionStyle::Gpt);
    EXPECT_EQ(table.diskGuid.ToString(), "11111111-2222-3333-4444-555555555555");
    ASSERT_EQ(table.partitions.size(), 2u);
    EXPECT_EQ(table.partitions[0].number, 1u);
    EXPECT_EQ(table.partitions[0].offset, 2048u * 512);
    EXPECT_EQ(table.partitions[0].length, 2048u * 512);
    EXPECT_EQ(table.partitions[0].name, "One");
    EXPECT_EQ(table.partitions[1].number, 2u);
    EXPECT_EQ(table.partitions[1].length, (30000u - 4096 + 1) * 512);
    EXPECT_EQ(table.partitions[1].name, "Twö");
    EXPECT_EQ(table.partitions[1].uniqueGuid.ToString(), "AAAAAAAA-0000-0000-0000-000000000002");
    EXPECT_EQ(table.partitions[1].typeGuid, BasicDataPartitionType());
}

TEST(PartitionTable, RefusesCorruptGpt) {
    struct Case {
        const char* name;
        uint64_t offset;
        std::function<void(std::byte*)> edit;
        bool fixChecksums;
        const char* message;
    };
    // The header starts at byte 512 and the first entry at 1024, with its last sector at 1024 +
    // 40. The two checksum cases leave the sums stale on purpose, and a bad header size is refused
    // before anything is hashed. The other cases need valid sums, or the reader would stop at a
    // mismatch before the check under test.
    const std::vector<Case> cases = {
        {"header checksum", 512 + 56, [](std::byte* p) { p[0] ^= std::byte{1}; }, false,
         "GPT header checksum mismatch"},
        {"entry checksum", 1024 + 60, [](std::byte* p) { p[0] ^= std::byte{1}; }, false,
         "GPT entry array checksum mismatch"},
        {"entry beyond the disk", 1024 + 40, [](std::byte* p) { StoreLe<uint64_t>(p, 1u << 30); },
         true, "does not lie on the disk"},
        {"entry ends before it starts", 1024 + 40, [](std::byte* p) { StoreLe<uint64_t>(p, 100); },
         true, "ends before it starts"},
        {"huge entry count", 512 + 80, [](std::byte* p) { StoreLe<uint32_t>(p, 0xFFFFFFFF); }, true,
         "is invalid"},
        {"entry array beyond the disk", 512 + 72,
         [](std::byte* p) { StoreLe<uint64_t>(p, 0xFFFFFFFFFFFFFF00ULL); }, true,
         "beyond the end of the disk"},
        {"header size", 512 + 12, [](std::byte* p) { StoreLe<uint32_t>(p, 4096); }, false,
         "GPT header size 4096 is invalid"},
    };
    for (const Case& c : cases) {
        TestDirectory dir;
        const std::string path = MakeGpt(dir);
        Patch(path, c.offset, c.edit, 8);
        if (c.fixChecksums) {
            FixGptChecksums(path);
        }
        ExpectRuntimeError(c.name, c.message, [&] { ReadPartitionTable(DiskFile(path)); });
    }
}

// A hand-made MBR disk of 32 MiB: primary 1 at 1 MiB (2 MiB, bootable), primary 2 extended from 4
// MiB to the end with two logical partitions.
struct MbrEntrySpec {
    uint8_t status;
    uint8_t type;
    uint32_t first;
    uint32_t count;
};

// Clears the whole sector first, so earlier entries and the old signature are gone. Four entries
// end exactly at byte 510, where the 0x55 0xAA mark begins, so `entries` must not hold more than
// four.
void PutMbr(const std::string& path, uint64_t lba, const std::vector<MbrEntrySpec>& entries,
            uint32_t signature = 0) {
    Patch(
        path, lba * 512,
        [&](std::byte* p) {
            std::fill(p, p + 512, std::byte{0});
            StoreLe<uint32_t>(p + 440, signature);
            for (size_t i = 0; i < entries.size(); ++i) {
                std::byte* e = p + 446 + 16 * i;
                e[0] = std::byte{entries[i].status};
                e[4] = std::byte{entries[i].type};
                StoreLe<uint32_t>(e + 8, entries[i].first);
                StoreLe<uint32_t>(e + 12, entries[i].count);
            }
            p[510] = std::byte{0x55};
            p[511] = std::byte{0xAA};
        },
        512);
}

std::string MakeMbr(const TestDirectory& dir) {
    const std::string path = dir / "mbr.img";
    std::ofstream(path).close();
    // resize_file needs an existing file, hence the empty one made just before.
    std::filesystem::resize_file(path, 32 * kMiB);
    PutMbr(path, 0, {{0x80, 0x07, 2048, 4096}, {0, 0x05, 8192, 57344}}, 0xCAFEF00D);
    // In a chain record the first entry counts from the record's own sector, the second from the
    // start of the extended partition. The logical partition thus starts at 8192 + 2048 = 10240,
    // and the next record lies at 8192 + 12288 = 20480.
    PutMbr(path, 8192, {{0, 0x07, 2048, 8192}, {0, 0x05, 12288, 4096}});
    PutMbr(path, 8192 + 12288, {{0, 0x0C, 2048, 2048}});
    return path;
}

TEST(PartitionTable, ReadsMbrWithLogicalPartitions) {
    TestDirectory dir;
    const PartitionTable table = ReadPartitionTable(DiskFile(MakeMbr(dir)));
    EXPECT_EQ(table.style, PartitionStyle::Mbr);
    EXPECT_EQ(table.mbrSignature, 0xCAFEF00Du);
    ASSERT_EQ(table.partitions.size(), 3u);
    const Partition* first = table.Find(1);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->bootIndicator);
    EXPECT_EQ(first->offset, 1 * kMiB);
    // Logical partitions are numbered from 5 even though two primary slots are empty.
    const Partition* fifth = table.Find(5);
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(fifth->offset, (8192u + 2048) * 512);
    EXPECT_EQ(fifth->length, 4 * kMiB);
    const Partition* sixth = table.Find(6);
    ASSERT_NE(sixth, nullptr);
    EXPECT_EQ(sixth->offset, (8192u + 12288 + 2048) * 512);
    EXPECT_EQ(sixth->mbrType, 0x0C);
    EXPECT_EQ(table.Find(2), nullptr);  // the extended container is not a volume
}

TEST(PartitionTable, RefusesCorruptMbr) {
    struct Case {
        const char* name;
        uint64_t lba;
        std::vector<MbrEntrySpec> entries;
        const char* message;
    };
    // Cases at sector 0 replace the whole MBR, the others the second chain record at sector 20480.
    // In the looping case the link 12288 leads to 8192 + 12288 = 20480, the record that holds it.
    // The last case would also run off the disk, but the check against the extended partition
    // comes first and decides the message.
    const std::vector<Case> cases = {
        {"bad status", 0, {{0x12, 0x07, 2048, 100}}, "status byte"},
        {"beyond the disk", 0, {{0, 0x07, 2048, 0xFFFFFF00}}, "does not lie on the disk"},
        {"two extended",
         0,
         {{0, 0x05, 2048, 2048}, {0, 0x0F, 8192, 2048}},
         "more than one extended"},
        {"looping chain",
         8192 + 12288,
         {{0, 0x07, 2048, 100}, {0, 0x05, 12288, 4096}},
         "links to sector"},
        {"logical leaves", 8192 + 12288, {{0, 0x07, 2048, 1u << 20}}, "leaves its extended"},
    };
    for (const Case& c : cases) {
        TestDirectory dir;
        const std::string path = MakeMbr(dir);
        PutMbr(path, c.lba, c.entries);
        ExpectRuntimeError(c.name, c.message, [&] { ReadPartitionTable(DiskFile(path)); });
    }
}

// A file of zeros has no boot signature, which gives an empty table and not an exception.
TEST(PartitionTable, DiskWithoutSignatureIsRaw) {
    TestDirectory dir;
    const std::string path = dir / "raw.img";
    std::ofstream(path).close();
    std::filesystem::resize_file(path, kMiB);
    const PartitionTable table = ReadPartitionTable(DiskFile(path));
    EXPECT_EQ(table.style, PartitionStyle::Raw);
    EXPECT_TRUE(table.partitions.empty());
}

// Tables written by the system's partitioning tools read back with the same extents.
TEST(PartitionTable, ReadsTablesOfPartitioningTools) {
    if (std::system("command -v sfdisk >/dev/null 2>&1 && command -v sgdisk >/dev/null 2>&1") !=
        0) {
        GTEST_SKIP() << "sfdisk or sgdisk missing";
    }
    TestDirectory dir;
    const std::string mbr = dir / "sfdisk.img";
    const std::string gpt = dir / "sgdisk.img";
    // sgdisk makes partitions 1 and 3 but no 2, which shows that numbers follow the entry slot and
    // gaps stay open.
    const std::string script =
        "truncate -s 64M " + mbr + " " + gpt +
        " && printf 'label: dos\\n2048,8192,7\\n10240,40960,5\\n12288,8192,83\\n22528,8192,83\\n' "
        "| "
        "sfdisk -q " +
        mbr + " >/dev/null" + " && sgdisk -o -n 1:2048:+8M -n 3:0:+16M " + gpt + " >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    const PartitionTable dos = ReadPartitionTable(DiskFile(mbr));
    ASSERT_EQ(dos.style, PartitionStyle::Mbr);
    ASSERT_NE(dos.Find(1), nullptr);
    EXPECT_EQ(dos.Find(1)->length, 8192u * 512);
    ASSERT_NE(dos.Find(5), nullptr);
    ASSERT_NE(dos.Find(6), nullptr);
    EXPECT_EQ(dos.Find(6)->length, 8192u * 512);
    EXPECT_EQ(dos.Find(5)->offset, 12288u * 512);
    EXPECT_EQ(dos.Find(6)->offset, 22528u * 512);
    const PartitionTable guid = ReadPartitionTable(DiskFile(gpt));
    ASSERT_EQ(guid.style, PartitionStyle::Gpt);
    ASSERT_NE(guid.Find(3), nullptr);
    EXPECT_EQ(guid.Find(3)->length, 16 * kMiB);
    EXPECT_EQ(guid.Find(2), nullptr);
}

}  // namespace
}  // namespace partition_table_test
}  // namespace vyr::host
