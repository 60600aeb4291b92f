#include "win-filter/memory/pool-hooks.h"

#include <cstdlib>
#include <cstring>

namespace vyr::win_filter {
namespace {

void* HeapAllocate(size_t bytes) { return std::malloc(bytes); }
void HeapFree(void* memory) { std::free(memory); }

PoolAllocateFn g_allocate = HeapAllocate;
PoolFreeFn g_free = HeapFree;

}  // namespace

void SetPoolHooks(PoolAllocateFn allocate, PoolFreeFn free) {
    g_allocate = allocate != nullptr ? allocate : HeapAllocate;
    g_free = free != nullptr ? free : HeapFree;
}

void* PoolAllocateZeroed(size_t bytes) {
    void* memory = g_allocate(bytes);
    if (memory != nullptr) {
        std::memset(memory, 0, bytes);
    }
    return memory;
}

void PoolFree(void* memory) {
    if (memory != nullptr) {
        g_free(memory);
    }
}

}  // namespace vyr::win_filter
