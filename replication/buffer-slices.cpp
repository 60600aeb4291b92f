#include "replication/buffer-slices.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(at, bytes) ((void)(at), (void)(bytes))
#define ASAN_UNPOISON_MEMORY_REGION(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace vyr {

// Hands out nodes of one size from blocks taken from a memory resource, and keeps freed nodes for
// reuse: a set that is merged into all the time then costs neither a general allocation per node
// nor the scattering of its nodes over the heap. Blocks grow with the set; the large ones ask for
// huge pages, since a search in a large set is bound by address translation as much as by cache
// misses. Nodes can be secured ahead (Reserve), so that a change of the set that has them cannot
// fail half-way; every block goes back at once when the pool is destroyed.
class SliceNodePool {
public:
    SliceNodePool(std::size_t nodeSize, std::pmr::memory_resource* memory)
        : mNodeSize(nodeSize), mMemory(memory) {}
    ~SliceNodePool();
    SliceNodePool(const SliceNodePool&) = delete;
    SliceNodePool& operator=(const SliceNodePool&) = delete;

    // At least `nodes` further nodes are at hand afterwards; throws (changing nothing) otherwise.
    void Reserve(std::size_t nodes);
    void* Allocate();
    void Free(void* node) noexcept;

private:
    struct FreeNode {
        FreeNode* next;
    };
    struct Block {
        void* at;
        std::size_t bytes;
    };

    void AddBlock();

    const std::size_t mNodeSize;
    std::pmr::memory_resource* const mMemory;
    FreeNode* mFree = nullptr;
    std::size_t mFreeCount = 0;
    std::byte* mNext = nullptr;  // unused room of the newest block
    std::size_t mLeft = 0;       // nodes left there
    std::vector<Block> mBlocks;
};

namespace {

BufferSlice Piece(const BufferSlice& of, std::uint64_t skip, std::uint64_t length,
                  std::uint64_t position) {
    return {of.buffer, of.offset + skip, length, position};
}

void Add(std::uint64_t& total, const BufferSlice& slice) {
    total += slice.DataLength();
}

void Subtract(std::uint64_t& total, const BufferSlice& slice) {
    total -= slice.DataLength();
}

// Blocks double from the first size up to the huge-page size, which later blocks keep.
constexpr std::size_t kFirstBlock = 16u << 10;
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kBlockAlignment = 64;
// Blocks from this size on are mapped from the system (the general heap's own threshold).
constexpr std::size_t kMappedBlock = 128u << 10;

std::size_t BlockAlignment(std::size_t bytes) {
    return bytes == kHugePage ? kHugePage : kBlockAlignment;
}

class SystemBlockMemory final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < kMappedBlock) {
            return ::operator new (bytes, std::align_val_t{alignment});
        }
        // Mapped with room to spare for the alignment, which is then cut off at both ends.
        const std::size_t spare = alignment > kPage ? alignment : 0;
        void* mapped = ::mmap(nullptr, bytes + spare, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        auto* raw = static_cast<std::byte*>(mapped);
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
        const std::size_t head = spare == 0 ? 0 : (alignment - address % alignment) % alignment;
        if (head != 0) {
            ::munmap(raw, head);
        }
        if (spare - head != 0) {
            ::munmap(raw + head + bytes, spare - head);
        }
        if (bytes >= kHugePage) {
            ::madvise(raw + head, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it serves
        }
        return raw + head;
    }

    void do_deallocate(void* at, std::size_t bytes, std::size_t alignment) override {
        if (bytes < kMappedBlock) {
            ::operator delete (at, std::align_val_t{alignment});
            return;
        }
        ::munmap(at, bytes);
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    static constexpr std::size_t kPage = 4096;
};

}  // namespace

std::pmr::memory_resource* SliceBlockMemory() {
    // Never destroyed: a set freed during exit, after static destructors ran, still gives its blocks back here.
    static SystemBlockMemory* const memory = new SystemBlockMemory;
    return memory;
}

SliceNodePool::~SliceNodePool() {
    for (const Block& block : mBlocks) {
        ASAN_UNPOISON_MEMORY_REGION(block.at, block.bytes);
        mMemory->deallocate(block.at, block.bytes, BlockAlignment(block.bytes));
    }
}

void SliceNodePool::AddBlock() {
    const std::size_t bytes = std::max(
        mBlocks.empty() ? kFirstBlock : std::min(mBlocks.back().bytes * 2, kHugePage), mNodeSize);
    mBlocks.reserve(mBlocks.size() + 1);
    void* at = mMemory->allocate(bytes, BlockAlignment(bytes));
    mBlocks.push_back({at, bytes});
    ASAN_POISON_MEMORY_REGION(at, bytes);
    // What the block before left unused is kept as free nodes.
    for (; mLeft > 0; --mLeft, mNext += mNodeSize) {
        ASAN_UNPOISON_MEMORY_REGION(mNext, sizeof(FreeNode));
        mFree = new (mNext) FreeNode{mFree};
        ++mFreeCount;
    }
    mNext = static_cast<std::byte*>(at);
    mLeft = bytes / mNodeSize;
}

void SliceNodePool::Reserve(std::size_t nodes) {
    while (mFreeCount + mLeft < nodes) {
        AddBlock();
    }
}

void* SliceNodePool::Allocate() {
    void* node;
    if (mFree != nullptr) {
        node = mFree;
        ASAN_UNPOISON_MEMORY_REGION(node, mNodeSize);
        mFree = mFree->next;
        --mFreeCount;
    } else {
        if (mLeft == 0) {
            AddBlock();
        }
        node = mNext;
        ASAN_UNPOISON_MEMORY_REGION(node, mNodeSize);
        mNext += mNodeSize;
        --mLeft;
    }
    return node;
}

void SliceNodePool::Free(void* node) noexcept {
    mFree = new (node) FreeNode{mFree};
    ++mFreeCount;
    // Only the link stays readable, so that a use of a freed node is still caught under ASan.
    ASAN_POISON_MEMORY_REGION(static_cast<std::byte*>(node) + sizeof(FreeNode),
                              mNodeSize - sizeof(FreeNode));
}

// A set's two pools, of leaves and of inner nodes.
struct SliceNodePools {
    SliceNodePools(std::size_t leafSize, std::size_t innerSize, std::pmr::memory_resource* memory)
        : leaves(leafSize, memory), inners(innerSize, memory) {}
    SliceNodePool leaves;
    SliceNodePool inners;
};

namespace {

constexpr std::uint64_t kNoKey = ~0ull;

// How many of the packed keys lie below / at or below `position`. Unused slots hold all ones, so
// the whole array is counted without a branch on the slot count.
template <std::size_t N>
unsigned CountBelow(const std::uint64_t (&keys)[N], std::uint64_t position) {
    unsigned n = 0;
    for (std::size_t i = 0; i < N; ++i) {
        n += keys[i] < position ? 1u : 0u;
    }
    return n;
}

template <std::size_t N>
unsigned CountAtMost(const std::uint64_t (&keys)[N], std::uint64_t position) {
    unsigned n = 0;
    for (std::size_t i = 0; i < N; ++i) {
        n += keys[i] <= position ? 1u : 0u;
    }
    return n;
}

}  // namespace

SliceSet::SliceSet() : SliceSet(SliceBlockMemory()) {
}

SliceSet::SliceSet(std::pmr::memory_resource* memory) : mMemory(memory) {
}

SliceSet::~SliceSet() {
    clear();
}

SliceSet::SliceSet(const SliceSet& other) : mMemory(other.mMemory) {
    if (other.mRoot == nullptr) {
        return;
    }
    try {
        mRoot = CloneNodes(other.mRoot, other.mHeight);
    } catch (...) {
        clear();  // the leaves copied so far are chained from mFirst
        throw;
    }
    mHeight = other.mHeight;
    mSize = other.mSize;
}

SliceSet::SliceSet(SliceSet&& other) noexcept : mMemory(other.mMemory) {
    Swap(other);
}

SliceSet& SliceSet::operator=(const SliceSet& other) {
    if (this != &other) {
        SliceSet copy(other);
        Swap(copy);
    }
    return *this;
}

SliceSet& SliceSet::operator=(SliceSet&& other) noexcept {
    if (this != &other) {
        SliceSet taken(std::move(other));
        Swap(taken);
    }
    return *this;
}

void SliceSet::Swap(SliceSet& other) noexcept {
    std::swap(mRoot, other.mRoot);
    std::swap(mHeight, other.mHeight);
    std::swap(mSize, other.mSize);
    std::swap(mFirst, other.mFirst);
    std::swap(mLast, other.mLast);
    std::swap(mMemory, other.mMemory);
    std::swap(mPools, other.mPools);
}

// Inner nodes hold nothing but positions and links: only the leaves' slices are destroyed, one
// leaf after the other along their chain, and then every block goes back at once.
void SliceSet::clear() {
    for (Leaf* leaf = mFirst; leaf != nullptr;) {
        Leaf* next = leaf->next;
        leaf->~Leaf();
        leaf = next;
    }
    mPools.reset();
    mRoot = nullptr;
    mHeight = 0;
    mSize = 0;
    mFirst = nullptr;
    mLast = nullptr;
}

void SliceSet::Reserve(std::size_t leaves, std::size_t inners) {
    if (!mPools) {
        mPools = std::make_unique<SliceNodePools>(sizeof(Leaf), sizeof(Inner), mMemory);
    }
    mPools->leaves.Reserve(leaves);
    mPools->inners.Reserve(inners);
}

SliceSet::Leaf* SliceSet::NewLeaf() {
    Reserve(1, 0);
    Leaf* leaf = new (mPools->leaves.Allocate()) Leaf;
    std::fill(std::begin(leaf->keys), std::end(leaf->keys), kNoKey);
    return leaf;
}

void SliceSet::FreeLeaf(Leaf* leaf) noexcept {
    leaf->~Leaf();
    mPools->leaves.Free(leaf);
}

SliceSet::Inner* SliceSet::NewInner() {
    Reserve(0, 1);
    Inner* inner = new (mPools->inners.Allocate()) Inner;
    std::fill(std::begin(inner->keys), std::end(inner->keys), kNoKey);
    return inner;
}

void SliceSet::FreeInner(Inner* inner) noexcept {
    static_assert(std::is_trivially_destructible_v<Inner>);
    mPools->inners.Free(inner);
}

// Copies the subtree in position order, chaining each copied leaf after mLast.
SliceSet::Node* SliceSet::CloneNodes(const Node* node, unsigned level) {
    if (level == 1) {
        const Leaf* from = static_cast<const Leaf*>(node);
        Leaf* leaf = NewLeaf();
        std::copy(std::begin(from->keys), std::end(from->keys), leaf->keys);
        std::copy(from->slices, from->slices + from->count, leaf->slices);
        leaf->count = from->count;
        leaf->prev = mLast;
        (mLast != nullptr ? mLast->next : mFirst) = leaf;
        mLast = leaf;
        return leaf;
    }
    const Inner* from = static_cast<const Inner*>(node);
    Inner* inner = NewInner();
    std::copy(std::begin(from->keys), std::end(from->keys), inner->keys);
    for (unsigned i = 0; i < from->count; ++i) {
        inner->children[i] = CloneNodes(from->children[i], level - 1);
        inner->count = i + 1;
    }
    return inner;
}

SliceSet::const_iterator SliceSet::begin() const {
    return mFirst != nullptr ? const_iterator(mFirst, 0) : const_iterator();
}

SliceSet::const_iterator SliceSet::end() const {
    return mLast != nullptr ? const_iterator(mLast, mLast->count) : const_iterator();
}

SliceSet::const_iterator SliceSet::At(const Leaf* leaf, unsigned index) {
    if (index == leaf->count && leaf->next != nullptr) {
        return {leaf->next, 0};
    }
    return {leaf, index};
}

SliceSet::const_iterator SliceSet::lower_bound(std::uint64_t position) const {
    if (mRoot == nullptr) {
        return end();
    }
    const Leaf* leaf = Descend(position, nullptr);
    // The slices are read next (and shifted when the leaf changes): ask for all of them while
    // the keys are searched, so that their misses overlap instead of following one another.
    const auto* bytes = reinterpret_cast<const char*>(leaf->slices);
    for (std::size_t at = 0; at < sizeof(leaf->slices); at += 64) {
        __builtin_prefetch(bytes + at);
    }
    return At(leaf, CountBelow(leaf->keys, position));
}

SliceSet::const_iterator SliceSet::upper_bound(std::uint64_t position) const {
    if (mRoot == nullptr) {
        return end();
    }
    const Leaf* leaf = Descend(position, nullptr);
    return At(leaf, std::min(CountAtMost(leaf->keys, position), leaf->count));
}

// The leaf where `position` belongs: the one holding the last slice at or before it, or the first
// leaf. Records the inner nodes passed in `path` when one is given.
SliceSet::Leaf* SliceSet::Descend(std::uint64_t position, Step* path) const {
    Node* node = mRoot;
    for (unsigned depth = 0; depth + 1 < mHeight; ++depth) {
        Inner* inner = static_cast<Inner*>(node);
        const unsigned child = std::min(CountAtMost(inner->keys, position), inner->count - 1);
        if (path != nullptr) {
            path[depth] = {inner, child};
        }
        node = inner->children[child];
    }
    return static_cast<Leaf*>(node);
}

// Replaces `remove` slices from `at` by `count` pieces (moved from); the result must fit.
void SliceSet::Splice(Leaf* leaf, unsigned at, unsigned remove, BufferSlice* pieces,
                      unsigned count) {
    const unsigned before = leaf->count;
    const unsigned tail = before - at - remove;
    if (count > remove) {
        for (unsigned k = tail; k-- > 0;) {
            leaf->slices[at + count + k] = std::move(leaf->slices[at + remove + k]);
            leaf->keys[at + count + k] = leaf->keys[at + remove + k];
        }
    } else if (count < remove) {
        for (unsigned k = 0; k < tail; ++k) {
            leaf->slices[at + count + k] = std::move(leaf->slices[at + remove + k]);
            leaf->keys[at + count + k] = leaf->keys[at + remove + k];
        }
    }
    for (unsigned i = 0; i < count; ++i) {
        leaf->keys[at + i] = pieces[i].position;
        leaf->slices[at + i] = std::move(pieces[i]);
    }
    const unsigned after = before - remove + count;
    for (unsigned i = after; i < before; ++i) {
        leaf->slices[i] = BufferSlice();
        leaf->keys[i] = kNoKey;
    }
    leaf->count = after;
}

// The leaf reached by `path` now starts at `position`: the separator in front of it changes.
void SliceSet::UpdateLeast(Step* path, unsigned depth, std::uint64_t position) {
    for (unsigned d = depth; d-- > 0;) {
        if (path[d].child > 0) {
            path[d].node->keys[path[d].child - 1] = position;
            return;
        }
    }
}

void SliceSet::Unlink(Leaf* leaf) noexcept {
    (leaf->prev != nullptr ? leaf->prev->next : mFirst) = leaf->next;
    (leaf->next != nullptr ? leaf->next->prev : mLast) = leaf->prev;
}

void SliceSet::InsertOne(BufferSlice&& slice) {
    const std::uint64_t position = slice.position;
    if (mRoot == nullptr) {
        Leaf* leaf = NewLeaf();
        Splice(leaf, 0, 0, &slice, 1);
        mRoot = leaf;
        mHeight = 1;
        mFirst = mLast = leaf;
        mSize = 1;
        return;
    }
    ++mSize;
    Step path[kMostLevels];
    Leaf* leaf = Descend(position, path);
    const unsigned depth = mHeight - 1;
    const unsigned at = CountBelow(leaf->keys, position);
    if (leaf->count < kLeafSlots) {
        Splice(leaf, at, 0, &slice, 1);
        if (at == 0) {
            UpdateLeast(path, depth, position);
        }
        return;
    }
    // A full leaf gives its upper half to a new right neighbour.
    constexpr unsigned kHalf = kLeafSlots / 2;
    Leaf* right = NewLeaf();
    Splice(right, 0, 0, leaf->slices + kHalf, kLeafSlots - kHalf);
    Splice(leaf, kHalf, kLeafSlots - kHalf, nullptr, 0);
    right->prev = leaf;
    right->next = leaf->next;
    (leaf->next != nullptr ? leaf->next->prev : mLast) = right;
    leaf->next = right;
    if (at <= kHalf) {
        Splice(leaf, at, 0, &slice, 1);
        if (at == 0) {
            UpdateLeast(path, depth, position);
        }
    } else {
        Splice(right, at - kHalf, 0, &slice, 1);
    }
    InsertChild(path, depth, right->keys[0], right);
}

// Puts `child`, whose least position is `least`, right after the child that path[depth - 1]
// took; a full inner node splits, and a new root grows the tree.
void SliceSet::InsertChild(Step* path, unsigned depth, std::uint64_t least, Node* child) {
    if (depth == 0) {
        Inner* root = NewInner();
        root->children[0] = mRoot;
        root->children[1] = child;
        root->keys[0] = least;
        root->count = 2;
        mRoot = root;
        ++mHeight;
        if (mHeight > kMostLevels) {
            throw std::logic_error("SliceSet: the tree is deeper than it can be");
        }
        return;
    }
    Inner* parent = path[depth - 1].node;
    const unsigned at = path[depth - 1].child;
    // All keys and children with the new one in place: kInnerSlots + 1 children at most.
    std::uint64_t keys[kInnerSlots];
    Node* children[kInnerSlots + 1];
    const unsigned count = parent->count;
    std::copy(parent->children, parent->children + at + 1, children);
    children[at + 1] = child;
    std::copy(parent->children + at + 1, parent->children + count, children + at + 2);
    std::copy(parent->keys, parent->keys + at, keys);
    keys[at] = least;
    std::copy(parent->keys + at, parent->keys + count - 1, keys + at + 1);
    const unsigned total = count + 1;
    if (total <= kInnerSlots) {
        std::copy(children, children + total, parent->children);
        std::copy(keys, keys + total - 1, parent->keys);
        parent->count = total;
        return;
    }
    const unsigned left = total / 2;
    Inner* right = NewInner();
    std::copy(children + left, children + total, right->children);
    std::copy(keys + left, keys + total - 1, right->keys);
    right->count = total - left;
    std::copy(children, children + left, parent->children);
    std::copy(keys, keys + left - 1, parent->keys);
    std::fill(parent->children + left, parent->children + kInnerSlots, nullptr);
    std::fill(parent->keys + left - 1, parent->keys + kInnerSlots - 1, kNoKey);
    parent->count = left;
    InsertChild(path, depth - 1, keys[left - 1], right);
}

void SliceSet::EraseOne(std::uint64_t position) {
    Step path[kMostLevels];
    Leaf* leaf = Descend(position, path);
    const unsigned depth = mHeight - 1;
    const unsigned at = CountBelow(leaf->keys, position);
    if (at >= leaf->count || leaf->keys[at] != position) {
        throw std::logic_error("SliceSet: erasing a position that is not held");
    }
    Splice(leaf, at, 1, nullptr, 0);
    --mSize;
    if (depth == 0) {
        if (leaf->count == 0) {
            // The set is empty; its pools keep what a caller reserved for the pieces to come.
            FreeLeaf(leaf);
            mRoot = nullptr;
            mHeight = 0;
            mFirst = nullptr;
            mLast = nullptr;
        }
        return;
    }
    if (at == 0 && leaf->count > 0) {
        UpdateLeast(path, depth, leaf->keys[0]);
    }
    if (leaf->count < kLeafLeast) {
        RebalanceLeaf(path, depth);
    }
}

// A leaf below its least fill takes slices from a neighbour under the same parent, or merges
// with it when both fit in one leaf.
void SliceSet::RebalanceLeaf(Step* path, unsigned depth) {
    Inner* parent = path[depth - 1].node;
    const unsigned child = path[depth - 1].child;
    const unsigned separator = child > 0 ? child - 1 : child;
    Leaf* left = static_cast<Leaf*>(parent->children[separator]);
    Leaf* right = static_cast<Leaf*>(parent->children[separator + 1]);
    if (left->count + right->count <= kLeafSlots) {
        // The left leaf keeps its first slice: no leaf falls below kLeafLeast before it comes
        // here, so neither is empty.
        Splice(left, left->count, 0, right->slices, right->count);
        Unlink(right);
        FreeLeaf(right);
        DropMerged(path, depth - 1, separator);
        return;
    }
    const unsigned want = (left->count + right->count) / 2;
    if (left->count < want) {
        const unsigned moved = want - left->count;
        Splice(left, left->count, 0, right->slices, moved);
        Splice(right, 0, moved, nullptr, 0);
    } else {
        const unsigned moved = left->count - want;
        Splice(right, 0, 0, left->slices + want, moved);
        Splice(left, want, moved, nullptr, 0);
    }
    parent->keys[separator] = right->keys[0];
}

// The child after `separator` in the inner node that path[depth] names was merged into the one
// before it: the node loses both, and may in turn fall below its least fill.
void SliceSet::DropMerged(Step* path, unsigned depth, unsigned separator) {
    Inner* node = path[depth].node;
    std::copy(node->keys + separator + 1, node->keys + kInnerSlots - 1, node->keys + separator);
    node->keys[kInnerSlots - 2] = kNoKey;
    std::copy(node->children + separator + 2, node->children + kInnerSlots,
              node->children + separator + 1);
    node->children[kInnerSlots - 1] = nullptr;
    --node->count;
    RebalanceInner(path, depth);
}

// The same for the inner node that path[depth] names; the root gives way to its only child.
void SliceSet::RebalanceInner(Step* path, unsigned depth) {
    Inner* node = path[depth].node;
    if (depth == 0) {
        if (node->count == 1) {
            mRoot = node->children[0];
            --mHeight;
            FreeInner(node);
        }
        return;
    }
    if (node->count >= kInnerLeast) {
        return;
    }
    Inner* parent = path[depth - 1].node;
    const unsigned child = path[depth - 1].child;
    const unsigned separator = child > 0 ? child - 1 : child;
    Inner* left = static_cast<Inner*>(parent->children[separator]);
    Inner* right = static_cast<Inner*>(parent->children[separator + 1]);
    const std::uint64_t between = parent->keys[separator];
    if (left->count + right->count <= kInnerSlots) {
        left->keys[left->count - 1] = between;
        std::copy(right->keys, right->keys + right->count - 1, left->keys + left->count);
        std::copy(right->children, right->children + right->count, left->children + left->count);
        left->count += right->count;
        FreeInner(right);
        DropMerged(path, depth - 1, separator);
        return;
    }
    // Children move across the separator, which moves with them.
    const unsigned want = (left->count + right->count) / 2;
    if (left->count < want) {
        const unsigned moved = want - left->count;
        left->keys[left->count - 1] = between;
        std::copy(right->keys, right->keys + moved - 1, left->keys + left->count);
        std::copy(right->children, right->children + moved, left->children + left->count);
        left->count = want;
        parent->keys[separator] = right->keys[moved - 1];
        std::copy(right->keys + moved, right->keys + kInnerSlots - 1, right->keys);
        std::fill(right->keys + kInnerSlots - 1 - moved, right->keys + kInnerSlots - 1, kNoKey);
        std::copy(right->children + moved, right->children + kInnerSlots, right->children);
        std::fill(right->children + kInnerSlots - moved, right->children + kInnerSlots, nullptr);
        right->count -= moved;
    } else {
        const unsigned moved = left->count - want;
        std::copy_backward(right->keys, right->keys + right->count - 1,
                           right->keys + right->count - 1 + moved);
        std::copy_backward(right->children, right->children + right->count,
                           right->children + right->count + moved);
        right->keys[moved - 1] = between;
        std::copy(left->keys + want, left->keys + want + moved - 1, right->keys);
        std::copy(left->children + want, left->children + want + moved, right->children);
        right->count += moved;
        parent->keys[separator] = left->keys[want - 1];
        std::fill(left->keys + want - 1, left->keys + kInnerSlots - 1, kNoKey);
        std::fill(left->children + want, left->children + kInnerSlots, nullptr);
        left->count = want;
    }
}

void SliceSet::Replace(const_iterator from, std::size_t remove, BufferSlice* pieces,
                       std::size_t count) {
    Leaf* leaf = const_cast<Leaf*>(from.mLeaf);
    if (leaf != nullptr && from.mIndex + remove <= leaf->count) {
        // Within one leaf that stays within its fill: no node changes but this one, and the
        // separator in front of it when its first slice changes.
        const std::size_t after = leaf->count - remove + count;
        const bool fits =
            after <= kLeafSlots && (after >= kLeafLeast || (mHeight == 1 && after > 0));
        if (fits) {
            Step path[kMostLevels];
            const bool least = from.mIndex == 0 && mHeight > 1;
            if (least) {
                Descend(leaf->keys[0], path);
            }
            Splice(leaf, from.mIndex, static_cast<unsigned>(remove), pieces,
                   static_cast<unsigned>(count));
            if (least) {
                UpdateLeast(path, mHeight - 1, leaf->keys[0]);
            }
            mSize = mSize - remove + count;
            return;
        }
    }
    // Otherwise one slice at a time, each with its splits and merges. Erasing takes no node; each
    // insertion takes at most one leaf and one inner node per level (the splits up the path and a
    // new root), and the tree grows by at most one level per insertion.
    const std::size_t height = mHeight;
    Reserve(count, count * height + count * (count - 1) / 2);
    if (remove != 0) {
        // The removed run starts at the first slice at or after its first position, every time.
        const std::uint64_t first = from->position;
        for (std::size_t i = 0; i < remove; ++i) {
            EraseOne(lower_bound(first)->position);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        InsertOne(std::move(pieces[i]));
    }
}

SliceOverlap Classify(const BufferSlice& existing, const BufferSlice& newer) {
    const std::uint64_t e = existing.position;
    const std::uint64_t eEnd = existing.End();
    const std::uint64_t n = newer.position;
    const std::uint64_t nEnd = newer.End();
    if (e >= n && nEnd >= eEnd) {
        return SliceOverlap::Covered;
    }
    if (e <= n) {
        if (eEnd >= nEnd) {
            if (e == n) {
                return SliceOverlap::SameStart;
            }
            return eEnd == nEnd ? SliceOverlap::SameEnd : SliceOverlap::Inside;
        }
        return n < eEnd ? SliceOverlap::HeadOverlap : SliceOverlap::Disjoint;
    }
    return e < nEnd ? SliceOverlap::TailOverlap : SliceOverlap::Disjoint;
}

SliceOverlaps LocateOverlaps(SliceSet& set, const BufferSlice& newer) {
    SliceOverlaps found;
    auto p = set.lower_bound(newer.position);
    if (p == set.end() || (p != set.begin() && p->position != newer.position)) {
        --p;  // the predecessor may reach into the new slice
    }
    found.first = p;
    found.firstKind = Classify(*p, newer);
    found.next = std::next(p);
    found.stop = set.end();
    found.lastKind = SliceOverlap::Disjoint;
    for (auto q = found.next; q != set.end(); ++q) {
        const SliceOverlap kind = Classify(*q, newer);
        if (kind != SliceOverlap::Covered) {
            found.stop = q;
            found.lastKind = kind;
            break;
        }
    }
    return found;
}

namespace {

// An in-place merge not yet made: `count` bytes of `from` written over `to`.
struct PendingCopy {
    std::uint8_t* to = nullptr;
    const std::uint8_t* from = nullptr;
    std::uint64_t count = 0;

    // The two may lie in one buffer, so the copy tolerates overlap.
    void Make() const {
        if (count != 0) {
            std::memmove(to, from, count);
        }
    }
};

// `count` bytes of `from`, starting `skip` bytes into it, to be written over `to` starting `at`
// bytes into it.
PendingCopy CopyInto(const BufferSlice& to, std::uint64_t at, const BufferSlice& from,
                     std::uint64_t skip, std::uint64_t count) {
    return {to.buffer->Data() + to.offset + at, from.buffer->Data() + from.offset + skip, count};
}

// SplitSlices with its in-place copy left to the caller, in `copy`.
std::array<BufferSlice, 3> Split(SliceOverlap kind, const BufferSlice& existing,
                                 const BufferSlice& newer, PendingCopy& copy) {
    const BufferSlice& E = existing;
    const BufferSlice& N = newer;
    const std::uint64_t e = E.position;
    const std::uint64_t el = E.length;
    const std::uint64_t n = N.position;
    const std::uint64_t nl = N.length;
    const bool inPlace = E.IsPlainData() && N.IsPlainData();
    switch (kind) {
        case SliceOverlap::Covered:
            return {N, {}, {}};
        case SliceOverlap::SameStart:
            if (inPlace) {
                copy = CopyInto(E, 0, N, 0, nl);
                return {E, {}, {}};
            }
            return {N, Piece(E, nl, el - nl, e + nl), {}};
        case SliceOverlap::Inside:
            if (inPlace) {
                copy = CopyInto(E, n - e, N, 0, nl);
                return {E, {}, {}};
            }
            return {Piece(E, 0, n - e, e), N, Piece(E, n + nl - e, (e + el) - (n + nl), n + nl)};
        case SliceOverlap::SameEnd:
            if (inPlace) {
                copy = CopyInto(E, n - e, N, 0, nl);
                return {E, {}, {}};
            }
            return {Piece(E, 0, el - nl, e), N, {}};
        case SliceOverlap::TailOverlap: {
            const std::uint64_t overlap = n + nl - e;
            if (inPlace) {
                copy = CopyInto(E, 0, N, e - n, overlap);
                return {Piece(N, 0, nl - overlap, n), E, {}};
            }
            return {N, Piece(E, overlap, el - overlap, n + nl), {}};
        }
        case SliceOverlap::HeadOverlap:
            return {Piece(E, 0, n - e, e), N, {}};
        case SliceOverlap::Disjoint:
            break;
    }
    throw std::invalid_argument("SplitSlices: the slices do not overlap");
}

}  // namespace

std::array<BufferSlice, 3> SplitSlices(SliceOverlap kind, const BufferSlice& existing,
                                       const BufferSlice& newer) {
    PendingCopy copy;
    std::array<BufferSlice, 3> pieces = Split(kind, existing, newer, copy);
    copy.Make();
    return pieces;
}

std::int64_t InsertBlock(SliceSet& set, std::uint64_t& dataTotal, BufferSlice newer) {
    if (newer.length == 0) {
        return 0;
    }
    if (newer.position > ~0ull - newer.length) {
        throw std::invalid_argument("InsertBlock: the slice's end does not fit in 64 bits");
    }
    // The total, and the bytes of an in-place merge, change only once the set has: a set that
    // cannot get the memory it needs leaves everything as it was.
    std::uint64_t total = dataTotal;
    if (set.empty()) {
        Add(total, newer);
        set.Replace(set.end(), 0, &newer, 1);
        const std::int64_t change = static_cast<std::int64_t>(total - dataTotal);
        dataTotal = total;
        return change;
    }
    const SliceOverlaps at = LocateOverlaps(set, newer);
    // The run of slices the new one touches is replaced, in one step, by the pieces that remain
    // of them and the new slice: at most three from the first element, whose last piece may in
    // turn be split against the stop element. The buffers the copies read and write stay alive
    // through `newer` or the pieces until they are made.
    std::array<BufferSlice, 5> pieces;
    std::size_t count = 0;
    PendingCopy copies[2];
    const auto take = [&](std::array<BufferSlice, 3>& split) {
        for (BufferSlice& piece : split) {
            if (piece.length != 0) {
                Add(total, piece);
                pieces[count++] = std::move(piece);
            }
        }
    };
    SliceSet::const_iterator from = at.next;
    std::size_t removed = 0;
    if (at.firstKind == SliceOverlap::Disjoint) {
        if (at.first->position > newer.position) {
            from = at.first;  // the new slice comes before every element
        }
        Add(total, newer);
        pieces[count++] = std::move(newer);
    } else {
        auto split = Split(at.firstKind, *at.first, newer, copies[0]);
        Subtract(total, *at.first);
        from = at.first;
        removed = 1;
        take(split);
    }
    // Everything between the first candidate and the stop element lies inside the new slice.
    for (auto q = at.next; q != at.stop; ++q) {
        Subtract(total, *q);
        ++removed;
    }
    if (at.lastKind != SliceOverlap::Disjoint) {
        // The last piece holds the new slice's end; the stop element reaches past it.
        BufferSlice& last = pieces[--count];
        auto split = Split(at.lastKind, *at.stop, last, copies[1]);
        Subtract(total, last);
        last = BufferSlice();
        Subtract(total, *at.stop);
        ++removed;
        take(split);
    }
    set.Replace(from, removed, pieces.data(), count);
    copies[0].Make();
    copies[1].Make();
    const std::int64_t change = static_cast<std::int64_t>(total - dataTotal);
    dataTotal = total;
    return change;
}

}  // namespace vyr
