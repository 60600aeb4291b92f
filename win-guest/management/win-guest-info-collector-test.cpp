/*
 * Runs the collectors on a machine made of one MBR and one GPT disk, and checks the report in its
 * JSON form together with the log records written on the way. The fixture builds the machine for
 * each test and skips the test when that fails. A log capture has to be in place before the
 * collecting call. The last test needs no machine and checks the text formatters alone.
 */
#include "win-guest/management/win-guest-info-collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "common/windows/win-test-support.h"
#include "contracts/replies-json.h"
#include "win-guest/management/two-disk-machine-test-support.h"
#include "win-guest/vds/vds.h"

namespace vyr::win_guest {
namespace {

using namespace VyrGuestContracts;

class GuestInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests below may take the
        // machine for granted.
        if (!mMachine.Make()) {
            GTEST_SKIP() << "sfdisk missing";
        }
    }
    // The framework makes a new fixture object for each test, so no test sees a machine that
    // another one has used.
    test::TwoDiskMachine mMachine;
};

TEST_F(GuestInfoTest, ReportOfTheTwoDiskMachine) {
    // Must stand before the collecting call, since the checks at the end search for records
    // written during it.
    vyr::test::ThreadLogCapture log;
    const GetGuestInfoResponse response = CollectGuestInfo();
    // The checks go through the JSON conversion, so they cover the field names and value forms of
    // the reply as well as the collected values.
    const nlohmann::json json = response;

    EXPECT_EQ(json["osInfo"]["version"], "10.0.20348");
    const uint64_t memory = json["systemInfo"]["totalMemoryBytes"];
    EXPECT_GT(memory, 0u);
    // CollectSystemInfo clears the low 20 bits, so the remainder is 0 whatever amount the host
    // has; the amount itself is not pinned.
    EXPECT_EQ(memory % (1u << 20), 0u) << "whole MiB";
    EXPECT_GE(json["systemInfo"]["cpuCoresCount"].get<uint64_t>(), 1u);
    // Passes with an empty list too, so the test does not need a host with a network adapter.
    for (const auto& adapter : json["networkAdapters"]) {
        EXPECT_NE(adapter["friendlyName"], "lo") << "loopback adapters are left out";
    }

    const auto& disks = json["storageLayout"]["disks"];
    // ASSERT rather than EXPECT, because the lines below index both disks.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]["diskNumber"], 0);
    EXPECT_EQ(disks[1]["diskNumber"], 1);
    EXPECT_EQ(disks[0]["driveLayout"]["partitionStyle"], "MBR");
    EXPECT_TRUE(disks[0]["driveLayout"]["partitions"][0]["bootable"]);
    const auto& gpt = disks[1]["driveLayout"];
    EXPECT_EQ(gpt["partitionStyle"], "GPT");
    ASSERT_EQ(gpt["partitions"].size(), 3u);
    EXPECT_EQ(gpt["partitions"][0]["name"], "EFI system partition");
    EXPECT_EQ(gpt["partitions"][1]["name"], "Microsoft reserved partition");
    EXPECT_EQ(gpt["partitions"][2]["name"], "Basic data partition");

    // Volumes in the system's order, with lower-case GUIDs, roles and the VDS type.
    const auto& volumes = json["storageLayout"]["volumes"];
    ASSERT_EQ(volumes.size(), 3u);
    // One row per volume. The first and third start at the same offset, 2048 * 512 = 1048576, and
    // are told apart by the disk number. Role bits 4 are the ones the log shows as 'Boot' for the
    // Windows volume.
    struct Expected {
        const char* id;
        uint32_t roles;
        const char* label;
        const char* fileSystem;
        uint32_t disk;
        uint64_t offset;
    };
    const Expected expected[] = {
        {"e0e0e0e0-0000-4000-8000-000000000001", 2, "", "FAT32", 1, 2048 * 512},
        {"e0e0e0e0-0000-4000-8000-000000000003", 4, "Windows", "NTFS", 1, 6144 * 512},
        {"d0d0d0d0-0000-4000-8000-000000000001", 0, "Data", "NTFS", 0, 2048 * 512},
    };
    // The index is added to each message, so a failure names the row of the table it belongs to.
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& v = volumes[i];
        EXPECT_EQ(v["id"], expected[i].id) << i;
        EXPECT_EQ(v["roles"], expected[i].roles) << i;
        EXPECT_EQ(v["label"], expected[i].label) << i;
        EXPECT_EQ(v["filesystemType"], expected[i].fileSystem) << i;
        EXPECT_EQ(v["vdsType"], "VDS_VT_SIMPLE") << i;
        EXPECT_EQ(v["vdsOfflineStatus"], false) << i;
        // Each of these volumes lies in one piece on one disk; the ASSERT guards the extents[0]
        // reads that follow.
        ASSERT_EQ(v["extents"].size(), 1u) << i;
        EXPECT_EQ(v["extents"][0]["diskNumber"], expected[i].disk) << i;
        EXPECT_EQ(v["extents"][0]["startingOffset"], expected[i].offset) << i;
    }
    EXPECT_EQ(volumes[1]["mountPoints"], nlohmann::json::array({"C:\\"}));
    // 65536 * 512 = 33554432 bytes, the same number as the extent length looked for in the log
    // below.
    EXPECT_EQ(volumes[1]["capacity"], 65536u * 512);

    // The ".System" log: disks, partitions, the role lines and the volumes.
    EXPECT_TRUE(
        log.Has("[WinDisk] Disk 0, name: 'Vyr Test Disk', capacity: 64.00 MB (67108864), "
                "bus type: file-backed virtual, read-only state: 'read-write'"));
    // Indent{2} gives eight spaces after the one in the format string, hence nine between the
    // bracket and the arrow.
    EXPECT_TRUE(
        log.Has("[WinDisk]         > Partition 1, type: 07 (NTFS/exFAT/IFS) bootable, "
                "offset: 1048576, length: 20971520"));
    EXPECT_TRUE(log.Has(
        "[WinVolume] Boot volume is 'e0e0e0e0-0000-4000-8000-000000000003', disk number: '1'"));
    EXPECT_TRUE(log.Has("[WinVolume] System volume device: \\Device\\HarddiskVolume1"));
    // This is the log side of the 0 in the third table row: the volume sits on the bootable MBR
    // partition, but on disk 0, while the system disk is 1, so it gets no role.
    EXPECT_TRUE(log.Has(
        "[WinVolume] Volume '\\\\?\\Volume{D0D0D0D0-0000-4000-8000-000000000001}' is an MBR boot "
        "volume, but it does not placed on windows system disk: '1'. System volume device name: "
        "\\Device\\HarddiskVolume1. Volume device name: \\Device\\HarddiskVolume4"));
    EXPECT_TRUE(log.Has(
        "[WinVolume] \\\\?\\Volume{E0E0E0E0-0000-4000-8000-000000000003}, type: 'DRIVE_FIXED', "
        "label: 'Windows', roles: 'Boot', file system: 'NTFS', DOS name: "
        "\"\\Device\\HarddiskVolume3\""));
    EXPECT_TRUE(log.Has("[WinVolume]         > Disk 1, offset: 3145728, length: 33554432"));
    // The VDS walk logs a volume under its device name, not under the GUID name that the fixed
    // volume walk prints.
    EXPECT_TRUE(
        log.Has("[WinVolume] Volume name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolume3, "
                "type: VDS_VT_SIMPLE, is online"));
}

TEST_F(GuestInfoTest, VdsVolumesByGuidWithTheirPacks) {
    vyr::test::ThreadLogCapture log;
    const VdsVolumeMap map = EnumerateVdsVolumes();
    // The map counts GUIDs, not volumes. Three volumes with one GUID path each give three entries.
    ASSERT_EQ(map.size(), 3u);
    // Ordered by the GUID: D0D0... before E0E0...
    EXPECT_EQ(map.begin()->first.ToString(), "d0d0d0d0-0000-4000-8000-000000000001");
    EXPECT_EQ(map.begin()->second->name, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4");
    for (const auto& [guid, info] : map) {
        EXPECT_EQ(info->type, kVdsVolumeTypeSimple);
        EXPECT_FALSE(info->offline);
        ASSERT_EQ(info->guidPathNames.size(), 1u);
    }
    EXPECT_TRUE(log.Has("[WinVolume] Enumerating VDS volumes"));
    EXPECT_TRUE(log.Has("[WinVolume]     GUID path names:"));
}

TEST(GuestInfoFormats, MacAddressAndVdsTypes) {
    EXPECT_EQ(FormatMacAddress({0x00, 0x15, 0x5d, 0x0a, 0x1b, 0x2c}), "00:15:5d:0a:1b:2c");
    // Empty braces fill all six bytes with zero, so an address that was never set still prints in
    // full length.
    EXPECT_EQ(FormatMacAddress({}), "00:00:00:00:00:00");
    EXPECT_EQ(FormatMacAddress({0xff, 0xfe, 0xab, 0xcd, 0xef, 0x10}), "ff:fe:ab:cd:ef:10");
    // 15 lies just past the last named type and comes back as its decimal text, so an unknown type
    // stays readable in the report.
    const std::pair<uint32_t, const char*> types[] = {
        {0, "VDS_VT_UNKNOWN"}, {10, "VDS_VT_SIMPLE"}, {11, "VDS_VT_SPAN"}, {12, "VDS_VT_STRIPE"},
        {13, "VDS_VT_MIRROR"}, {14, "VDS_VT_PARITY"}, {15, "15"}};
    for (const auto& [type, text] : types) {
        EXPECT_EQ(VdsVolumeTypeToString(type), text);
    }
}

}  // namespace
}  // namespace vyr::win_guest
