#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr::bench {

// Source and destination of a memcpy limit row, half a page apart modulo 4 KiB. Two buffers allocated back to back
// put the destination a few bytes past the source modulo 4 KiB, where the processor's string copy takes false
// store-to-load dependencies and a 64 KiB copy runs about twenty times slower than it can.
class CopyPair {
public:
    explicit CopyPair(std::size_t size) : mBlock(2 * size + 4096, 0x5A), mSize(size) {}

    const std::uint8_t* From() const { return mBlock.data(); }
    std::uint8_t* To() { return mBlock.data() + mSize + 2048; }

private:
    std::vector<std::uint8_t> mBlock;
    std::size_t mSize;
};

// A source of `size` bytes of 0x5A for copies into destinations that all lie at `destination` modulo 4 KiB
// (slot after slot of a larger buffer), placed half a page from them modulo 4 KiB for the same reason.
class CopySource {
public:
    CopySource(std::size_t size, const void* destination) : mBlock(size + 4096, 0x5A) {
        const std::uintptr_t wanted = (reinterpret_cast<std::uintptr_t>(destination) + 2048) % 4096;
        const std::uintptr_t found = reinterpret_cast<std::uintptr_t>(mBlock.data()) % 4096;
        mOffset = (wanted + 4096 - found) % 4096;
    }

    std::uint8_t* Data() { return mBlock.data() + mOffset; }

private:
    std::vector<std::uint8_t> mBlock;
    std::size_t mOffset = 0;
};

}  // namespace vyr::bench
