#pragma once
// Memory for the tracking objects: the driver's non-paged pool with its tag by default; tests may
// install their own allocator (for example one that fails on demand).
// Allocation can fail: every caller checks for null and reports STATUS_INSUFFICIENT_RESOURCES.
#include <cstddef>

namespace vyr::win_filter {

using PoolAllocateFn = void* (*)(size_t bytes);
using PoolFreeFn = void (*)(void* memory);

// Installs the allocator; passing nulls restores the driver's pool. Not thread-safe: call before any
// tracking object exists.
void SetPoolHooks(PoolAllocateFn allocate, PoolFreeFn free);

// Zeroed memory of `bytes` bytes, or null.
void* PoolAllocateZeroed(size_t bytes);
void PoolFree(void* memory);

}  // namespace vyr::win_filter
