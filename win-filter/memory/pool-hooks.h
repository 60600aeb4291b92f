#pragma once
// Memory for the tracking objects. The driver points these hooks at its non-paged pool (with its pool
// tag); by default they use the C heap so that the tracking logic runs in-process in tests.
// Allocation can fail: every caller checks for null and reports STATUS_INSUFFICIENT_RESOURCES.
#include <cstddef>

namespace vyr::win_filter {

using PoolAllocateFn = void* (*)(size_t bytes);
using PoolFreeFn = void (*)(void* memory);

// Installs the allocator; passing nulls restores the C heap. Not thread-safe: call before any
// tracking object exists.
void SetPoolHooks(PoolAllocateFn allocate, PoolFreeFn free);

// Zeroed memory of `bytes` bytes, or null.
void* PoolAllocateZeroed(size_t bytes);
void PoolFree(void* memory);

}  // namespace vyr::win_filter
