#pragma once
// Memory for the C-style layer: every call returns an error code instead of throwing (kOk, or
// kOutOfMemory). Each block handed out is preceded by an 8-byte header naming the allocator that
// made it, so FreeBlock needs no allocator argument.
#include <cstddef>
#include <cstdint>

namespace vyr::nocpplib {

constexpr int kOk = 0;
constexpr int kOutOfMemory = 12;

class IAllocator {
public:
    // Stores `size` bytes in *out; kOutOfMemory leaves *out untouched.
    virtual int Allocate(std::size_t size, void** out) = 0;
    virtual void Free(void* memory) = 0;
    // Resizes *memory to `size` bytes and stores the new address; on failure the old block stays
    // valid and *memory is untouched.
    virtual int Reallocate(std::size_t size, void** memory) = 0;
    virtual ~IAllocator() = default;
};

// The header in front of every block.
struct BlockHeader {
    IAllocator* allocator;
};
static_assert(sizeof(BlockHeader) == 8);

// Takes a block of `size` usable bytes (plus the header) from `allocator` and stores the address of
// the usable bytes in *out. A null allocator is a broken invariant and stops the process.
int AllocateBlock(IAllocator* allocator, std::size_t size, void** out);

// Returns a block to the allocator named in its header. Null is ignored; a broken header stops the
// process.
void FreeBlock(void* memory);

}  // namespace vyr::nocpplib
