/*
 * Checks the memory layout and the sharing rules of Blob, and the empty result of MallocAllocator
 * for zero bytes. The tests look at the raw block as well as at the accessors, so a header that is
 * misplaced or has the wrong value shows up. CountingAllocator reveals when a block is taken and
 * how large it is.
 */
#include "common/blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace vyr {
namespace {

// Records the sizes asked of it and hands out heap memory.
class CountingAllocator final : public Allocator {
public:
    std::shared_ptr<void> allocate(std::uint64_t size) override {
        sizes.push_back(size);
        return MallocAllocator::Instance().allocate(size);
    }
    std::vector<std::uint64_t> sizes;
};

// Reads the header from the block itself, so that size() is not checked against its own reading.
std::uint64_t StoredLength(const Blob& blob) {
    std::uint64_t length;
    std::memcpy(&length, blob.block().get(), sizeof(length));
    return length;
}

TEST(BlobTest, EmptyBlobTakesNoBlock) {
    CountingAllocator allocator;
    Blob blob(allocator, 0);
    EXPECT_TRUE(allocator.sizes.empty());
    EXPECT_EQ(blob.block(), nullptr);
    EXPECT_EQ(blob.size(), 0u);
    blob.Resize(0);
    EXPECT_EQ(blob.block(), nullptr);
}

TEST(BlobTest, BlockCarriesLengthInFront) {
    CountingAllocator allocator;
    Blob blob(allocator, 10);
    // Ten data bytes plus the 8-byte header make 18.
    ASSERT_EQ(allocator.sizes, std::vector<std::uint64_t>{18});
    EXPECT_EQ(StoredLength(blob), 10u);
    EXPECT_EQ(blob.data(), static_cast<std::uint8_t*>(blob.block().get()) + 8);

    Blob grown;
    grown.Resize(10);
    ASSERT_NE(grown.block(), nullptr);
    EXPECT_EQ(StoredLength(grown), 10u);
}

TEST(BlobTest, ShrinkKeepsBlockGrowCopiesOnlyCurrentBytes) {
    Blob blob(MallocAllocator::Instance(), 100);
    for (int i = 0; i < 100; ++i) {
        blob.data()[i] = static_cast<std::uint8_t>(i + 1);
    }
    const void* original = blob.block().get();
    blob.Resize(10);
    EXPECT_EQ(blob.block().get(), original);
    EXPECT_EQ(blob.size(), 10u);

    const Blob copy = blob;  // shares the old block
    blob.Resize(50);
    // The copy still holds the old block, so the new one cannot land at the same address.
    EXPECT_NE(blob.block().get(), original);
    EXPECT_EQ(blob.size(), 50u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(blob.data()[i], i + 1);
    }
    EXPECT_EQ(copy.block().get(), original);
    EXPECT_EQ(copy.size(), 10u);
}

TEST(BlobTest, ImpossibleLengthThrowsBadAlloc) {
    // The length is 2^64 - 4; adding the 8-byte header would wrap round to 4, so it has to be
    // refused before the allocation.
    EXPECT_THROW(Blob(MallocAllocator::Instance(), ~std::uint64_t{0} - 3), std::bad_alloc);
}

TEST(MallocAllocatorTest, ZeroBytesGiveEmptyPointer) {
    EXPECT_EQ(MallocAllocator::Instance().allocate(0), nullptr);
    EXPECT_NE(MallocAllocator::Instance().allocate(1), nullptr);
    EXPECT_EQ(&MallocAllocator::Instance(), &MallocAllocator::Instance());
}

}  // namespace
}  // namespace vyr
