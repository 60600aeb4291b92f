#pragma once
// The first mebibyte of an LVM2 physical volume: label, PV header and a metadata area describing
// one volume group with one physical volume and linear logical volumes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disklib/lba.h"

namespace vyr::disklib {

// Seconds since 1970-01-01 UTC; injected so that generated metadata can be reproduced.
using LvmClock = std::function<std::int64_t()>;

// The system clock.
std::int64_t LvmSystemClock();

// Size of the generated array; the device reads as this array followed by zeros up to 1 MiB.
inline constexpr std::size_t kLvmConfigArraySize = 32768;
inline constexpr std::uint64_t kLvmConfigSize = 1048576;

class SyntheticLvmConfig : public ISyntheticLbaDevice {
public:
    SyntheticLvmConfig(std::vector<std::uint8_t> bytes, Lba extent);

    // Throws RuntimeException on a block size mismatch or "Unable to access data beyond device
    // boundary. Offset: ... Blocks: ... Device size: ...".
    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override;

    Lba Extent() const override { return mExtent; }

    const std::vector<std::uint8_t>& Content() const { return mBytes; }

private:
    std::vector<std::uint8_t> mBytes;
    Lba mExtent;
};

class SyntheticLvmConfigBuilder {
public:
    // Throws RuntimeException when the block size does not divide 1 MiB, the PV id is not 32
    // characters besides its dashes, the PV size is below the 1 MiB that precedes the first extent,
    // or a name or text cannot be written into the metadata as it stands.
    SyntheticLvmConfigBuilder(std::string vgId, std::string vgName, std::string pvId,
                              std::string pvDevice, std::uint64_t pvSize, std::uint64_t blockSize,
                              LvmClock clock = LvmSystemClock);

    // Appends one logical volume of `size` bytes; it gets size / 4 MiB extents.
    void AddLogicalVolume(std::string id, std::string name, std::uint64_t size);

    // The physical volume is named "pv<index>". Throws RuntimeException when the logical volumes
    // need more extents than the physical volume holds, or "Failed to generate LVM configuration"
    // when the metadata text does not fit the area (after the warning "[LVM] Config buffer too
    // small").
    std::shared_ptr<SyntheticLvmConfig> BuildLvmConfig(int index) const;

private:
    struct LogicalVolume {
        std::string id;
        std::string name;
        std::uint64_t size;
    };

    std::string MetadataText(const std::string& pvName, std::int64_t now) const;

    std::string mVgId;
    std::string mVgName;
    std::string mPvId;
    std::string mPvDevice;
    std::uint64_t mPvSize;
    Lba mConfigSize;
    LvmClock mClock;
    std::vector<LogicalVolume> mLogicalVolumes;
};

// The checksum of LVM2's on-disk format: reflected CRC-32 starting at 0xF597A6CF, no final
// inversion.
std::uint32_t LvmCrc(const std::uint8_t* data, std::size_t size);

}  // namespace vyr::disklib
