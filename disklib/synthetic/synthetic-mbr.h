#pragma once
// The master boot record and the chain of extended boot records of an MBR-partitioned replica disk.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disklib/lba.h"

namespace vyr::disklib {

// One partition slot; type 0 is an unused slot, 0x05 and 0x0F link to the next extended boot
// record.
struct SyntheticMbrPartition {
    std::uint64_t offset = 0;  // bytes from the start of the disk
    std::uint64_t length = 0;  // bytes
    std::uint8_t type = 0;
    bool bootable = false;
};

// The boot records in chain order, each at its byte offset on the disk.
struct SyntheticMbr {
    struct Record {
        std::uint64_t offset = 0;
        std::shared_ptr<const ISyntheticLbaDevice> device;
    };
    std::vector<Record> records;
};

// Turns a flat list of slots, read in groups of four (group 0 the MBR, group k the k-th EBR), into
// boot records. Logical partitions are addressed relative to their own EBR, links relative to the
// first extended partition, as the MBR scheme requires.
class SyntheticMbrBuilder {
public:
    // Throws RuntimeException "Invalid disk sector size: N" unless the sector size is 512 or 4096.
    SyntheticMbrBuilder(std::string bootCodePath, std::uint32_t signature, std::uint64_t capacity,
                        std::uint64_t sectorSize);

    void AddPartition(std::uint64_t offset, std::uint64_t length, std::uint8_t type, bool bootable);

    // Throws RuntimeException, building nothing, on: no slots or a count that is not a multiple of
    // 4; offsets and lengths not aligned to the sector size; a partition beyond the capacity;
    // overlapping partitions or boot records; a sector field that does not fit its 32-bit form; a
    // group with more than one link or, unless it is the last, none.
    SyntheticMbr BuildMbr() const;

private:
    std::string mBootCodePath;
    std::uint32_t mSignature;
    std::uint64_t mCapacity;
    std::uint64_t mSectorSize;
    std::vector<SyntheticMbrPartition> mSlots;
};

// Throws RuntimeException "Invalid disk sector size: N" unless size is 512 or 4096.
void CheckDiskSectorSize(std::uint64_t size);

}  // namespace vyr::disklib
