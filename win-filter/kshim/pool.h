#pragma once
// Pool memory. Every block carries its pool type and tag; freeing with another tag, freeing twice or freeing a
// pointer that did not come from the pool stops the system (BAD_POOL_CALLER). New blocks are filled with a
// pattern, never zeroed, so code that relies on zeroed memory shows up.
// Allocation can fail: tests ask for the k-th allocation from now to fail and read the outstanding count,
// which must return to its starting value when everything allocated has been freed.
// Thread-safe.
#include "win-filter/kshim/base.h"

using POOL_TYPE = ULONG;
constexpr POOL_TYPE NonPagedPool = 0;
constexpr POOL_TYPE PagedPool = 1;
constexpr POOL_TYPE NonPagedPoolMustSucceed = 2;
constexpr POOL_TYPE NonPagedPoolCacheAligned = 4;
constexpr POOL_TYPE NonPagedPoolSession = 32;
constexpr POOL_TYPE NonPagedPoolNx = 512;
constexpr POOL_TYPE NonPagedPoolNxCacheAligned = 516;
constexpr POOL_TYPE NonPagedPoolSessionNx = 544;

// Returns nullptr when the allocation fails (out of memory or an injected failure). A zero size gives a
// distinct block.
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t size, ULONG tag);

// Frees a block allocated with the same tag.
void ExFreePoolWithTag(void* block, ULONG tag);

// A lookaside list of fixed-size blocks over the pool (allocations through it count and fail as any other).
struct NPAGED_LOOKASIDE_LIST {
    size_t Size;
    ULONG Tag;
    POOL_TYPE Type;
    USHORT Depth;
    void* Free;  // singly linked list of cached blocks
    ULONG FreeCount;
    volatile uint8_t Lock;
};

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, void* allocate, void* free,
                                     ULONG flags, size_t size, ULONG tag, USHORT depth);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, void* block);

namespace kshim {

// The number of pool blocks allocated and not yet freed.
int64_t PoolOutstandingBlocks();

// The number of bytes in those blocks.
int64_t PoolOutstandingBytes();

// Makes the k-th pool allocation from now fail (k = 1: the next one); k = 0 cancels a pending failure.
// One failure per call.
void PoolFailAllocation(uint64_t k);

// The number of pool allocations made so far (failed ones included); lets a test find how many allocations
// a path makes, so that it can fail each of them in turn.
uint64_t PoolAllocationCount();

}  // namespace kshim
