#pragma once
// A shared block of bytes that carries its own length: certificates, keys, signatures, buffer
// contents. Copies share the block. Reading is safe from any thread; Resize belongs to the blob's
// owner and is not synchronised with readers.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/malloc-allocator.h"

namespace vyr {

class Blob {
public:
    // The block is the 8-byte length followed by the data.
    static constexpr std::size_t kHeaderSize = sizeof(std::uint64_t);

    // An empty blob: no block, length 0.
    Blob() = default;

    // Takes one block of length + 8 bytes from `allocator` (nothing for length 0). The data is not
    // initialised. Throws std::bad_alloc when the allocator does, or when length + 8 overflows.
    Blob(Allocator& allocator, std::uint64_t length);

    std::uint64_t size() const;
    bool empty() const { return size() == 0; }
    std::uint8_t* data();
    const std::uint8_t* data() const;

    // Shrinking (or keeping the length) only changes the stored length. Growing takes a new block
    // from MallocAllocator::Instance(), copies the current bytes and releases this blob's reference
    // to the old block; the bytes past the old length are not initialised. Other copies keep the
    // old block.
    void Resize(std::uint64_t length);

    // The underlying block (length header included); empty for an empty blob.
    const std::shared_ptr<void>& block() const { return mBlock; }

private:
    std::shared_ptr<void> mBlock;
};

}  // namespace vyr
