#pragma once
// Raw memory providers for byte blocks (blobs, buffers). Thread-safe: the C heap serialises itself.
#include <cstdint>
#include <memory>

#include "common/abstract.h"

namespace vyr {

// A source of untyped memory handed out under shared ownership; the deleter returns it to the
// source.
class Allocator : public Abstract<Allocator> {
public:
    // Returns `size` bytes (not initialised), or an empty pointer for size 0. Throws std::bad_alloc
    // when the memory cannot be had.
    virtual std::shared_ptr<void> allocate(std::uint64_t size) = 0;
};

// Allocator over malloc and free.
class MallocAllocator final : public Allocator {
public:
    // The process-wide instance, created on first use.
    static MallocAllocator& Instance();

    std::shared_ptr<void> allocate(std::uint64_t size) override;
};

}  // namespace vyr
