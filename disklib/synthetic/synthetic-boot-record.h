#pragma once
// Master and extended boot records (MBR, EBR) as synthetic devices.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disklib/synthetic/synthetic-flat-dev.h"

namespace vyr::disklib {

// One 16-byte partition record of a boot record; the CHS fields are always written as zero.
struct MbrPartitionRecord {
    static constexpr std::size_t kSize = 16;

    std::uint8_t status = 0;  // 0x80 when bootable, else 0
    std::uint8_t type = 0;
    std::uint32_t firstSector = 0;  // relative, see SyntheticMbrBuilder
    std::uint32_t sectors = 0;

    void Store(std::uint8_t* at) const;
};

// Boot record layout: boot program (0..439), disk signature (440), records (446 + 16 * i), 0x55
// 0xAA (510).
inline constexpr std::size_t kBootRecordSize = 512;
inline constexpr std::size_t kDiskSignatureOffset = 440;
inline constexpr std::size_t kPartitionRecordsOffset = 446;
inline constexpr std::size_t kBootSignatureOffset = 510;

// A boot record served as one block: its extent is {content size, 1}, so it is read in its own
// size.
class SyntheticBootRecordDev : public SyntheticFlatDev {
public:
    // The primary record (MBR) with up to 4 records. With an empty boot code path the built-in boot
    // program fills bytes 0..439 and the record is one sector. Otherwise the record spans the
    // sectors up to the first record's first sector (at least one), all read from the file, which
    // thus supplies the boot program and the gap before the first partition; the file's partition
    // records are cleared. Throws RuntimeException on more than 4 records, a buffer below 512
    // bytes, or a boot code file that cannot be read in full.
    static std::shared_ptr<SyntheticBootRecordDev> CreatePrimary(
        std::span<const MbrPartitionRecord> records, std::uint64_t sectorSize,
        const std::string& bootCodePath, std::uint32_t signature);

    // An extended boot record (EBR) of one sector with up to 2 records and no boot program.
    static std::shared_ptr<SyntheticBootRecordDev> CreateExtended(
        std::span<const MbrPartitionRecord> records, std::uint64_t sectorSize);

    // Read in the device's own block size; failures are rethrown as RuntimeException "Failed to
    // read boot record from the disk <signature>. Offset: ... Number of blocks: ..." with the cause
    // nested.
    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override;

    SyntheticBootRecordDev(std::vector<std::uint8_t> bytes, Lba extent);
};

}  // namespace vyr::disklib
