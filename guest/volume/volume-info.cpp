/*
 * Builds the immutable records behind the two handle types and derives the shifts they store from
 * sizes in bytes.
 */
#include "guest/volume/volume-info.h"

#include <bit>
#include <utility>

#include "common/exception.h"

namespace vyr::guest {

VolumeInfo::VolumeInfo(std::u16string device, std::string name, std::uint64_t offset,
                       std::uint64_t capacity, std::uint8_t blockShift)
    : mRecord(Fields{std::move(device), std::move(name), offset, capacity, blockShift}) {
}

DiskInfo::DiskInfo(std::string name, std::uint64_t capacity, std::uint8_t sectorShift,
                   std::uint8_t blockShift)
    : mRecord(Fields{std::move(name), capacity, sectorShift, blockShift}) {
}

std::uint8_t DiskInfo::ShiftFromBytes(std::uint64_t bytes, std::string_view what) {
    // Zero has no bit set, so this refuses it too, and the count below never sees it.
    if (!std::has_single_bit(bytes)) {
        VYR_THROW("Invalid " + std::string(what) + " value: " + std::to_string(bytes) +
                  " value must be a power of two.");
    }
    // With a single bit set, the zeros below it are the exponent: 4096 gives 12. The largest
    // result is 63, so the narrowing loses nothing.
    return static_cast<std::uint8_t>(std::countr_zero(bytes));
}

}  // namespace vyr::guest
