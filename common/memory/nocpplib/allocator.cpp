/*
 * Puts a BlockHeader in front of each block and steps back over it on release, so the pointer
 * callers hold is one header past what the allocator returned.
 */
#include "common/memory/nocpplib/allocator.h"

#include <limits>

#include "common/assert.h"

namespace vyr::nocpplib {

int AllocateBlock(IAllocator* allocator, std::size_t size, void** out) {
    VYR_ASSERT(allocator != nullptr);
    // Without this check, a size near the maximum would wrap in the addition below and yield a
    // tiny block.
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) {
        return kOutOfMemory;
    }
    void* raw = nullptr;
    const int rc = allocator->Allocate(size + sizeof(BlockHeader), &raw);
    if (rc != kOk) {
        return rc;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->allocator = allocator;
    *out = header + 1;
    return kOk;
}

void FreeBlock(void* memory) {
    if (memory == nullptr) {
        return;
    }
    BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
    VYR_ASSERT(block != nullptr);
    IAllocator* self = block->allocator;
    VYR_ASSERT(self != nullptr);
    self->Free(block);
}

}  // namespace vyr::nocpplib
