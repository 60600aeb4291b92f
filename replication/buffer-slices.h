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
#include <iterator>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "buffers/buffer.h"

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

struct SliceNodePools;

// Where slice sets take the blocks that hold their nodes by default: blocks from 128 KiB up are
// mapped from the system and given back to it when the set lets them go, so a large set neither
// moves the general heap's thresholds nor depends on them; smaller blocks come from operator new.
std::pmr::memory_resource* SliceBlockMemory();

// Slices ordered by position, with unique positions. A B+-tree: leaves hold up to 32 slices in
// position order with their positions packed apart, so that a search reads a few cache lines per
// level instead of one node per comparison; inner nodes route by the least position of each child
// but the first. Leaves are chained both ways for iteration.
//
// Iterators are bidirectional and read-only; every change of the set invalidates all of them.
// Every set has node storage of its own (a copy too), so sets on different threads share nothing;
// the storage comes in blocks from a memory resource, which copies share. A change that fails for
// want of memory leaves the set as it was; emptying the set gives every block back at once.
class SliceSet {
    struct Leaf;

public:
    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = BufferSlice;
        using difference_type = std::ptrdiff_t;
        using pointer = const BufferSlice*;
        using reference = const BufferSlice&;

        const_iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        const_iterator& operator--();
        const_iterator operator--(int) {
            const_iterator was = *this;
            --*this;
            return was;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        friend class SliceSet;
        const_iterator(const Leaf* leaf, unsigned index) : mLeaf(leaf), mIndex(index) {}

        // The end is one past the last slice of the last leaf; any other position names a slice.
        const Leaf* mLeaf = nullptr;
        unsigned mIndex = 0;
    };
    using iterator = const_iterator;
    using value_type = BufferSlice;
    using size_type = std::size_t;

    SliceSet();
    explicit SliceSet(std::pmr::memory_resource* memory);
    ~SliceSet();
    SliceSet(const SliceSet& other);
    SliceSet(SliceSet&& other) noexcept;
    SliceSet& operator=(const SliceSet& other);
    SliceSet& operator=(SliceSet&& other) noexcept;
    friend void swap(SliceSet& a, SliceSet& b) noexcept { a.Swap(b); }

    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    void clear();
    // The first slice at or after `position` / after `position`.
    const_iterator lower_bound(std::uint64_t position) const;
    const_iterator upper_bound(std::uint64_t position) const;

    // Takes out the `remove` slices that start at `from` and puts the `count` slices of `pieces`
    // (moved from) in their place. The pieces must be in position order and lie strictly between
    // the slices before and after the removed run, so that the set stays ordered. Every node it
    // may need is secured before the set changes: on failure (std::bad_alloc from the memory
    // resource) the set and `pieces` are as they were.
    void Replace(const_iterator from, std::size_t remove, BufferSlice* pieces, std::size_t count);

private:
    static constexpr unsigned kLeafSlots = 32;
    static constexpr unsigned kInnerSlots = 64;
    static constexpr unsigned kLeafLeast = kLeafSlots / 3;
    static constexpr unsigned kInnerLeast = kInnerSlots / 4;
    static constexpr unsigned kMostLevels = 16;

    struct Node {};
    struct alignas(64) Leaf : Node {
        std::uint64_t keys[kLeafSlots];  // positions of slices[0, count); all ones after
        unsigned count = 0;
        Leaf* prev = nullptr;
        Leaf* next = nullptr;
        BufferSlice slices[kLeafSlots];
    };
    struct alignas(64) Inner : Node {
        // keys[i] is the least position under children[i + 1]; all ones after count - 1.
        std::uint64_t keys[kInnerSlots - 1];
        unsigned count = 0;  // children
        Node* children[kInnerSlots] = {};
    };
    // One level of a descent: the inner node passed and the child taken.
    struct Step {
        Inner* node;
        unsigned child;
    };

    void Reserve(std::size_t leaves, std::size_t inners);
    Leaf* NewLeaf();
    void FreeLeaf(Leaf* leaf) noexcept;
    Inner* NewInner();
    void FreeInner(Inner* inner) noexcept;
    Node* CloneNodes(const Node* node, unsigned level);
    void Swap(SliceSet& other) noexcept;

    Leaf* Descend(std::uint64_t position, Step* path) const;
    static const_iterator At(const Leaf* leaf, unsigned index);
    static void Splice(Leaf* leaf, unsigned at, unsigned remove, BufferSlice* pieces,
                       unsigned count);
    static void UpdateLeast(Step* path, unsigned depth, std::uint64_t position);
    void InsertOne(BufferSlice&& slice);
    void EraseOne(std::uint64_t position);
    void InsertChild(Step* path, unsigned depth, std::uint64_t least, Node* child);
    void RebalanceLeaf(Step* path, unsigned depth);
    void RebalanceInner(Step* path, unsigned depth);
    void DropMerged(Step* path, unsigned depth, unsigned separator);
    void Unlink(Leaf* leaf) noexcept;

    Node* mRoot = nullptr;
    unsigned mHeight = 0;  // 0 when empty, 1 when the root is a leaf
    std::size_t mSize = 0;
    Leaf* mFirst = nullptr;
    Leaf* mLast = nullptr;
    std::pmr::memory_resource* mMemory;      // gives the pools their blocks
    std::unique_ptr<SliceNodePools> mPools;  // made with the first node
};

inline SliceSet::const_iterator::reference SliceSet::const_iterator::operator*() const {
    return mLeaf->slices[mIndex];
}

inline SliceSet::const_iterator& SliceSet::const_iterator::operator++() {
    if (++mIndex == mLeaf->count && mLeaf->next != nullptr) {
        mLeaf = mLeaf->next;
        mIndex = 0;
    }
    return *this;
}

inline SliceSet::const_iterator& SliceSet::const_iterator::operator--() {
    if (mIndex == 0) {
        mLeaf = mLeaf->prev;
        mIndex = mLeaf->count;
    }
    --mIndex;
    return *this;
}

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
// refused with std::invalid_argument before anything changes. When the set cannot get the memory
// it needs, std::bad_alloc leaves the set, `dataTotal` and every buffer's bytes as they were (the
// in-place copy is made only once the set has changed).
std::int64_t InsertBlock(SliceSet& set, std::uint64_t& dataTotal, BufferSlice newer);

}  // namespace vyr
