/*
 * Gives out tagged memory blocks and keeps fixed-size lists of reusable ones on top. A hidden
 * header before each block records its size, tag and state, and the free path reads it back to
 * check the caller and correct the counters. The lists take a block from the pool when they have
 * none cached and give it back when full or deleted. Pool counters are atomics shared by the whole
 * process, while each list has its own spin lock.
 */
#include "win-filter/kshim/pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "win-filter/kshim/bugcheck.h"

namespace {

constexpr uint64_t kLiveMagic = 0x4C4F4F504D485356ull;   // block in use
constexpr uint64_t kFreedMagic = 0x44454552464D4853ull;  // block freed
constexpr uint8_t kFillPattern = 0xCD;

// Precedes every block; 32 bytes keep the caller's memory 16-byte aligned.
struct alignas(16) BlockHeader {
    uint64_t magic;
    uint64_t size;
    ULONG tag;
    POOL_TYPE type;
    uint64_t reserved;
};
static_assert(sizeof(BlockHeader) == 32);

std::atomic<int64_t> outstanding_blocks{0};
std::atomic<int64_t> outstanding_bytes{0};
std::atomic<uint64_t> allocation_count{0};
std::atomic<uint64_t> fail_at{0};  // the allocation number that fails; 0 for none

}  // namespace

namespace kshim {

int64_t PoolOutstandingBlocks() { return outstanding_blocks.load(); }
int64_t PoolOutstandingBytes() { return outstanding_bytes.load(); }
uint64_t PoolAllocationCount() { return allocation_count.load(); }

void PoolFailAllocation(uint64_t k) {
    // The target is an absolute allocation number: after 5 allocations, k = 1 stores 6, the number
    // the next call draws.
    fail_at.store(k == 0 ? 0 : allocation_count.load() + k);
}

}  // namespace kshim

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t size, ULONG tag) {
    uint64_t number = allocation_count.fetch_add(1) + 1;
    uint64_t failing = number;
    // The exchange clears the target as it matches, so one request fails one allocation. Numbers
    // start at 1, so an idle target of 0 never matches.
    if (fail_at.compare_exchange_strong(failing, 0)) {
        return nullptr;
    }
    if (size > (uint64_t{1} << 40)) {
        return nullptr;
    }
    // aligned_alloc wants a multiple of the alignment, so the total is rounded up to 16: a size of
    // 1 gives 48 bytes, and a size of 0 still gives the 32 of the header.
    void* memory = std::aligned_alloc(alignof(BlockHeader),
                                      (sizeof(BlockHeader) + size + 15) / 16 * 16);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* header = new (memory) BlockHeader{kLiveMagic, size, tag, type, 0};
    void* block = header + 1;
    std::memset(block, kFillPattern, size);
    outstanding_blocks.fetch_add(1);
    outstanding_bytes.fetch_add(static_cast<int64_t>(size));
    return block;
}

void ExFreePoolWithTag(void* block, ULONG tag) {
    if (block == nullptr) {
        KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, tag, 0);
    }
    auto* header = static_cast<BlockHeader*>(block) - 1;
    if (header->magic != kLiveMagic) {
        KeBugCheckEx(BAD_POOL_CALLER, 0x7, reinterpret_cast<uintptr_t>(block), tag, header->magic);
    }
    // The tag is compared only after the magic has shown that this is a live header.
    if (header->tag != tag) {
        KeBugCheckEx(BAD_POOL_CALLER, 0xA, reinterpret_cast<uintptr_t>(block), tag, header->tag);
    }
    header->magic = kFreedMagic;
    outstanding_blocks.fetch_sub(1);
    outstanding_bytes.fetch_sub(static_cast<int64_t>(header->size));
    std::free(header);
}

namespace {

void LockList(NPAGED_LOOKASIDE_LIST* list) {
    while (__atomic_exchange_n(&list->Lock, 1, __ATOMIC_ACQUIRE) != 0) {
        __builtin_ia32_pause();
    }
}

void UnlockList(NPAGED_LOOKASIDE_LIST* list) { __atomic_store_n(&list->Lock, 0, __ATOMIC_RELEASE); }

}  // namespace

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, void* /*allocate*/, void* /*free*/,
                                     ULONG /*flags*/, size_t size, ULONG tag, USHORT depth) {
    // A cached block stores the link to the next one in its own first bytes, so a size of 1
    // becomes 8 on a 64-bit build.
    list->Size = size < sizeof(void*) ? sizeof(void*) : size;
    list->Tag = tag;
    list->Type = NonPagedPoolNx;
    list->Depth = depth == 0 ? 4 : depth;
    list->Free = nullptr;
    list->FreeCount = 0;
    list->Lock = 0;
}

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
    LockList(list);
    void* block = list->Free;
    list->Free = nullptr;
    list->FreeCount = 0;
    UnlockList(list);
    // The chain is already detached, so it is walked without the lock. The link must be read
    // before the block is freed.
    while (block != nullptr) {
        void* next = *static_cast<void**>(block);
        ExFreePoolWithTag(block, list->Tag);
        block = next;
    }
}

void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
    LockList(list);
    void* block = list->Free;
    if (block != nullptr) {
        list->Free = *static_cast<void**>(block);
        --list->FreeCount;
    }
    UnlockList(list);
    if (block != nullptr) {
        // A reused block keeps its old contents apart from the link, and bypasses the allocation
        // count and injected failures.
        return block;
    }
    return ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
}

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, void* block) {
    LockList(list);
    // Cached blocks stay outstanding in the pool counters until the list is deleted. With a depth
    // of 4, a fifth block goes back to the pool.
    if (list->FreeCount < list->Depth) {
        *static_cast<void**>(block) = list->Free;
        list->Free = block;
        ++list->FreeCount;
        block = nullptr;
    }
    UnlockList(list);
    if (block != nullptr) {
        ExFreePoolWithTag(block, list->Tag);
    }
}
