#pragma once
// The replica disk as the management side describes it: its id, its geometry, its partition table
// (GPT or MBR) and, for each partition, what it holds. A partition may hold nothing that is
// replicated, one protected volume, or an LVM2 physical volume with its logical volumes. The disk
// entry builder (disk-entries.h) turns this description into one entry per range of the replica disk.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/guid.h"

namespace vyr::guest {

// One protected volume that fills a partition.
struct SyntheticVolumeConfig {
    std::u16string device;        // Windows device path of the protected volume
    std::string id;               // the volume's identifier; the entry's name
    std::uint64_t capacity = 0;   // bytes
    std::string filesystemType;   // exactly "swap" makes the entry a generated swap header
    std::string swapUuid;         // 36-character UUID text of a swap area
};

struct SyntheticLvmVolumeConfig {
    std::string id;    // the entry's name and the LV id written into the metadata
    std::string name;  // the LV name written into the metadata
    std::u16string device;
    std::uint64_t offset = 0;  // bytes from the start of the disk
    std::uint64_t size = 0;    // bytes
    std::string filesystemType;
    std::string swapUuid;
};

struct SyntheticLvmGroupConfig {
    std::string vgId;
    std::string vgName;
    std::string pvId;
    std::string pvDevice;
    std::uint64_t pvSize = 0;  // bytes
    std::vector<SyntheticLvmVolumeConfig> volumes;
};

// Nothing replicated (the partition is only described in the table), one volume, or LVM groups.
using SyntheticPartitionContent =
    std::variant<std::monostate, SyntheticVolumeConfig, std::vector<SyntheticLvmGroupConfig>>;

struct SyntheticGptPartitionConfig {
    Guid uniqueGuid;
    Guid typeGuid;
    std::uint64_t attributes = 0;
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    SyntheticPartitionContent content;
};

// Slots are read in groups of four: group 0 is the MBR, group k the k-th EBR.
struct SyntheticMbrPartitionConfig {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    std::uint8_t type = 0;     // 0: empty slot; 0x05 and 0x0F: link to the next EBR
    bool bootable = false;
    SyntheticPartitionContent content;
};

struct SyntheticGptDiskConfig {
    std::string bootCodePath;  // empty: the built-in boot program
    std::uint32_t sectorSize = 0;
    std::uint8_t blockShift = 0;  // the replication block size is 2^blockShift bytes
    std::uint64_t capacity = 0;   // bytes
    Guid diskGuid;
    std::vector<SyntheticGptPartitionConfig> partitions;
};

struct SyntheticMbrDiskConfig {
    std::string bootCodePath;
    std::uint32_t signature = 0;
    std::uint32_t sectorSize = 0;
    std::uint8_t blockShift = 0;
    std::uint64_t capacity = 0;
    std::vector<SyntheticMbrPartitionConfig> partitions;
};

struct SyntheticDiskConfig {
    std::string diskId;
    std::variant<SyntheticGptDiskConfig, SyntheticMbrDiskConfig> layout;
};

}  // namespace vyr::guest
