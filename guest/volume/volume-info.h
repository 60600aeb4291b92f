#pragma once
// What a disk replication knows of the disk and of each of its entries (a real volume or a generated
// device that fills a gap of the replica disk). Both records are immutable once made and shared by
// every holder: handles are cheap to copy and safe to read from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "guest/volume/shared-record.h"

namespace vyr::guest {

// One entry of a replicated disk. A default-constructed handle refers to no record; every accessor
// requires a record.
class VolumeInfo {
public:
    VolumeInfo() noexcept = default;
    // `device` is the Windows device path of a real volume, empty for a generated device; `name` is
    // the entry's text identifier, the prefix of its log lines; `offset` and `capacity` are bytes
    // on the disk; the entry's block size is 2^blockShift bytes.
    VolumeInfo(std::u16string device, std::string name, std::uint64_t offset,
               std::uint64_t capacity, std::uint8_t blockShift);

    explicit operator bool() const noexcept { return static_cast<bool>(mRecord); }

    const std::u16string& GetPath() const noexcept { return mRecord->device; }
    const std::string& GetName() const noexcept { return mRecord->name; }
    std::uint64_t GetOffset() const noexcept { return mRecord->offset; }
    std::uint64_t GetCapacity() const noexcept { return mRecord->capacity; }
    std::uint8_t GetBlockShift() const noexcept { return mRecord->blockShift; }
    std::uint64_t GetBlockSize() const noexcept { return std::uint64_t{1} << mRecord->blockShift; }

    // Number of handles that share the record (0 for an empty handle); for tests and diagnostics.
    std::uint32_t UseCount() const noexcept { return mRecord.UseCount(); }

    // Handles are equal when they share one record.
    friend bool operator==(const VolumeInfo&, const VolumeInfo&) noexcept = default;

private:
    struct Fields {
        std::u16string device;
        std::string name;
        std::uint64_t offset;
        std::uint64_t capacity;
        std::uint8_t blockShift;
    };

    SharedRecord<Fields> mRecord;
};

// The replicated disk: its id, its size in bytes and its sector and block sizes as powers of two.
// Immutable and shared like VolumeInfo.
class DiskInfo {
public:
    DiskInfo() noexcept = default;
    DiskInfo(std::string name, std::uint64_t capacity, std::uint8_t sectorShift,
             std::uint8_t blockShift);

    explicit operator bool() const noexcept { return static_cast<bool>(mRecord); }

    const std::string& GetName() const noexcept { return mRecord->name; }
    std::uint64_t GetCapacity() const noexcept { return mRecord->capacity; }
    std::uint8_t GetSectorShift() const noexcept { return mRecord->sectorShift; }
    std::uint8_t GetBlockShift() const noexcept { return mRecord->blockShift; }
    std::uint64_t GetSectorSize() const noexcept { return std::uint64_t{1} << mRecord->sectorShift; }
    std::uint64_t GetBlockSize() const noexcept { return std::uint64_t{1} << mRecord->blockShift; }

    // The base-2 logarithm of `bytes`, which must be a non-zero power of two; otherwise throws
    // RuntimeException "Invalid <what> value: <bytes> value must be a power of two.".
    static std::uint8_t ShiftFromBytes(std::uint64_t bytes, std::string_view what);

private:
    struct Fields {
        std::string name;
        std::uint64_t capacity;
        std::uint8_t sectorShift;
        std::uint8_t blockShift;
    };

    SharedRecord<Fields> mRecord;
};

}  // namespace vyr::guest
