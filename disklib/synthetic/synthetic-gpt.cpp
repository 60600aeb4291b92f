/*
 * Turns a list of partitions into the two GPT areas of a disk: boot record, header and entries for
 * its start, entries and header for its end. Partitions are collected first, in ascending order of
 * offset; a build then checks the geometry in bytes, converts it to sectors and creates the
 * devices. The entry array comes before the headers because both store its entry count and
 * checksum. One array device is shared by both areas, so their entries cannot differ. Building
 * leaves the collected list unchanged.
 */
#include "disklib/synthetic/synthetic-gpt.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "disklib/synthetic-aggregated-dev.h"
#include "disklib/synthetic/synthetic-boot-record.h"
#include "disklib/synthetic/synthetic-mbr.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace {

// The step must not be zero but need not be a power of two, and value + step - 1 must fit in 64
// bits. With step 128, 1 and 128 give 128, 129 gives 256 and 0 stays 0.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) {
    return (value + step - 1) / step * step;
}

std::uint64_t EntryCountFor(std::size_t partitions) {
    return RoundUp(partitions, kGptEntriesPerStep);
}

// The array is padded to whole sectors because it is served in blocks. One step of 128 entries is
// 16384 bytes, which already fits both 512 and 4096.
std::uint64_t EntryArrayBytes(std::size_t partitions, std::uint64_t sectorSize) {
    return RoundUp(EntryCountFor(partitions) * kGptEntrySize, sectorSize);
}

// zlib's crc32 takes a 32-bit length: feed larger arrays in pieces.
std::uint32_t Crc32(const std::uint8_t* data, std::uint64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // A piece of at most 1 GiB fits zlib's length type. The running value is passed into the
        // next call, so the result equals that of a single pass.
        const auto piece = static_cast<uInt>(std::min<std::uint64_t>(size, 1U << 30));
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

// A GUID as GPT stores it: the three integer fields little-endian, then the eight bytes.
void StoreGuid(std::uint8_t* at, const Guid& guid) {
    platform::StoreLe32(at, guid.Data1);
    // Data2 0x4f89 and Data3 0x11d3 combine to 0x11d34f89, which is stored as 89 4f d3 11.
    platform::StoreLe32(at + 4, guid.Data2 | static_cast<std::uint32_t>(guid.Data3) << 16);
    std::copy(guid.Data4.begin(), guid.Data4.end(), at + 8);
}

std::vector<std::uint8_t> BuildEntryArray(const std::vector<SyntheticGptPartition>& partitions,
                                          std::uint64_t sectorSize) {
    std::vector<std::uint8_t> bytes(EntryArrayBytes(partitions.size(), sectorSize), 0);
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const SyntheticGptPartition& partition = partitions[i];
        // The conversion throws on a value that is not a multiple of the sector size. Misaligned
        // partitions are caught here, as the layout check compares bytes only.
        const std::uint64_t first = Lba::FromBytes(sectorSize, partition.offset).value;
        const std::uint64_t sectors = Lba::FromBytes(sectorSize, partition.length).value;
        // BuildGptLayout has the same rule, but the partitions device can also be constructed
        // without the builder. The check also keeps sectors - 1 from wrapping.
        if (sectors == 0) {
            VYR_THROW("Invalid GPT layout: partition " + std::to_string(i) + " is empty");
        }
        // GPT stores an inclusive last LBA: 2048 sectors from LBA 2048 end at 4095.
        const std::uint64_t last = CheckedAdd(first, sectors - 1, "Partition end");
        GetLoggerFrontend().LogFormat(
            4, "[SyntheticGpt] Starting LBA: %1%, ending LBA: %2%, offset: %3%", first, last,
            partition.offset);
        std::uint8_t* entry = bytes.data() + i * kGptEntrySize;
        StoreGuid(entry, partition.typeGuid);
        StoreGuid(entry + 16, partition.uniqueGuid);
        platform::StoreLe64(entry + 32, first);
        platform::StoreLe64(entry + 40, last);
        platform::StoreLe64(entry + 48, partition.attributes);
        // Bytes 56..127, the partition name, stay zero.
    }
    return bytes;
}

// Produces the sector for either header copy; the caller decides which by the LBAs it passes. They
// are stored as given, without being checked against each other, and the bytes after the header
// stay zero.
std::vector<std::uint8_t> BuildHeader(Lba myLba, Lba alternateLba, Lba entryLba, Lba firstUsableLba,
                                      Lba lastUsableLba, const Guid& diskGuid,
                                      const SyntheticGptPartitionsDev& partitions) {
    CheckBlockSizeValue(myLba.blockSize);
    if (myLba.blockSize < kGptHeaderSize) {
        VYR_THROW("Size of buffer is less than required");
    }
    std::vector<std::uint8_t> sector(myLba.blockSize, 0);
    std::uint8_t* header = sector.data();
    std::memcpy(header, "EFI PART", 8);
    platform::StoreLe32(header + 8, 0x00010000);
    platform::StoreLe32(header + 12, kGptHeaderSize);
    platform::StoreLe64(header + 24, myLba.value);
    platform::StoreLe64(header + 32, alternateLba.value);
    platform::StoreLe64(header + 40, firstUsableLba.value);
    platform::StoreLe64(header + 48, lastUsableLba.value);
    StoreGuid(header + 56, diskGuid);
    platform::StoreLe64(header + 72, entryLba.value);
    platform::StoreLe32(header + 80, partitions.EntryCount());
    platform::StoreLe32(header + 84, kGptEntrySize);
    const auto& entries = partitions.Content();
    // Covers the whole array, unused zero entries included, so it changes with the entry count as
    // well as with the partitions.
    platform::StoreLe32(header + 88, Crc32(entries.data(), entries.size()));
    // Has to stay the last store. The checksum runs over bytes 0..91 while its own field at 16..19
    // is still zero, and any header field written later would make it wrong.
    platform::StoreLe32(header + 16, Crc32(header, kGptHeaderSize));
    return sector;
}

}  // namespace

// Content and extent both come from EntryArrayBytes, so they satisfy the base class's size check.
// One partition with 512-byte sectors gives 16384 bytes and 32 blocks.
SyntheticGptPartitionsDev::SyntheticGptPartitionsDev(
    const std::vector<SyntheticGptPartition>& partitions, std::uint64_t sectorSize)
    : SyntheticFlatDev(
          BuildEntryArray(partitions, sectorSize),
          Lba{sectorSize, EntryArrayBytes(partitions.size(), sectorSize) / sectorSize}) {
    const std::uint64_t entries = EntryCountFor(partitions.size());
    // The header stores the entry count in a 32-bit field, so a larger count could not be written.
    if (entries > std::numeric_limits<std::uint32_t>::max()) {
        VYR_THROW("Invalid GPT layout: too many partitions: " + std::to_string(partitions.size()));
    }
    mEntryCount = static_cast<std::uint32_t>(entries);
}

void SyntheticGptPartitionsDev::Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    ReadFlatWithContext(lba, buffer, count, [] { return "Failed to read GPT partition table."; });
}

// The partitions device is used only while the bytes are built; its count and checksum are copied
// into the header.
SyntheticGptHeaderDev::SyntheticGptHeaderDev(Lba myLba, Lba alternateLba, Lba entryLba,
                                             Lba firstUsableLba, Lba lastUsableLba,
                                             const Guid& diskGuid,
                                             const SyntheticGptPartitionsDev& partitions)
    : SyntheticFlatDev(BuildHeader(myLba, alternateLba, entryLba, firstUsableLba, lastUsableLba,
                                   diskGuid, partitions),
                       Lba{myLba.blockSize, 1}) {
}

void SyntheticGptHeaderDev::Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    ReadFlatWithContext(lba, buffer, count, [] { return "Failed to read GPT header."; });
}

SyntheticGptBuilder::SyntheticGptBuilder(std::string bootCodePath, const Guid& diskGuid,
                                         std::uint64_t capacity, std::uint64_t sectorSize)
    : mBootCodePath(std::move(bootCodePath)),
      mDiskGuid(diskGuid),
      mCapacity(capacity),
      mSectorSize(sectorSize) {
    CheckDiskSectorSize(sectorSize);
}

// Records the values without checking them. The build examines partitions in the order they were
// added, so they have to be added by ascending offset.
void SyntheticGptBuilder::AddPartition(const Guid& uniqueGuid, const Guid& typeGuid,
                                       std::uint64_t attributes, std::uint64_t offset,
                                       std::uint64_t length) {
    mPartitions.push_back({uniqueGuid, typeGuid, attributes, offset, length});
}

SyntheticGptLayout SyntheticGptBuilder::BuildGptLayout() const {
    if (mPartitions.empty()) {
        VYR_THROW("Invalid GPT layout: at least one partition is required.");
    }
    const std::uint64_t arrayBytes = EntryArrayBytes(mPartitions.size(), mSectorSize);
    const std::uint64_t primarySize = 2 * mSectorSize + arrayBytes;
    const std::uint64_t secondarySize = arrayBytes + mSectorSize;
    // The first free byte so far, starting right after the primary area. Comparing each offset
    // with it catches a partition inside that area, one that overlaps its predecessor and one
    // added out of order.
    std::uint64_t end = primarySize;
    for (std::size_t i = 0; i < mPartitions.size(); ++i) {
        const SyntheticGptPartition& partition = mPartitions[i];
        if (partition.offset < end) {
            std::ostringstream text;
            text << "Invalid GPT layout: partitions overlap detected. Previous partition end "
                    "offset: "
                 << end << ". Current partition start offset: " << partition.offset;
            VYR_THROW(text.str());
        }
        if (partition.length == 0) {
            VYR_THROW("Invalid GPT layout: partition " + std::to_string(i) + " is empty");
        }
        end = CheckedAdd(partition.offset, partition.length, "Partition end");
    }
    std::uint64_t required = 0;
    // Passing this check also proves that mCapacity is at least secondarySize, so the subtraction
    // in the result cannot wrap.
    if (__builtin_add_overflow(end, secondarySize, &required) || mCapacity < required) {
        std::ostringstream text;
        text << "Invalid GPT layout: insufficient space to store partition table. Actual disk "
                "capacity: "
             << mCapacity << ". Required capacity: ";
        // On overflow the builtin stores the wrapped sum, which is smaller than end. This tells a
        // total too large for 64 bits from one that merely exceeds the disk.
        if (required < end) {
            text << "more than " << std::numeric_limits<std::uint64_t>::max();
        } else {
            text << required;
        }
        VYR_THROW(text.str());
    }
    return {0, primarySize, mCapacity - secondarySize, secondarySize};
}

SyntheticGpt SyntheticGptBuilder::BuildGpt() const {
    const SyntheticGptLayout layout = BuildGptLayout();
    GetLoggerFrontend().LogFormat(
        4, "[SyntheticGpt] Build synthetic GPT for disk [%1%], size: %2%, partitions: %3%",
        mDiskGuid.ToString(), mCapacity, mPartitions.size());

    // Refuses a capacity that is not a whole number of sectors. For 64 MiB and 512-byte sectors
    // the value is 131072, so the last LBA is 131071.
    const Lba capacity = Lba::FromBytes(mSectorSize, mCapacity);
    const Lba primarySize = Lba::FromBytes(mSectorSize, layout.primarySize);
    const Lba secondaryOffset = Lba::FromBytes(mSectorSize, layout.secondaryOffset);
    const Lba secondarySize = Lba::FromBytes(mSectorSize, layout.secondarySize);
    const Lba lastLba{mSectorSize, capacity.value - 1};

    // A type 0xEE record makes tools that know only MBR see the disk as occupied. Its first sector
    // of 1 also limits the boot record to one sector when a boot code file is given, which keeps
    // the header at LBA 1.
    const MbrPartitionRecord protective{0x00, 0xEE, 1, 0xFFFFFFFF};
    auto protectiveMbr = SyntheticBootRecordDev::CreatePrimary(
        std::span<const MbrPartitionRecord>(&protective, 1), mSectorSize, mBootCodePath, 0);

    auto entries = std::make_shared<SyntheticGptPartitionsDev>(mPartitions, mSectorSize);
    // The primary area's size in sectors is also the first LBA after it: 34 for 512-byte sectors
    // and 128 entries. The last usable LBA is the one just before the backup entries.
    const Lba firstUsable = primarySize;
    const Lba lastUsable{mSectorSize, secondaryOffset.value - 1};

    auto primaryHeader =
        std::make_shared<SyntheticGptHeaderDev>(Lba{mSectorSize, 1}, lastLba, Lba{mSectorSize, 2},
                                                firstUsable, lastUsable, mDiskGuid, *entries);
    // AddDevice is given no position, so the order of calls has to follow the disk: boot record at
    // LBA 0, header at 1, entries from 2, as the header fields state.
    auto primary = std::make_shared<SyntheticAggregatedDev>(primarySize);
    primary->AddDevice(protectiveMbr);
    primary->AddDevice(primaryHeader);
    primary->AddDevice(entries);

    // The backup header sits in the last sector, names LBA 1 as its alternate and points to the
    // entries at the start of the backup area.
    auto backupHeader =
        std::make_shared<SyntheticGptHeaderDev>(lastLba, Lba{mSectorSize, 1}, secondaryOffset,
                                                firstUsable, lastUsable, mDiskGuid, *entries);
    auto secondary = std::make_shared<SyntheticAggregatedDev>(secondarySize);
    // Here the entries come first and the header last. On the 64 MiB disk, 32 + 1 sectors fill LBA
    // 131039 to 131071.
    secondary->AddDevice(entries);
    secondary->AddDevice(backupHeader);

    return {layout, std::move(primary), std::move(secondary)};
}

}  // namespace vyr::disklib
