#pragma once
// Disk writes held as slices: views into shared payload buffers placed at byte positions on the
// disk, or zero ranges without a buffer. A slice set is ordered by position and, once maintained
// by InsertBlock, free of overlaps: every byte of the disk is described by at most one slice, and
// that slice holds the newest data written there. Merging moves offsets and lengths; payload bytes
// are copied only when a newer plain data slice falls inside an older one (see SplitSlices).
//
// Slice sets are not synchronised; their owner serialises access.
#include <array>
#include <cstdint>
#include <memory>
#include <set>

#include "replication/buffer.h"

namespace vyr {

struct BufferSlice {
    std::shared_ptr<IBuffer> buffer;  // empty for a zero range
    std::uint64_t offset = 0;         // first byte inside the buffer (0 for a zero range)
    std::uint64_t length = 0;         // bytes
    std::uint64_t position = 0;       // disk byte position of the first byte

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

using SliceSet = std::set<BufferSlice, SlicePositionLess>;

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
