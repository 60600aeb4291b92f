/*
 * Checks the disk enumeration on a machine with an MBR and a GPT disk: first the returned records,
 * then the exact log, and last the empty result when no machine is set up. The records come back
 * sorted by disk number while the log keeps the order in which the devices were found, so the two
 * halves of the first test expect opposite orders.
 */
#include "win-guest/management/win-physical-disks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-test-support.h"
#include "win-guest/management/two-disk-machine-test-support.h"

namespace vyr::win_guest {
namespace {

using namespace VyrGuestContracts;

TEST(EnumeratePhysicalDisks, TwoDisksOfTheMachineInNumberOrderWithTheirLayouts) {
    test::TwoDiskMachine machine;
    if (!machine.Make()) {
        GTEST_SKIP() << "sfdisk missing";
    }
    // Starts after the machine is made, so nothing logged while building it can get into the exact
    // comparison below.
    vyr::test::ThreadLogCapture capture;
    const std::vector<GuestDisk> disks = EnumeratePhysicalDisks();
    ASSERT_EQ(disks.size(), 2u);

    const GuestDisk& mbr = disks[0];
    EXPECT_EQ(mbr.diskNumber, 0u);
    // 64 << 20 is 67108864, the number in brackets in the log lines below.
    EXPECT_EQ(mbr.capacity, 64u << 20);
    EXPECT_TRUE(mbr.isVirtualDisk);
    EXPECT_FALSE(mbr.isRemovable);
    EXPECT_EQ(mbr.logicalSectorSize, 512u);
    // The log prints this value as 'read-write'.
    EXPECT_EQ(mbr.readOnlyState, 2u);
    EXPECT_EQ(mbr.busType, "file-backed virtual");
    EXPECT_EQ(mbr.friendlyName, "Vyr Test Disk");
    EXPECT_EQ(mbr.devSetupInfo.devPath, "\\\\.\\PhysicalDrive0");
    EXPECT_FALSE(mbr.devSetupInfo.isExternalDisk);
    const auto* mbrLayout = std::get_if<GuestMbrDriveLayout>(&mbr.driveLayout);
    ASSERT_NE(mbrLayout, nullptr);
    EXPECT_EQ(mbrLayout->signature, 0x5eed0001u);
    // Only the first slot is in use; the other three are reported as empty entries and also appear
    // in the log.
    ASSERT_EQ(mbrLayout->partitions.size(), 4u) << "every primary slot";
    EXPECT_EQ(mbrLayout->partitions[0].number, 1u);
    EXPECT_EQ(mbrLayout->partitions[0].type, 7u);
    EXPECT_TRUE(mbrLayout->partitions[0].bootable);
    EXPECT_TRUE(mbrLayout->partitions[0].recognizedPartition);
    // 2048 * 512 = 1048576 bytes, and the length is 40960 * 512 = 20971520; the log shows both in
    // this form.
    EXPECT_EQ(mbrLayout->partitions[0].offset, 2048u * 512);
    EXPECT_EQ(mbrLayout->partitions[0].length, 40960u * 512);
    // Counted in sectors, while the offset above is in bytes; both give the same start of the
    // partition.
    EXPECT_EQ(mbrLayout->partitions[0].hiddenSectors, 2048u);
    EXPECT_EQ(mbrLayout->partitions[3].type, 0u);

    const GuestDisk& gpt = disks[1];
    EXPECT_EQ(gpt.diskNumber, 1u);
    EXPECT_EQ(gpt.friendlyName, "") << "a disk without a name property";
    const auto* gptLayout = std::get_if<GuestGptDriveLayout>(&gpt.driveLayout);
    ASSERT_NE(gptLayout, nullptr);
    EXPECT_EQ(gptLayout->diskId.ToString(), "6a6a6a6a-0000-4000-8000-00000000d15c");
    EXPECT_EQ(gptLayout->maxPartitionCount, 128u);
    // The first 34 sectors hold the protective MBR, the GPT header and 32 sectors of entries (128
    // entries of 128 bytes), so the usable space starts at byte 17408.
    EXPECT_EQ(gptLayout->startingUsableOffset, 34u * 512);
    // The disk has 131072 sectors. The last usable one is 131072 - 34 = 131038 and the first is
    // 34; counting both ends gives 131005 sectors, or 67074560 bytes.
    EXPECT_EQ(gptLayout->usableLength, (131072u - 34 - 34 + 1) * 512);
    ASSERT_EQ(gptLayout->partitions.size(), 3u);
    const char* names[] = {"EFI system partition", "Microsoft reserved partition",
                           "Basic data partition"};
    // ToString() without an argument gives lower-case text without braces, while the types in the
    // expected log lines stand in braces.
    const char* types[] = {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
                           "e3c9e316-0b5c-4db8-817d-f92df00215ae",
                           "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gptLayout->partitions[i].number, i + 1);
        EXPECT_EQ(gptLayout->partitions[i].name, names[i]);
        EXPECT_EQ(gptLayout->partitions[i].type.ToString(), types[i]);
    }
    EXPECT_EQ(gptLayout->partitions[2].offset, 6144u * 512);
    EXPECT_EQ(gptLayout->partitions[2].length, 65536u * 512);

    // The print-out: each disk, its device line and its layout, in enumeration order (1, then 0).
    const auto texts = capture.backend->Texts();
    // Partition ids are taken from the returned records, so the comparison proves that log and
    // record agree without fixing the ids. The MBR signature appears in decimal: 0x5eed0001 is
    // 1592590337.
    const std::vector<std::string> expected = {
        "[WinDisk] Enumerating installed physical disks",
        "[WinDisk] Disk 1, name: '', capacity: 64.00 MB (67108864), bus type: file-backed "
        "virtual, read-only state: 'read-write'",
        "[WinDisk]     Device: embedded, path: \\\\.\\PhysicalDrive1",
        "[WinDisk]         > Partition 1, type: {c12a7328-f81f-11d2-ba4b-00a0c93ec93b} (EFI "
        "system), id: " +
            gptLayout->partitions[0].id.ToString(true) + ", offset: 1048576, length: 1048576",
        "[WinDisk]         > Partition 2, type: {e3c9e316-0b5c-4db8-817d-f92df00215ae} (Microsoft "
        "reserved space), id: " +
            gptLayout->partitions[1].id.ToString(true) + ", offset: 2097152, length: 1048576",
        "[WinDisk]         > Partition 3, type: {ebd0a0a2-b9e5-4433-87c0-68b6b72699c7} (Basic "
        "data), id: " +
            gptLayout->partitions[2].id.ToString(true) + ", offset: 3145728, length: 33554432",
        "[WinDisk] Disk 0, name: 'Vyr Test Disk', capacity: 64.00 MB (67108864), bus type: "
        "file-backed virtual, read-only state: 'read-write'",
        "[WinDisk]     Device: embedded, path: \\\\.\\PhysicalDrive0",
        "[WinDisk]     Layout: MBR, signature: 1592590337",
        "[WinDisk]         > Partition 1, type: 07 (NTFS/exFAT/IFS) bootable, offset: 1048576, "
        "length: 20971520",
        "[WinDisk]         > Partition 0, type: 00 (Unused), offset: 0, length: 0",
        "[WinDisk]         > Partition 0, type: 00 (Unused), offset: 0, length: 0",
        "[WinDisk]         > Partition 0, type: 00 (Unused), offset: 0, length: 0",
    };
    // The disk without a name adds the device-setup layer's own level-1 record; leave it out.
    std::vector<std::string> info;
    for (const auto& line : capture.backend->Lines()) {
        if (line.level == kLogInfo) {
            info.push_back(line.text);
        }
    }
    // Compares the whole list, so a missing, additional or reordered INFO record fails the test as
    // much as a wrong text.
    EXPECT_EQ(info, expected);
}

TEST(EnumeratePhysicalDisks, NoHostMeansNoDisks) {
    // Stands in for the machine of the test above but has no disks set up in it; the enumeration
    // must then return an empty list instead of throwing.
    platform::TempVyrRoot root;
    vyr::test::ThreadLogCapture capture;
    EXPECT_TRUE(EnumeratePhysicalDisks().empty());
}

}  // namespace
}  // namespace vyr::win_guest
