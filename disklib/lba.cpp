/*
 * Converts byte sizes to block addresses and back, and turns every bad input it detects into an
 * exception that carries the offending numbers. Sizes are validated before they are used as
 * divisors, and products and sums go through the checked helpers, so a wrapped result is not
 * returned to a caller.
 */
#include "disklib/lba.h"

#include <sstream>

#include "common/exception.h"

namespace vyr::disklib {

void CheckBlockSizeValue(std::uint64_t size) {
    // A power of two has a single bit set, so size & (size - 1) clears it to 0; 3000 & 2999 leaves
    // 2992. Zero would pass that test and needs its own.
    if (size == 0 || (size & (size - 1)) != 0) {
        VYR_THROW("Invalid block size: " + std::to_string(size));
    }
}

Lba Lba::FromBytes(std::uint64_t blockSize, std::uint64_t bytes) {
    // Must come before the modulo, which would divide by zero.
    CheckBlockSizeValue(blockSize);
    if (bytes % blockSize != 0) {
        std::ostringstream text;
        text << "Size in bytes [" << bytes << "] is not aligned to block size [" << blockSize
             << "]";
        VYR_THROW(text.str());
    }
    return Lba{blockSize, bytes / blockSize};
}

void Lba::CheckBlockSize(const Lba& other) const {
    if (blockSize != other.blockSize) {
        std::ostringstream text;
        text << "LBA block size mismatch: [" << blockSize << "] - [" << other.blockSize << "]";
        VYR_THROW(text.str());
    }
}

std::uint64_t Lba::Bytes() const {
    return CheckedMul(value, blockSize, "Block address in bytes");
}

std::ostream& operator<<(std::ostream& out, const Lba& lba) {
    return out << lba.value;
}

std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        VYR_THROW(std::string(what) + " overflows: " + std::to_string(a) + " + " +
                  std::to_string(b));
    }
    return sum;
}

std::uint64_t CheckedMul(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        VYR_THROW(std::string(what) + " overflows: " + std::to_string(a) + " * " +
                  std::to_string(b));
    }
    return product;
}

}  // namespace vyr::disklib
