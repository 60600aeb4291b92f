/*
 * Tests the pool through its public calls: accounting, forced allocation failures, the tag check
 * on free and lookaside lists. The accounting and lookaside tests compare the counters with values
 * read at their start, so they do not depend on the pool being empty.
 */
#include "win-filter/kshim/pool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

TEST(PoolTest, AccountingReturnsToItsStartAfterFrees) {
    int64_t blocks = kshim::PoolOutstandingBlocks();
    int64_t bytes = kshim::PoolOutstandingBytes();
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
    // A request for zero bytes still yields a block of its own: it adds one block and no bytes,
    // hence plus 2 and plus 100 below.
    void* b = ExAllocatePoolWithTag(0x600, 0, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks + 2);
    EXPECT_EQ(kshim::PoolOutstandingBytes(), bytes + 100);
    // New memory is never handed out zeroed.
    uint8_t zeros[100] = {};
    EXPECT_NE(std::memcmp(a, zeros, sizeof zeros), 0);
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, kTag);
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
    EXPECT_EQ(kshim::PoolOutstandingBytes(), bytes);
}

TEST(PoolTest, TheKthAllocationFailsOnce) {
    for (uint64_t k = 1; k <= 3; ++k) {
        kshim::PoolFailAllocation(k);
        void* blocks[4];
        for (uint64_t i = 1; i <= 4; ++i) {
            blocks[i - 1] = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            // With k = 2 the results are block, null, block, block, so the failure must also clear
            // itself.
            EXPECT_EQ(blocks[i - 1] == nullptr, i == k) << "k " << k << " allocation " << i;
        }
        for (void* block : blocks) {
            if (block != nullptr) {
                ExFreePoolWithTag(block, kTag);
            }
        }
    }
    kshim::PoolFailAllocation(2);
    // Zero cancels the pending failure. Two allocations follow because the second is the one that
    // would have failed.
    kshim::PoolFailAllocation(0);
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* next = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(block, nullptr);
    EXPECT_NE(next, nullptr);
    ExFreePoolWithTag(block, kTag);
    ExFreePoolWithTag(next, kTag);
}

TEST(PoolDeathTest, FreeingWithAnotherTagStopsTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_DEATH(ExFreePoolWithTag(block, kTag + 1), "STOP: 0x000000C2");
    // The fatal free happened in the death test's child process, so the block is still allocated
    // here.
    ExFreePoolWithTag(block, kTag);
}

TEST(PoolTest, LookasideListsReuseBlocksAndReturnThemAll) {
    int64_t blocks = kshim::PoolOutstandingBlocks();
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 88, kTag, 2);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    void* c = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExFreeToNPagedLookasideList(&list, c);  // beyond the depth: freed
    // Of the three blocks freed, the list keeps two, its depth, and these still count as
    // outstanding.
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks + 2);
    void* again = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_TRUE(again == a || again == b);
    ExFreeToNPagedLookasideList(&list, again);
    // Must return the cached blocks to the pool, or the count would stay two above its start.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(kshim::PoolOutstandingBlocks(), blocks);
}

}  // namespace
