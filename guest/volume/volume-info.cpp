#include "guest/volume/volume-info.h"

#include <bit>
#include <utility>

#include "common/exception.h"

namespace vyr::guest {
namespace {

// Shared handling of the intrusive count: a new handle adds a reference, the last one to go deletes.
template <class Record>
void Retain(Record* record) noexcept {
    if (record != nullptr) {
        record->count.fetch_add(1, std::memory_order_relaxed);
    }
}

template <class Record>
void Drop(Record* record) noexcept {
    // acq_rel: the deleting thread must see every write made through the other handles.
    if (record != nullptr && record->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete record;
    }
}

}  // namespace

VolumeInfo::VolumeInfo(std::u16string device, std::string name, std::uint64_t offset,
                       std::uint64_t capacity, std::uint8_t blockShift)
    : mRecord(new Record{{1}, std::move(device), std::move(name), offset, capacity, blockShift}) {
}

VolumeInfo::VolumeInfo(const VolumeInfo& other) noexcept : mRecord(other.mRecord) {
    Retain(mRecord);
}

VolumeInfo::VolumeInfo(VolumeInfo&& other) noexcept
    : mRecord(std::exchange(other.mRecord, nullptr)) {
}

VolumeInfo& VolumeInfo::operator=(VolumeInfo other) noexcept {
    std::swap(mRecord, other.mRecord);
    return *this;
}

VolumeInfo::~VolumeInfo() {
    Drop(mRecord);
}

std::uint32_t VolumeInfo::UseCount() const noexcept {
    return mRecord != nullptr ? mRecord->count.load(std::memory_order_relaxed) : 0;
}

DiskInfo::DiskInfo(std::string name, std::uint64_t capacity, std::uint8_t sectorShift,
                   std::uint8_t blockShift)
    : mRecord(new Record{{1}, std::move(name), capacity, sectorShift, blockShift}) {
}

DiskInfo::DiskInfo(const DiskInfo& other) noexcept : mRecord(other.mRecord) {
    Retain(mRecord);
}

DiskInfo::DiskInfo(DiskInfo&& other) noexcept : mRecord(std::exchange(other.mRecord, nullptr)) {
}

DiskInfo& DiskInfo::operator=(DiskInfo other) noexcept {
    std::swap(mRecord, other.mRecord);
    return *this;
}

DiskInfo::~DiskInfo() {
    Drop(mRecord);
}

std::uint8_t DiskInfo::ShiftFromBytes(std::uint64_t bytes, std::string_view what) {
    if (!std::has_single_bit(bytes)) {
        VYR_THROW("Invalid " + std::string(what) + " value: " + std::to_string(bytes) +
                  " value must be a power of two.");
    }
    return static_cast<std::uint8_t>(std::countr_zero(bytes));
}

}  // namespace vyr::guest
