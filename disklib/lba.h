#pragma once
// Block addresses and the read-only synthetic block devices that generate parts of a replica disk.
#include <cstdint>
#include <ostream>
#include <string>

namespace vyr::disklib {

// A number of blocks (an address or a count) together with the size of those blocks in bytes.
// Two values combine only when their block sizes are equal.
struct Lba {
    std::uint64_t blockSize = 0;
    std::uint64_t value = 0;

    // {blockSize, bytes / blockSize}. Throws RuntimeException when the block size is zero or not a
    // power of two, or when bytes is not a multiple of it.
    static Lba FromBytes(std::uint64_t blockSize, std::uint64_t bytes);

    // Throws RuntimeException "LBA block size mismatch: [this] - [other]" when the block sizes
    // differ.
    void CheckBlockSize(const Lba& other) const;

    // value * blockSize; throws RuntimeException when that does not fit 64 bits.
    std::uint64_t Bytes() const;

    friend bool operator==(const Lba&, const Lba&) = default;
};

// Messages print an address as its value alone.
std::ostream& operator<<(std::ostream& out, const Lba& lba);

// Throws RuntimeException "Invalid block size: N" unless size is a non-zero power of two.
void CheckBlockSizeValue(std::uint64_t size);

// Overflow-checked arithmetic on sizes and addresses; `what` names the quantity in the error.
std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b, const char* what);
std::uint64_t CheckedMul(std::uint64_t a, std::uint64_t b, const char* what);

// A read-only range of blocks generated in memory. The content is fixed at construction, so Read is
// safe to call from several threads at once without a lock. Held by shared pointer.
class ISyntheticLbaDevice {
public:
    virtual ~ISyntheticLbaDevice() = default;

    // Copies `count` blocks starting at block lba.value of the device into `buffer`, which must
    // hold count * lba.blockSize bytes. Throws RuntimeException on a block size the device does not
    // serve or a range beyond its end; bytes already copied are then left in the buffer.
    virtual void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const = 0;

    // The device's size as {block size, number of blocks}.
    virtual Lba Extent() const = 0;
};

}  // namespace vyr::disklib
