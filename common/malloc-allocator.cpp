#include "common/malloc-allocator.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace vyr {

MallocAllocator& MallocAllocator::Instance() {
    static MallocAllocator instance;
    return instance;
}

std::shared_ptr<void> MallocAllocator::allocate(std::uint64_t size) {
    if (size == 0) {
        return {};
    }
    if (size > std::numeric_limits<std::size_t>::max()) {
        throw std::bad_alloc();
    }
    void* memory = std::malloc(static_cast<std::size_t>(size));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // Should the control block fail to allocate, the constructor frees the memory itself.
    return std::shared_ptr<void>(memory, [](void* p) { std::free(p); });
}

}  // namespace vyr
