#pragma once
// The C heap as an IAllocator. Stateless and thread-safe.
#include "common/memory/nocpplib/allocator.h"

namespace vyr::nocpplib {

class CrtAllocator final : public IAllocator {
public:
    // Zero-filled memory from malloc.
    int Allocate(std::size_t size, void** out) override;
    void Free(void* memory) override;
    int Reallocate(std::size_t size, void** memory) override;
};

// The process-wide CrtAllocator. It is laid out as a block itself, so FreeBlock on it is harmless:
// its header names a holder that owns only that one static block.
CrtAllocator* GetCrtAllocator();

}  // namespace vyr::nocpplib
