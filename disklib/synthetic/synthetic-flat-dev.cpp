/*
 * Keeps a device's whole content in one byte vector whose length is matched to the extent once, at
 * construction, so a read needs only a block size and range check before a single copy.
 */
#include "disklib/synthetic/synthetic-flat-dev.h"

#include <cstring>
#include <sstream>

#include "common/exception.h"

namespace vyr::disklib {

SyntheticFlatDev::SyntheticFlatDev(std::vector<std::uint8_t> bytes, Lba extent)
    : mBytes(std::move(bytes)), mExtent(extent) {
    // Uses the members because the parameter has already been moved from.
    if (mBytes.size() != mExtent.Bytes()) {
        VYR_THROW("Synthetic device content of " + std::to_string(mBytes.size()) +
                  " bytes does not match its extent of " + std::to_string(mExtent.Bytes()) +
                  " bytes");
    }
}

void SyntheticFlatDev::ReadFlat(Lba lba, std::uint8_t* buffer, std::uint64_t count) const {
    mExtent.CheckBlockSize(lba);
    std::uint64_t end = 0;
    // Without the overflow test a huge start block could wrap to a small end and pass. With 32
    // blocks, start 30 and count 2 passes, while count 3 ends at 33 and throws.
    if (__builtin_add_overflow(lba.value, count, &end) || end > mExtent.value) {
        std::ostringstream text;
        text << "Unable to access sectors beyond disk boundary. Disk size: " << mExtent;
        VYR_THROW(text.str());
    }
    // In range, so both products are bounded by the array's size.
    std::memcpy(buffer, mBytes.data() + lba.value * lba.blockSize, count * lba.blockSize);
}

}  // namespace vyr::disklib
