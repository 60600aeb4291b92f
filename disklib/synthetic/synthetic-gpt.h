#pragma once
// The two ends of a GUID-partitioned replica disk: protective MBR, primary header and entry array
// at the start; backup entry array and backup header at the end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "disklib/synthetic/synthetic-flat-dev.h"

namespace vyr::disklib {

struct SyntheticGptPartition {
    Guid uniqueGuid;
    Guid typeGuid;
    std::uint64_t attributes = 0;
    std::uint64_t offset = 0;  // bytes from the start of the disk
    std::uint64_t length = 0;  // bytes
};

// Byte ranges of the two table areas.
struct SyntheticGptLayout {
    std::uint64_t primaryOffset = 0;
    std::uint64_t primarySize = 0;
    std::uint64_t secondaryOffset = 0;
    std::uint64_t secondarySize = 0;

    friend bool operator==(const SyntheticGptLayout&, const SyntheticGptLayout&) = default;
};

struct SyntheticGpt {
    SyntheticGptLayout layout;
    std::shared_ptr<const ISyntheticLbaDevice> primary;
    std::shared_ptr<const ISyntheticLbaDevice> secondary;
};

inline constexpr std::uint64_t kGptEntrySize = 128;
inline constexpr std::uint64_t kGptEntriesPerStep = 128;
inline constexpr std::size_t kGptHeaderSize = 92;

// The partition entry array: the entry count rounded up to a multiple of 128, in whole sectors. One
// instance serves as both the primary and the backup array.
class SyntheticGptPartitionsDev : public SyntheticFlatDev {
public:
    // Throws RuntimeException when an offset or length is not a multiple of the sector size.
    SyntheticGptPartitionsDev(const std::vector<SyntheticGptPartition>& partitions,
                              std::uint64_t sectorSize);

    std::uint32_t EntryCount() const { return mEntryCount; }

    // Failures are rethrown as "Failed to read GPT partition table. Offset: ... Number of blocks:
    // ...".
    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override;

private:
    std::uint32_t mEntryCount = 0;
};

// One sector holding a GPT header; its sector size is the block size of myLba.
class SyntheticGptHeaderDev : public SyntheticFlatDev {
public:
    SyntheticGptHeaderDev(Lba myLba, Lba alternateLba, Lba entryLba, Lba firstUsableLba,
                          Lba lastUsableLba, const Guid& diskGuid,
                          const SyntheticGptPartitionsDev& partitions);

    // Failures are rethrown as "Failed to read GPT header. Offset: ... Number of blocks: ...".
    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override;
};

class SyntheticGptBuilder {
public:
    // Throws RuntimeException "Invalid disk sector size: N" unless the sector size is 512 or 4096.
    SyntheticGptBuilder(std::string bootCodePath, const Guid& diskGuid, std::uint64_t capacity,
                        std::uint64_t sectorSize);

    void AddPartition(const Guid& uniqueGuid, const Guid& typeGuid, std::uint64_t attributes,
                      std::uint64_t offset, std::uint64_t length);

    // Checks the partitions (at least one, none empty, in disk order without overlap, all between
    // the primary and the backup area) and returns where the two areas lie. Throws
    // RuntimeException.
    SyntheticGptLayout BuildGptLayout() const;

    // Throws RuntimeException as BuildGptLayout, and on sizes not aligned to the sector size.
    SyntheticGpt BuildGpt() const;

private:
    std::string mBootCodePath;
    Guid mDiskGuid;
    std::uint64_t mCapacity;
    std::uint64_t mSectorSize;
    std::vector<SyntheticGptPartition> mPartitions;
};

}  // namespace vyr::disklib
