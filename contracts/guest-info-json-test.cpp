/*
 * Builds guest records by hand, runs them through their JSON writers with Written and compares
 * whole texts, so a renamed key or a changed number form shows as a string difference. One test
 * covers records that write; the other covers enumeration values outside their list, for which
 * Written gives the exception's text. RawDisk supplies the disk that both tests nest in a storage
 * layout. Expected keys stand in alphabetical order because nlohmann::json keeps object members
 * sorted, whatever order the writers assign them in.
 */
#include "contracts/guest-info-json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "contracts/json-test-support.h"

namespace {

using namespace VyrGuestContracts;
using vyr::contracts::test::Written;

// Parsed from upper case with braces but expected in lower case without them, so the GPT cases
// also pin the form that ToString gives.
const vyr::Guid kGuid = vyr::Guid::Parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");

// One raw partition spans the whole 1 MiB disk. The members left unset here still appear in the
// expected text, which shows that defaults are written, not skipped.
GuestDisk RawDisk() {
    GuestDisk disk;
    disk.diskNumber = 2;
    disk.capacity = 1 << 20;
    disk.logicalSectorSize = 512;
    disk.busType = "SATA";
    disk.friendlyName = "Disk";
    // The value is \\?\scsi#disk. JSON escapes each backslash again, which is why the raw string
    // expected below has twice as many.
    disk.devSetupInfo = {"\\\\?\\scsi#disk", true};
    GuestRawDriveLayout raw;
    raw.partitions.push_back({PartitionStyle::RAW, 0, 0, 1 << 20});
    // A new GuestDisk holds the GPT alternative; this assignment switches it to RAW, which the
    // std::get in the second test relies on.
    disk.driveLayout = raw;
    return disk;
}

TEST(GuestInfoJson, Records) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // With no optional set, only "type" may appear in the output.
    GuestOsInfo os;
    GuestOsInfo fullOs{GuestOsType::Linux, "6.1", "Debian 12", "x86_64"};
    GuestFilterInfo filter{GuestFilterStatus::INSTALLED, std::nullopt};
    GuestFilterInfo active{GuestFilterStatus::ACTIVE, "1.2.3.4"};
    // Attributes have the top and bottom bits set. They must come out as 9223372036854775809; a
    // signed 64-bit conversion would print a negative number.
    GuestGptPartition gptPartition{PartitionStyle::GPT, 1,    1048576, 4096, kGuid, kGuid,
                                   0x8000000000000001,  "EFI"};
    GuestGptDriveLayout gpt{PartitionStyle::GPT, kGuid, 128, 17408, 1031168, {gptPartition}};
    // The signature is written in decimal: 0x12345678 becomes 305419896.
    GuestMbrDriveLayout mbr{
        PartitionStyle::MBR, 0x12345678, {{PartitionStyle::MBR, 1, 512, 1024, 7, true, true, 1}}};
    GuestNetworkAdapter adapter{"{a}",      "eth0", "52-54-00-12-34-56", {{"IPv4", "10.0.0.2", 24}},
                                "10.0.0.1", true,   {"10.0.0.53"},       {}};
    // Only the id and one extent are set, so the expected text pins every other default: empty
    // strings, zeros, false and an empty mountPoints array.
    GuestVolume volume;
    volume.id = "v";
    volume.extents.push_back({2, 512, 1024});
    GuestStorageLayout storage;
    storage.disks.push_back(RawDisk());
    const Case cases[] = {
        {Written(os), R"({"type":"Windows"})"},
        {Written(fullOs),
         R"({"machine":"x86_64","release":"6.1","type":"Linux","version":"Debian 12"})"},
        {Written(GuestSystemInfo{8589934592, 4}),
         R"({"cpuCoresCount":4,"totalMemoryBytes":8589934592})"},
        {Written(filter), R"({"status":"INSTALLED"})"},
        {Written(active), R"({"activeVersion":"1.2.3.4","status":"ACTIVE"})"},
        {Written(gptPartition),
         R"({"attributes":9223372036854775809,"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","length":4096,)"
         R"("name":"EFI","number":1,"offset":1048576,"partitionStyle":"GPT",)"
         R"("type":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"},
        {Written(GuestDriveLayout(gpt)),
         R"({"diskId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","maxPartitionCount":128,"partitionStyle":"GPT",)"
         R"("partitions":[)" +
             nlohmann::json(gptPartition).dump() +
             R"(],"startingUsableOffset":17408,"usableLength":1031168})"},
        {Written(GuestDriveLayout(mbr)),
         R"({"partitionStyle":"MBR","partitions":[{"bootable":true,"hiddenSectors":1,"length":1024,"number":1,)"
         R"("offset":512,"partitionStyle":"MBR","recognizedPartition":true,"type":7}],"signature":305419896})"},
        {Written(RawDisk()),
         R"({"busType":"SATA","capacity":1048576,"devSetupInfo":{"devPath":"\\\\?\\scsi#disk","isExternalDisk":true},)"
         R"("diskNumber":2,"driveLayout":{"partitionStyle":"RAW","partitions":[{"length":1048576,"number":0,)"
         R"("offset":0,"partitionStyle":"RAW"}]},"friendlyName":"Disk","isRemovable":false,"isVirtualDisk":false,)"
         R"("logicalSectorSize":512,"readOnlyState":0})"},
        {Written(adapter),
         R"({"defaultGateway":"10.0.0.1","dhcpEnabled":true,"dnsServers":["10.0.0.53"],"friendlyName":"eth0",)"
         R"("gateways":[],"ipAddresses":[{"addressFamily":"IPv4","ip":"10.0.0.2","netMask":24}],)"
         R"("macAddress":"52-54-00-12-34-56","name":"{a}"})"},
        {Written(volume),
         R"({"capacity":0,"extents":[{"diskNumber":2,"extentLength":1024,"startingOffset":512}],)"
         R"("filesystemType":"","id":"v","isClustered":false,"isCsv":false,"label":"","mountPoints":[],)"
         R"("name":"","roles":0,"vdsOfflineStatus":false,"vdsType":""})"},
        {Written(GuestStorageLayout{}), R"({"disks":[],"volumes":[]})"},
        {Written(storage),
         R"({"disks":[)" + nlohmann::json(RawDisk()).dump() + R"(],"volumes":[]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.written, c.expected);
    }
}

// The values used are the first ones past each list: 3 for the partition style and filter status,
// 2 for the operating system type.
TEST(GuestInfoJson, ValuesPastTheirTablesFailTheWholeWriting) {
    GuestStorageLayout storage;
    storage.disks.push_back(RawDisk());
    // The bad style sits in a partition inside a layout inside a disk, so the exception has to
    // pass through all those writers and leave no partial text.
    std::get<GuestRawDriveLayout>(storage.disks[0].driveLayout).partitions[0].partitionStyle =
        static_cast<PartitionStyle>(3);
    EXPECT_EQ(Written(storage), "invalid array<T, N> subscript");
    EXPECT_EQ(Written(GuestOsInfo{static_cast<GuestOsType>(2)}), "invalid array<T, N> subscript");
    EXPECT_EQ(Written(GuestFilterInfo{static_cast<GuestFilterStatus>(3)}),
              "invalid array<T, N> subscript");
}

}  // namespace
