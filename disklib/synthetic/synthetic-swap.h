#pragma once
// The header page of a freshly initialised Linux swap area (version 1, "SWAPSPACE2").
#include <cstdint>
#include <string>

#include "disklib/lba.h"

namespace vyr::disklib {

// Covers the header page only: its extent is the page in blocks (rounded up). The page is built
// afresh for each read that reaches it.
class SyntheticLinuxSwapPartition : public ISyntheticLbaDevice {
public:
    // size: bytes of the whole swap area. Throws RuntimeException "Invalid swap partition size.
    // Size: N. Block size: M" when the block size is 0, the size is below 4096 bytes or not a
    // multiple of the block size; and "Invalid block size"/"Invalid swap page size" for sizes that
    // are not powers of two (or a page below the 1 KiB that precedes the header fields).
    SyntheticLinuxSwapPartition(std::uint64_t size, std::uint64_t blockSize, std::string uuid,
                                std::uint32_t pageSize = 4096);

    // Blocks beyond the header page read as nothing (the buffer is left unchanged). Throws
    // RuntimeException on a block size mismatch, or when the UUID text cannot be parsed.
    void Read(Lba lba, std::uint8_t* buffer, std::uint64_t count) const override;

    Lba Extent() const override;

private:
    std::uint64_t mBlockSize;
    std::uint64_t mSize;  // blocks
    std::uint32_t mPageSize;
    std::string mUuid;
};

}  // namespace vyr::disklib
