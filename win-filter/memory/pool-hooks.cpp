/*
 * Sends allocations through two replaceable function pointers that start at the driver's
 * allocator. Zeroing and the null check on free happen here, so a hook needs neither.
 */
#include "win-filter/memory/pool-hooks.h"

#include <cstring>

#include "win-filter/driver-memory.h"

namespace vyr::win_filter {
namespace {

void* PoolAllocate(size_t bytes) { return DriverAllocate(bytes); }
void PoolRelease(void* memory) { DriverFree(memory); }

PoolAllocateFn g_allocate = PoolAllocate;
PoolFreeFn g_free = PoolRelease;

}  // namespace

// Each pointer falls back separately; both hooks should match, since one allocator's memory goes
// to the installed free function.
void SetPoolHooks(PoolAllocateFn allocate, PoolFreeFn free) {
    g_allocate = allocate != nullptr ? allocate : PoolAllocate;
    g_free = free != nullptr ? free : PoolRelease;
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
