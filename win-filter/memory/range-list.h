#pragma once
// A fixed list of up to 256 disjoint ranges of u64 positions (blocks or bytes), sorted by end.
//
// The list never allocates. When it is full, precision is given up in one documented direction: Add
// forgets the entry with the lowest end, and a Remove that must split an entry keeps only the larger
// piece. `forgotten`, when given, receives the lengths the list had to forget so that callers that
// count covered positions can account for them.
#include <cstdint>

namespace vyr::win_filter {

struct RangeEntry {
    uint64_t end;  // exclusive
    uint64_t length;

    uint64_t start() const { return end - length; }
};

constexpr uint32_t kRangeListCapacity = 256;

struct RangeList {
    // Entries [0, count) are live: sorted by end, non-empty, neither overlapping nor touching.
    RangeEntry entries[kRangeListCapacity];
    uint32_t count;

    void Clear() { count = 0; }

    // Index of the first entry whose end is greater than x; count when there is none.
    uint32_t LowerBound(uint64_t x) const;

    // Adds [start, start + length), merging with every entry it overlaps or touches.
    void Add(uint64_t start, uint64_t length, uint64_t* forgotten);

    // Cuts [start, start + length) out of every entry; returns the number of positions that left the
    // list (a piece dropped because a split found the list full counts as removed, and is also added
    // to *forgotten).
    uint64_t Remove(uint64_t start, uint64_t length, uint64_t* forgotten);

    // When one entry covers [start, start + length), cuts that part out and returns true.
    bool RemoveIfCovered(uint64_t start, uint64_t length, uint64_t* forgotten);

    // True when [a, b) lies entirely inside the list (an empty range is covered).
    bool Covers(uint64_t a, uint64_t b) const;

    // Number of positions of [start, start + length) inside the list.
    uint64_t Overlap(uint64_t start, uint64_t length) const;

private:
    void EraseAt(uint32_t index, uint32_t n);
    void InsertAt(uint32_t index, RangeEntry entry);
};

}  // namespace vyr::win_filter
