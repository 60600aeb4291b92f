/*
 * Tests that AllocateBlock puts a header naming the allocator in front of the block, that
 * FreeBlock returns the memory through that allocator, and that failures come back as codes.
 * FakeAllocator forwards to the CrtAllocator and records the raw pointers, so a test can compare
 * them with the block it received. The CrtAllocator is also tested directly.
 */
#include "common/memory/nocpplib/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/memory/nocpplib/crt-allocator.h"

namespace vyr::nocpplib {
namespace {

// Counts the blocks it hands out and gets back; can be told to fail.
class FakeAllocator final : public IAllocator {
public:
    int Allocate(std::size_t size, void** out) override {
        if (fail) {
            return kOutOfMemory;
        }
        // The comma expression records the pointer only on success and then yields kOk.
        return GetCrtAllocator()->Allocate(size, out) == kOk ? (allocated.push_back(*out), kOk)
                                                             : kOutOfMemory;
    }
    void Free(void* memory) override {
        freed.push_back(memory);
        GetCrtAllocator()->Free(memory);
    }
    int Reallocate(std::size_t size, void** memory) override {
        return GetCrtAllocator()->Reallocate(size, memory);
    }
    bool fail = false;
    std::vector<void*> allocated;
    std::vector<void*> freed;
};

TEST(NocpplibAllocatorTest, BlockNamesItsAllocatorAndFreesThroughIt) {
    FakeAllocator allocator;
    void* block = nullptr;
    ASSERT_EQ(AllocateBlock(&allocator, 24, &block), kOk);
    ASSERT_EQ(allocator.allocated.size(), 1u);
    // The header takes 8 bytes, so the caller's block starts 8 past the raw pointer.
    EXPECT_EQ(static_cast<std::uint8_t*>(block) - 8, allocator.allocated[0]);
    EXPECT_EQ(static_cast<BlockHeader*>(block)[-1].allocator, &allocator);
    FreeBlock(block);
    EXPECT_EQ(allocator.freed, allocator.allocated);
    FreeBlock(nullptr);
    EXPECT_EQ(allocator.freed.size(), 1u);
}

TEST(NocpplibAllocatorTest, FailuresAreCodesNotExceptions) {
    FakeAllocator allocator;
    allocator.fail = true;
    // A marker, never dereferenced: a failed call must leave the out pointer as it was.
    void* block = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(AllocateBlock(&allocator, 24, &block), kOutOfMemory);
    EXPECT_EQ(block, reinterpret_cast<void*>(0x1));
    // Adding the 8-byte header to SIZE_MAX - 4 would wrap to 3, and such a tiny request must not
    // pass as success.
    EXPECT_EQ(AllocateBlock(GetCrtAllocator(), SIZE_MAX - 4, &block), kOutOfMemory);
}

TEST(NocpplibAllocatorTest, CrtAllocatorZeroFillsAndKeepsBlockOnFailedGrowth) {
    CrtAllocator* crt = GetCrtAllocator();
    void* memory = nullptr;
    ASSERT_EQ(crt->Allocate(64, &memory), kOk);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(static_cast<std::uint8_t*>(memory)[i], 0);
    }
    static_cast<std::uint8_t*>(memory)[0] = 0x5A;
    // A failed growth must keep both pointer and contents, or the caller would lose the block.
    void* same = memory;
    EXPECT_EQ(crt->Reallocate(SIZE_MAX - 16, &memory), kOutOfMemory);
    EXPECT_EQ(memory, same);
    EXPECT_EQ(static_cast<std::uint8_t*>(memory)[0], 0x5A);
    ASSERT_EQ(crt->Reallocate(4096, &memory), kOk);
    EXPECT_EQ(static_cast<std::uint8_t*>(memory)[0], 0x5A);
    crt->Free(memory);
}

TEST(NocpplibAllocatorTest, FreeingTheStaticAllocatorIsHarmless) {
    CrtAllocator* crt = GetCrtAllocator();
    // The allocator object itself is passed as if it were a block; it must survive this and still
    // serve the request below.
    FreeBlock(crt);
    EXPECT_EQ(GetCrtAllocator(), crt);
    void* memory = nullptr;
    ASSERT_EQ(AllocateBlock(crt, 8, &memory), kOk);
    FreeBlock(memory);
}

TEST(NocpplibAllocatorDeathTest, NullAllocatorIsABrokenInvariant) {
    void* block = nullptr;
    // The pattern is matched against what the dying process writes to stderr.
    EXPECT_DEATH(AllocateBlock(nullptr, 8, &block), "allocator != nullptr");
}

}  // namespace
}  // namespace vyr::nocpplib
