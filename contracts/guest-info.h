/*
 * Holds the report as plain structs that own their texts and lists, with a default for each
 * number, flag and enumeration, so a partly filled record can still be written. GPT, MBR and raw
 * disks each have their own partition and layout types, and the variant in GuestDisk selects one
 * of them. The style is repeated in the layout and in each partition, and nothing here keeps those
 * copies in agreement with the chosen alternative. Records are also initialised by position, so
 * reordering members of like types changes meaning without a compile error.
 */
#pragma once
// The guest information report: operating system, memory and processors, network adapters, disks
// with their drive layouts, volumes and the filter's state. Written only (by "System.GetGuestInfo"
// and the tool).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/guid.h"
#include "contracts/enumerations.h"

namespace VyrGuestContracts {

struct GuestOsInfo {
    // There is no "unknown" value: a record nobody fills in reports Windows.
    GuestOsType type = GuestOsType::Windows;
    // Unset and empty differ in the output: an unset optional has no key, an empty string is
    // written as "".
    std::optional<std::string> release;
    std::optional<std::string> version;
    std::optional<std::string> machine;
};

struct GuestSystemInfo {
    std::uint64_t totalMemoryBytes = 0;
    std::uint64_t cpuCoresCount = 0;
};

struct GuestIpAddress {
    // Free text such as "IPv4", not an enumeration, so no value is rejected on writing.
    std::string addressFamily;
    std::string ip;
    std::uint32_t netMask = 0;
};

struct GuestNetworkAdapter {
    std::string name;
    std::string friendlyName;
    std::string macAddress;
    std::vector<GuestIpAddress> ipAddresses;
    std::string defaultGateway;
    bool dhcpEnabled = false;
    std::vector<std::string> dnsServers;
    std::vector<std::string> gateways;
};

struct GuestDevSetupInfo {
    std::string devPath;
    bool isExternalDisk = false;
};

struct GuestGptPartition {
    PartitionStyle partitionStyle = PartitionStyle::GPT;
    std::uint32_t number = 0;
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    // A GUID here, whereas the MBR partition's type is a number.
    vyr::Guid type;
    vyr::Guid id;
    std::uint64_t attributes = 0;
    std::string name;
};

struct GuestMbrPartition {
    PartitionStyle partitionStyle = PartitionStyle::MBR;
    std::uint32_t number = 0;
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    std::uint32_t type = 0;    // the partition type code
    bool bootable = false;
    bool recognizedPartition = false;
    std::uint32_t hiddenSectors = 0;
};

struct GuestRawPartition {
    PartitionStyle partitionStyle = PartitionStyle::RAW;
    std::uint32_t number = 0;
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
};

struct GuestGptDriveLayout {
    PartitionStyle partitionStyle = PartitionStyle::GPT;
    vyr::Guid diskId;
    // Separate from the size of partitions: a layout may state 128 and list a single partition.
    std::uint32_t maxPartitionCount = 0;
    std::uint64_t startingUsableOffset = 0;  // bytes
    std::uint64_t usableLength = 0;          // bytes
    std::vector<GuestGptPartition> partitions;
};

struct GuestMbrDriveLayout {
    PartitionStyle partitionStyle = PartitionStyle::MBR;
    std::uint32_t signature = 0;
    std::vector<GuestMbrPartition> partitions;
};

struct GuestRawDriveLayout {
    PartitionStyle partitionStyle = PartitionStyle::RAW;
    // Starts empty; a raw disk lists a partition only if the code that fills the record adds one.
    std::vector<GuestRawPartition> partitions;
};

// Alternatives in this order: 0 GPT, 1 MBR, 2 RAW; written as the object of the one it holds.
using GuestDriveLayout =
    std::variant<GuestGptDriveLayout, GuestMbrDriveLayout, GuestRawDriveLayout>;

struct GuestDisk {
    std::uint32_t diskNumber = 0;
    std::uint64_t capacity = 0;  // bytes
    bool isVirtualDisk = false;
    bool isRemovable = false;
    std::uint32_t logicalSectorSize = 0;  // bytes
    std::uint32_t readOnlyState = 0;
    std::string busType;
    std::string friendlyName;
    GuestDevSetupInfo devSetupInfo;
    // A default variant holds its first alternative, so a disk whose layout is never assigned is
    // written as a GPT disk with no partitions. Assign the MBR or RAW layout explicitly.
    GuestDriveLayout driveLayout;
};

// One extent names one disk, so a volume spread over two disks needs at least two extents.
struct GuestVolumeExtent {
    std::uint32_t diskNumber = 0;
    std::uint64_t startingOffset = 0;  // bytes
    std::uint64_t extentLength = 0;    // bytes
};

struct GuestVolume {
    std::string id;
    std::string name;
    std::string label;
    std::string filesystemType;
    std::uint64_t capacity = 0;  // bytes
    bool isClustered = false;
    bool isCsv = false;
    std::uint32_t roles = 0;  // role bits
    std::string vdsType;
    bool vdsOfflineStatus = false;
    std::vector<GuestVolumeExtent> extents;
    std::vector<std::string> mountPoints;
};

// Volumes refer to disks by number through their extents, not by position in the disks list, so
// reordering disks does not break the link.
struct GuestStorageLayout {
    std::vector<GuestDisk> disks;
    std::vector<GuestVolume> volumes;
};

struct GuestFilterInfo {
    GuestFilterStatus status = GuestFilterStatus::NOT_INSTALLED;
    // Independent of status; whoever fills the record decides whether the two fit together.
    std::optional<std::string> activeVersion;
};

}  // namespace VyrGuestContracts
