#include "replication/buffer-slices.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(at, bytes) ((void)(at), (void)(bytes))
#define ASAN_UNPOISON_MEMORY_REGION(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace vyr {

namespace {

// `count` bytes of `from`, starting `skip` bytes into it, written over `to` starting `at` bytes
// into it. The two may share a buffer, so the copy tolerates overlap.
void CopyInto(const BufferSlice& to, std::uint64_t at, const BufferSlice& from, std::uint64_t skip,
              std::uint64_t count) {
    std::memmove(to.buffer->Data() + to.offset + at, from.buffer->Data() + from.offset + skip,
                 count);
}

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

// Inserts the non-empty pieces, in order, just before `before`; returns the last one inserted.
// The element they replace is erased first, so the set's pool hands its node straight back.
SliceSet::iterator Replace(SliceSet& set, std::array<BufferSlice, 3>& pieces,
                           SliceSet::iterator before, std::uint64_t& total) {
    SliceSet::iterator last = before;
    for (BufferSlice& piece : pieces) {
        if (piece.length == 0) {
            continue;
        }
        Add(total, piece);
        last = set.insert(before, std::move(piece));
    }
    return last;
}

}  // namespace

namespace {

// Blocks double from the first size up to the huge-page size, which later blocks keep.
constexpr std::size_t kFirstBlock = 16u << 10;
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kBlockAlignment = 64;

std::size_t BlockAlignment(std::size_t bytes) {
    return bytes == kHugePage ? kHugePage : kBlockAlignment;
}

}  // namespace

SliceNodePool::~SliceNodePool() {
    for (const Block& block : mBlocks) {
        ASAN_UNPOISON_MEMORY_REGION(block.at, block.bytes);
        ::operator delete (block.at, std::align_val_t{BlockAlignment(block.bytes)});
    }
}

void SliceNodePool::AddBlock() {
    const std::size_t bytes =
        mBlocks.empty() ? kFirstBlock : std::min(mBlocks.back().bytes * 2, kHugePage);
    mBlocks.reserve(mBlocks.size() + 1);
    void* at = ::operator new (bytes, std::align_val_t{BlockAlignment(bytes)});
    if (bytes == kHugePage) {
        ::madvise(at, bytes, MADV_HUGEPAGE);  // a hint: without huge pages the block still serves
    }
    mBlocks.push_back({at, bytes});
    ASAN_POISON_MEMORY_REGION(at, bytes);
    mNext = static_cast<std::byte*>(at);
    mLeft = bytes / mNodeSize;
}

void* SliceNodePool::Allocate(std::size_t size) {
    if (mNodeSize == 0 && size >= sizeof(FreeNode) && size <= kFirstBlock) {
        mNodeSize = size;
    }
    if (size != mNodeSize) {
        return ::operator new(size);
    }
    void* node;
    if (mFree != nullptr) {
        node = mFree;
        ASAN_UNPOISON_MEMORY_REGION(node, mNodeSize);
        mFree = mFree->next;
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

void SliceNodePool::Free(void* node, std::size_t size) noexcept {
    if (size != mNodeSize) {
        ::operator delete(node);
        return;
    }
    mFree = new (node) FreeNode{mFree};
    // Only the link stays readable, so that a use of a freed node is still caught under ASan.
    ASAN_POISON_MEMORY_REGION(static_cast<std::byte*>(node) + sizeof(FreeNode),
                              mNodeSize - sizeof(FreeNode));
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

std::array<BufferSlice, 3> SplitSlices(SliceOverlap kind, const BufferSlice& existing,
                                       const BufferSlice& newer) {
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
                CopyInto(E, 0, N, 0, nl);
                return {E, {}, {}};
            }
            return {N, Piece(E, nl, el - nl, e + nl), {}};
        case SliceOverlap::Inside:
            if (inPlace) {
                CopyInto(E, n - e, N, 0, nl);
                return {E, {}, {}};
            }
            return {Piece(E, 0, n - e, e), N, Piece(E, n + nl - e, (e + el) - (n + nl), n + nl)};
        case SliceOverlap::SameEnd:
            if (inPlace) {
                CopyInto(E, n - e, N, 0, nl);
                return {E, {}, {}};
            }
            return {Piece(E, 0, el - nl, e), N, {}};
        case SliceOverlap::TailOverlap: {
            const std::uint64_t overlap = n + nl - e;
            if (inPlace) {
                CopyInto(E, 0, N, e - n, overlap);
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

std::int64_t InsertBlock(SliceSet& set, std::uint64_t& dataTotal, BufferSlice newer) {
    if (newer.length == 0) {
        return 0;
    }
    if (newer.position > ~0ull - newer.length) {
        throw std::invalid_argument("InsertBlock: the slice's end does not fit in 64 bits");
    }
    const std::uint64_t before = dataTotal;
    if (set.empty()) {
        Add(dataTotal, newer);
        set.insert(std::move(newer));
        return static_cast<std::int64_t>(dataTotal - before);
    }
    const SliceOverlaps at = LocateOverlaps(set, newer);
    // Pieces are inserted just before a known neighbour, and a replaced element is erased before
    // its pieces go in, so that the pool gives its node back at once: a replacement costs neither
    // a second search nor a general allocation.
    SliceSet::iterator last;
    if (at.firstKind == SliceOverlap::Disjoint) {
        Add(dataTotal, newer);
        last = set.insert(at.next, std::move(newer));
    } else {
        auto pieces = SplitSlices(at.firstKind, *at.first, newer);
        Subtract(dataTotal, *at.first);
        set.erase(at.first);
        last = Replace(set, pieces, at.next, dataTotal);
    }
    // Everything between the first candidate and the stop element lies inside the new slice.
    for (auto q = at.next; q != at.stop;) {
        Subtract(dataTotal, *q);
        q = set.erase(q);
    }
    if (at.lastKind != SliceOverlap::Disjoint) {
        // `last` holds the new slice's end; the stop element reaches past it.
        auto pieces = SplitSlices(at.lastKind, *at.stop, *last);
        Subtract(dataTotal, *last);
        set.erase(last);
        Subtract(dataTotal, *at.stop);
        const auto after = std::next(at.stop);
        set.erase(at.stop);
        Replace(set, pieces, after, dataTotal);
    }
    return static_cast<std::int64_t>(dataTotal - before);
}

}  // namespace vyr
