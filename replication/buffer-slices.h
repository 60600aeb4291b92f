#pragma once
// Disk writes held as slices: views into shared payload buffers placed at byte positions on the
// disk, or zero ranges without a buffer. A slice set is ordered by position and, once maintained
// by InsertBlock, free of overlaps: every byte of the disk is described by at most one slice, and
// that slice holds the newest data written there. Merging moves offsets and lengths; payload bytes
// are copied only when a newer plain data slice falls inside an older one (see SplitSlices).
//
// Slice sets are not synchronised; their owner serialises access.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "replication/buffer.h"

namespace vyr {

struct BufferSlice {
    BufferSlice() = default;
    BufferSlice(std::shared_ptr<IBuffer> buffer, std::uint64_t offset, std::uint64_t length,
                std::uint64_t position)
        : position(position), length(length), offset(offset), buffer(std::move(buffer)) {}

    // The position comes first so that, in a set's node, the key lies beside the node's links:
    // a search then touches one cache line per level rather than two.
    std::uint64_t position = 0;       // disk byte position of the first byte
    std::uint64_t length = 0;         // bytes
    std::uint64_t offset = 0;         // first byte inside the buffer (0 for a zero range)
    std::shared_ptr<IBuffer> buffer;  // empty for a zero range

    bool CarriesData() const { return buffer != nullptr; }
    std::uint64_t DataLength() const { return buffer ? length : 0; }
    // A data slice whose buffer may be written into and read from in place (flag bit 0 clear).
    bool IsPlainData() const { return buffer && (buffer->Flags() & IBuffer::kFlagSlice) == 0; }
    // One past the last disk byte; callers keep position + length within 64 bits.
    std::uint64_t End() const { return position + length; }
    const std::uint8_t* Bytes() const { return buffer ? buffer->Data() + offset : nullptr; }
};

// Strict ordering by position; lookups may use a bare position.
struct SlicePositionLess {
    using is_transparent = void;
    bool operator()(const BufferSlice& l, const BufferSlice& r) const {
        return l.position < r.position;
    }
    bool operator()(const BufferSlice& l, std::uint64_t r) const { return l.position < r; }
    bool operator()(std::uint64_t l, const BufferSlice& r) const { return l < r.position; }
};

// Hands out a set's nodes from blocks that the set owns, and keeps freed nodes for reuse: a set
// that is merged into all the time then costs neither a general allocation per node nor the
// scattering of its nodes over the heap. Blocks grow with the set; the large ones ask for huge
// pages, since a search in a large set is bound by address translation as much as by cache misses.
// Every set gets a pool of its own (a copy too), so sets on different threads share nothing; the
// pool goes with the set when it is moved or swapped (a set left empty by a move keeps a share of
// it until it is given another).
class SliceNodePool {
public:
    SliceNodePool() = default;
    ~SliceNodePool();
    SliceNodePool(const SliceNodePool&) = delete;
    SliceNodePool& operator=(const SliceNodePool&) = delete;

    void* Allocate(std::size_t size);
    void Free(void* node, std::size_t size) noexcept;

private:
    struct FreeNode {
        FreeNode* next;
    };
    struct Block {
        void* at;
        std::size_t bytes;
    };

    void AddBlock();

    std::size_t mNodeSize = 0;  // set by the first request; other sizes go to operator new
    FreeNode* mFree = nullptr;
    std::byte* mNext = nullptr;  // unused room of the newest block
    std::size_t mLeft = 0;       // nodes left there
    std::vector<Block> mBlocks;
};

template <class T>
class SliceNodeAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    SliceNodeAllocator() : mPool(std::make_shared<SliceNodePool>()) {}
    // Copies and moves share the pool (a moved-from allocator must stay equal to what it was).
    SliceNodeAllocator(const SliceNodeAllocator&) noexcept = default;
    SliceNodeAllocator& operator=(const SliceNodeAllocator&) noexcept = default;
    template <class U>
    SliceNodeAllocator(const SliceNodeAllocator<U>& other) noexcept : mPool(other.mPool) {}

    // A copied set starts a pool of its own.
    SliceNodeAllocator select_on_container_copy_construction() const { return {}; }

    T* allocate(std::size_t n) { return static_cast<T*>(mPool->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { mPool->Free(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const SliceNodeAllocator<U>& other) const noexcept {
        return mPool == other.mPool;
    }

private:
    template <class U>
    friend class SliceNodeAllocator;

    std::shared_ptr<SliceNodePool> mPool;
};

using SliceSet = std::set<BufferSlice, SlicePositionLess, SliceNodeAllocator<BufferSlice>>;

// How an existing slice E lies against a new slice N.
enum class SliceOverlap : std::uint8_t {
    Covered = 0,      // N covers E completely
    SameStart = 1,    // E starts where N starts and ends after it
    Inside = 2,       // N lies strictly inside E
    SameEnd = 3,      // E starts before N and ends where N ends
    TailOverlap = 4,  // E starts inside N and ends after it
    HeadOverlap = 5,  // E starts before N and ends inside it
    Disjoint = 6,     // no common byte
};

SliceOverlap Classify(const BufferSlice& existing, const BufferSlice& newer);

// The elements of a non-empty set that a new slice touches: `first` (the element at the new
// slice's position, else its predecessor, else the first element) with its kind, the run of
// elements the new slice covers completely ([next, stop)), and `stop` with its kind (Disjoint when
// stop is the end).
struct SliceOverlaps {
    SliceSet::iterator first;
    SliceOverlap firstKind = SliceOverlap::Disjoint;
    SliceSet::iterator next;
    SliceSet::iterator stop;
    SliceOverlap lastKind = SliceOverlap::Disjoint;
};
SliceOverlaps LocateOverlaps(SliceSet& set, const BufferSlice& newer);

// The pieces that replace an existing slice E overlapped by N (`kind` is not Disjoint), in position
// order; pieces not produced have length 0. When both are plain data slices and N's bytes fall
// inside E, N's bytes are copied into E's buffer and E stands for both.
std::array<BufferSlice, 3> SplitSlices(SliceOverlap kind, const BufferSlice& existing,
                                       const BufferSlice& newer);

// Inserts `newer` into an overlap-free set, trimming, replacing or merging what it overlaps, and
// keeps `dataTotal` equal to the sum of the data lengths of the set. Returns the signed change of
// dataTotal. A slice of length 0 changes nothing. A slice whose end does not fit in 64 bits is
// refused with std::invalid_argument before anything changes.
std::int64_t InsertBlock(SliceSet& set, std::uint64_t& dataTotal, BufferSlice newer);

}  // namespace vyr
