/*
 * Assembles primary and extended boot records as byte vectors and wraps each one in a flat device
 * with a single block. Both factories check the record count and block size first, then obtain a
 * buffer, either zeroed or filled from a boot code file. The table fields are written last, so
 * they win over whatever the buffer held. The finished vector moves into the base class, which
 * serves all later reads from it.
 */
#include "disklib/synthetic/synthetic-boot-record.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/exception.h"
#include "common/fs/file-reader.h"
#include "common/fs/fs.h"
#include "disklib/synthetic/boot-program.h"
#include "platform/little-endian.h"

namespace vyr::disklib {
namespace {

std::vector<std::uint8_t> AllocateRecord(std::uint64_t size) {
    // StoreRecords writes up to offset 511 without a bounds check of its own; this minimum is what
    // keeps those writes inside the buffer.
    if (size < kBootRecordSize) {
        VYR_THROW("Size of buffer is less than required");
    }
    return std::vector<std::uint8_t>(size, 0);
}

void StoreRecords(std::vector<std::uint8_t>& bytes, std::span<const MbrPartitionRecord> records) {
    // The callers cap the count at 4 or 2. Four records end at 446 + 4 * 16 = 510, exactly where
    // the signature begins.
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].Store(bytes.data() + kPartitionRecordsOffset + i * MbrPartitionRecord::kSize);
    }
    bytes[kBootSignatureOffset] = 0x55;
    bytes[kBootSignatureOffset + 1] = 0xAA;
}

// Reads the first `size` bytes of the file through the file system (a Windows path is placed under
// the root directory there). The file's size is checked before the buffer is allocated, so a record
// size taken from a partition record cannot force a huge allocation.
std::vector<std::uint8_t> ReadBootCodeFile(const std::string& path, std::uint64_t size) {
    const std::shared_ptr<IFileReader> file = fs::GetFs()->openFileReader(path);
    const std::uint64_t fileSize = file->size();
    if (fileSize < size) {
        VYR_THROW("Failed to read boot code file '" + path + "': expected " + std::to_string(size) +
                  " bytes, found " + std::to_string(fileSize));
    }
    std::vector<std::uint8_t> bytes = AllocateRecord(size);
    file->read(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

void MbrPartitionRecord::Store(std::uint8_t* at) const {
    // Clears the target first, so bytes 1..3 and 5..7 are zero whatever the buffer held before.
    std::memset(at, 0, kSize);
    at[0] = status;
    at[4] = type;
    platform::StoreLe32(at + 8, firstSector);
    platform::StoreLe32(at + 12, sectors);
}

SyntheticBootRecordDev::SyntheticBootRecordDev(std::vector<std::uint8_t> bytes, Lba extent)
    : SyntheticFlatDev(std::move(bytes), extent) {
}

std::shared_ptr<SyntheticBootRecordDev> SyntheticBootRecordDev::CreatePrimary(
    std::span<const MbrPartitionRecord> records, std::uint64_t sectorSize,
    const std::string& bootCodePath, std::uint32_t signature) {
    if (records.size() > 4) {
        VYR_THROW("Invalid primary partition table size: " + std::to_string(records.size()));
    }
    CheckBlockSizeValue(sectorSize);
    // A first record at sector 2048 with 512-byte sectors gives a record of 1048576 bytes. A first
    // sector of 0 gives size 0, which the check below refuses.
    const std::uint64_t sectors =
        !bootCodePath.empty() && !records.empty() ? records.front().firstSector : 1;
    const std::uint64_t size = CheckedMul(sectors, sectorSize, "Boot record size");
    std::vector<std::uint8_t> bytes;
    if (bootCodePath.empty()) {
        bytes = AllocateRecord(size);
        std::copy(kBootProgram.begin(), kBootProgram.end(), bytes.begin());
    } else {
        // Tested before the file is opened, so a record that is too small is reported as such and
        // not as a file error.
        if (size < kBootRecordSize) {
            VYR_THROW("Size of buffer is less than required");
        }
        bytes = ReadBootCodeFile(bootCodePath, size);
        // StoreRecords overwrites only as many slots as there are records. With one record, the
        // file's entries in the other three slots would otherwise survive.
        std::fill_n(bytes.begin() + kPartitionRecordsOffset, 4 * MbrPartitionRecord::kSize, 0);
    }
    platform::StoreLe32(bytes.data() + kDiskSignatureOffset, signature);
    StoreRecords(bytes, records);
    // A record of several sectors is still one block, so block 0 is the only one that can be read.
    const Lba extent{bytes.size(), 1};
    return std::make_shared<SyntheticBootRecordDev>(std::move(bytes), extent);
}

std::shared_ptr<SyntheticBootRecordDev> SyntheticBootRecordDev::CreateExtended(
    std::span<const MbrPartitionRecord> records, std::uint64_t sectorSize) {
    if (records.size() > 2) {
        VYR_THROW("Invalid extended partition table size: " + std::to_string(records.size()));
    }
    CheckBlockSizeValue(sectorSize);
    std::vector<std::uint8_t> bytes = AllocateRecord(sectorSize);
    StoreRecords(bytes, records);
    return std::make_shared<SyntheticBootRecordDev>(std::move(bytes), Lba{sectorSize, 1});
}

void SyntheticBootRecordDev::Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    // The lambda runs only when a read fails. A record from CreateExtended has zeros at the
    // signature offset and reports disk 0.
    ReadFlatWithContext(lba, buffer, count, [this] {
        return "Failed to read boot record from the disk " +
               std::to_string(platform::LoadLe32(Content().data() + kDiskSignatureOffset));
    });
}

}  // namespace vyr::disklib
