/*
 * Partitions image files with sfdisk, reads their tables back and checks the replies to the layout
 * and descriptor requests field by field. MakeDisk builds an image, opens it and parses its table
 * into a DiskModel; Layout sends that model through AnswerDiskControl and returns the raw reply,
 * which U32 and U64 pick apart as little-endian numbers. MBR, GPT and raw tables are covered, and
 * so are buffers too small for the reply. The tests are skipped where sfdisk is missing.
 */
#include "host/drive-layout-answer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "host/byte-order.h"
#include "host/disk-file.h"
#include "host/storage-answers.h"
#include "host/test-support.h"

namespace vyr::host {
namespace {

using testing::TestDirectory;

// Nothing here checks that the field lies inside the vector, so the tests assert the size of a
// reply before they read from it.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
    return LoadLe<uint32_t>(reinterpret_cast<const std::byte*>(bytes.data() + at));
}
uint64_t U64(const std::vector<uint8_t>& bytes, size_t at) {
    return LoadLe<uint64_t>(reinterpret_cast<const std::byte*>(bytes.data() + at));
}

class DriveLayoutAnswerTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so a machine without the tool
    // reports skipped tests and not failures.
    void SetUp() override {
        if (std::system("command -v sfdisk >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "sfdisk missing";
        }
    }

    // A 64 MiB disk partitioned by sfdisk with `script`.
    DiskModel MakeDisk(const std::string& name, const std::string& script) {
        const std::string path = dir_ / name;
        // The script reaches the shell in single quotes as printf's format, where the two
        // characters \n become a line break; a single quote or a percent sign in a script would be
        // misread.
        const std::string command = "truncate -s 64M " + path + " && printf '" + script +
                                    "' | sfdisk -q " + path + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        DiskModel disk;
        disk.number = 3;
        disk.path = path;
        // Opened after sfdisk has finished: DiskFile takes the size at opening, and the table is
        // parsed from what the image holds by then.
        disk.file = std::make_shared<DiskFile>(path);
        disk.table = ReadPartitionTable(*disk.file);
        return disk;
    }

    std::vector<uint8_t> Layout(const DiskModel& disk) {
        // 1 MiB is far more room than the largest layout here needs (1200 bytes), so a failed
        // status is not a matter of capacity.
        const auto reply = AnswerDiskControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 1 << 20);
        EXPECT_EQ(reply.status, platform::STATUS_SUCCESS);
        EXPECT_EQ(reply.information, reply.data.size());
        return reply.data;
    }

    TestDirectory dir_;
};

TEST_F(DriveLayoutAnswerTest, MbrListsEverySlotAndTheLogicalPartitions) {
    const DiskModel disk = MakeDisk(
        "mbr.img",
        "label: dos\\nlabel-id: 0x12345678\\n2048,8192,7,*\\n10240,40960,5\\n12288,8192,83\\n");
    const auto bytes = Layout(disk);
    // Four primary slots and four entries for the single logical partition: 48 + 8 * 144 = 1200
    // bytes.
    ASSERT_EQ(bytes.size(), 48u + 8 * 144);
    EXPECT_EQ(U32(bytes, 0), 0u);  // MBR
    EXPECT_EQ(U32(bytes, 4), 8u);
    EXPECT_EQ(U32(bytes, 8), 0x12345678u);
    struct Entry {
        uint32_t number;
        uint64_t offset;
        uint64_t length;
        uint8_t type;
        uint8_t boot;
        uint8_t recognized;
        uint32_t hidden;
    };
    // In reply order. The extended partition fills slot 2 with number 0. The logical one opens the
    // second group of four and counts its hidden sectors from the start of the extended partition:
    // 12288 - 10240 = 2048.
    const Entry expected[] = {
        {1, 2048 * 512, 8192 * 512, 0x07, 1, 1, 2048},
        {0, 10240 * 512, 40960 * 512, 0x05, 0, 0, 10240},
        {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0},
        {5, 12288 * 512, 8192 * 512, 0x83, 0, 0, 12288 - 10240},
        {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const size_t at = 48 + i * 144;
        const Entry& e = expected[i];
        EXPECT_EQ(U32(bytes, at), 0u) << i;
        EXPECT_EQ(U64(bytes, at + 8), e.offset) << i;
        EXPECT_EQ(U64(bytes, at + 16), e.length) << i;
        EXPECT_EQ(U32(bytes, at + 24), e.number) << i;
        EXPECT_EQ(bytes[at + 32], e.type) << i;
        EXPECT_EQ(bytes[at + 33], e.boot) << i;
        EXPECT_EQ(bytes[at + 34], e.recognized) << i;
        EXPECT_EQ(U32(bytes, at + 36), e.hidden) << i;
    }
}

TEST_F(DriveLayoutAnswerTest, GptGivesTheHeadersAreaAndNamedEntries) {
    const DiskModel disk =
        MakeDisk("gpt.img",
                 "label: gpt\\nlabel-id: 11111111-2222-3333-4444-555555555555\\nfirst-lba: 34\\n"
                 "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI "
                 "system partition\"\\n"
                 "start=4096, size=32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic "
                 "data\"\\n");
    const auto bytes = Layout(disk);
    ASSERT_EQ(bytes.size(), 48u + 2 * 144);
    EXPECT_EQ(U32(bytes, 0), 1u);  // GPT
    EXPECT_EQ(U32(bytes, 4), 2u);
    // The disk GUID in its stored (mixed-endian) layout.
    EXPECT_EQ(U32(bytes, 8), 0x11111111u);
    EXPECT_EQ(U64(bytes, 24), 34u * 512);
    // 64 MiB are 131072 sectors. With 34 sectors ahead of the usable area and 33 behind it,
    // sectors 34 to 131038 are usable, which makes 131005.
    EXPECT_EQ(U64(bytes, 32), (131072u - 34 - 34 + 1) * 512);
    EXPECT_EQ(U32(bytes, 40), 128u);
    const size_t second = 48 + 144;
    EXPECT_EQ(U32(bytes, second), 1u);
    EXPECT_EQ(U64(bytes, second + 8), 4096u * 512);
    EXPECT_EQ(U64(bytes, second + 16), 32768u * 512);
    EXPECT_EQ(U32(bytes, second + 24), 2u);
    EXPECT_EQ(U32(bytes, second + 32), 0xEBD0A0A2u);
    const char16_t* name = u"Basic data";
    // Eleven units for a name of ten: the last one compares the literal's terminating zero with
    // the zero after the name in the reply.
    for (size_t k = 0; k < 11; ++k) {
        EXPECT_EQ(LoadLe<uint16_t>(reinterpret_cast<const std::byte*>(bytes.data()) + second + 72 +
                                   2 * k),
                  name[k])
            << k;
    }
}

TEST_F(DriveLayoutAnswerTest, ShortBufferAndRawDiskAndDescriptor) {
    // One primary partition still yields four slot entries, 48 + 4 * 144 = 624 bytes, so room for
    // three entries is refused.
    const DiskModel disk = MakeDisk("small.img", "label: dos\\n2048,8192,7\\n");
    EXPECT_EQ(AnswerDiskControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 48 + 3 * 144).status,
              platform::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(AnswerDiskControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 48 + 4 * 144).status,
              platform::STATUS_SUCCESS);
    // The copy shares the open file with disk; giving it a default table makes a raw disk without
    // a second image.
    DiskModel raw = disk;
    raw.table = PartitionTable{};
    const auto rawBytes = Layout(raw);
    ASSERT_EQ(rawBytes.size(), 48u);
    EXPECT_EQ(U32(rawBytes, 0), 2u);
    EXPECT_EQ(U32(rawBytes, 4), 0u);
    // The device descriptor: the bus of an image file; a short buffer gets what fits.
    const uint8_t query[12] = {};
    const auto descriptor = AnswerDiskControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, query, 64);
    ASSERT_EQ(descriptor.status, platform::STATUS_SUCCESS);
    ASSERT_EQ(descriptor.data.size(), kDeviceDescriptorSize);
    EXPECT_EQ(U32(descriptor.data, 28), kBusTypeFileBackedVirtual);
    EXPECT_EQ(AnswerDiskControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, query, 8).data.size(), 8u);
}

}  // namespace
}  // namespace vyr::host
