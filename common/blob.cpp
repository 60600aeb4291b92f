/*
 * Implements a byte block whose length sits in its first eight bytes, so a blob is no more than
 * one shared pointer.
 */
#include "common/blob.h"

#include <cstring>
#include <limits>
#include <new>

namespace vyr {
namespace {

std::shared_ptr<void> TakeBlock(Allocator& allocator, std::uint64_t length) {
    // Compared by subtraction, because length + 8 would wrap to a small number and pass.
    if (length > std::numeric_limits<std::uint64_t>::max() - Blob::kHeaderSize) {
        throw std::bad_alloc();
    }
    std::shared_ptr<void> block = allocator.allocate(length + Blob::kHeaderSize);
    if (!block) {
        throw std::bad_alloc();
    }
    std::memcpy(block.get(), &length, sizeof(length));
    return block;
}

}  // namespace

Blob::Blob(Allocator& allocator, std::uint64_t length) {
    if (length != 0) {
        mBlock = TakeBlock(allocator, length);
    }
}

std::uint64_t Blob::size() const {
    if (!mBlock) {
        return 0;
    }
    std::uint64_t length;
    std::memcpy(&length, mBlock.get(), sizeof(length));
    return length;
}

std::uint8_t* Blob::data() {
    return mBlock ? static_cast<std::uint8_t*>(mBlock.get()) + kHeaderSize : nullptr;
}

const std::uint8_t* Blob::data() const {
    return mBlock ? static_cast<const std::uint8_t*>(mBlock.get()) + kHeaderSize : nullptr;
}

void Blob::Resize(std::uint64_t length) {
    const std::uint64_t current = size();
    if (!mBlock && length == 0) {
        return;
    }
    // The length is written into the shared block, so copies that hold the same block see the
    // shorter length too. An old block is never grown back in place.
    if (length <= current) {
        std::memcpy(mBlock.get(), &length, sizeof(length));
        return;
    }
    std::shared_ptr<void> grown = TakeBlock(MallocAllocator::Instance(), length);
    if (current != 0) {
        // data() still points into the old block here; mBlock may be replaced only after the copy.
        std::memcpy(static_cast<std::uint8_t*>(grown.get()) + kHeaderSize, data(), current);
    }
    mBlock = std::move(grown);
}

}  // namespace vyr
