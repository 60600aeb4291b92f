/*
 * Edits and queries a sorted array of disjoint ranges in place. A binary search on the ends finds
 * where a range starts to matter, and a forward walk handles the entries it reaches. Since entries
 * are disjoint, order by end is also order by start, which lets the walks stop at the first entry
 * beyond the range. Edits shift the array through EraseAt and InsertAt, and losses caused by a
 * full list go to the optional counter.
 */
#include "win-filter/memory/range-list.h"

#include <cstring>

namespace vyr::win_filter {
namespace {

// End of [start, start + length), saturated at the top of the u64 range.
uint64_t EndOf(uint64_t start, uint64_t length) {
    return length > UINT64_MAX - start ? UINT64_MAX : start + length;
}

void AddTo(uint64_t* counter, uint64_t value) {
    if (counter != nullptr) {
        *counter += value;
    }
}

}  // namespace

uint32_t RangeList::LowerBound(uint64_t x) const {
    uint32_t lo = 0;
    uint32_t hi = count;
    // Entries before lo end at or before x, and entries from hi onward end after it, so the two
    // meet at the answer.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (entries[mid].end > x) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

void RangeList::EraseAt(uint32_t index, uint32_t n) {
    // The regions can overlap, hence memmove. An n of 0, as when Add merges with a single entry,
    // changes nothing.
    std::memmove(&entries[index], &entries[index + n], (count - index - n) * sizeof(RangeEntry));
    count -= n;
}

// Requires count below the capacity; both callers check or make room first.
void RangeList::InsertAt(uint32_t index, RangeEntry entry) {
    std::memmove(&entries[index + 1], &entries[index], (count - index) * sizeof(RangeEntry));
    entries[index] = entry;
    ++count;
}

void RangeList::Add(uint64_t start, uint64_t length, uint64_t* forgotten) {
    if (length == 0) {
        return;
    }
    // The search below uses start - 1 so that an entry ending exactly at start is found: adding
    // [10, 20) to [0, 10) looks for an end above 9. A start of 0 is handled apart because the
    // subtraction would wrap.
    uint64_t end = EndOf(start, length);
    // First entry that overlaps or touches: its end is at or after start.
    uint32_t first = start == 0 ? 0 : LowerBound(start - 1);
    uint32_t last = first;
    while (last < count && entries[last].start() <= end) {
        ++last;
    }
    // Entries [first, last) collapse into one slot. The first has their lowest start and the last
    // their highest end, so only those two can widen the range.
    if (last > first) {
        if (entries[first].start() < start) {
            start = entries[first].start();
        }
        if (entries[last - 1].end > end) {
            end = entries[last - 1].end;
        }
        entries[first] = RangeEntry{end, end - start};
        EraseAt(first + 1, last - first - 1);
        return;
    }
    if (count == kRangeListCapacity) {
        AddTo(forgotten, entries[0].length);
        EraseAt(0, 1);
        // Erasing entry 0 moved the insertion point down by one. At 0 it stays, and the new range
        // takes the front slot.
        if (first > 0) {
            --first;
        }
    }
    InsertAt(first, RangeEntry{end, end - start});
}

uint64_t RangeList::Remove(uint64_t start, uint64_t length, uint64_t* forgotten) {
    if (length == 0) {
        return 0;
    }
    const uint64_t end = EndOf(start, length);
    uint64_t removed = 0;
    uint32_t i = LowerBound(start);
    while (i < count && entries[i].start() < end) {
        RangeEntry& e = entries[i];
        const uint64_t s = e.start();
        // A range strictly inside one entry cannot reach another, so this branch finishes the
        // call.
        if (s < start && e.end > end) {
            // Split into [s, start) and [end, e.end).
            removed += end - start;
            const RangeEntry head{start, start - s};
            const RangeEntry tail{e.end, e.end - end};
            if (count < kRangeListCapacity) {
                // The tail overwrites slot i first, then InsertAt shifts it right and puts the
                // head before it.
                e = tail;
                InsertAt(i, head);
            } else if (tail.length >= head.length) {
                e = tail;
                removed += head.length;
                AddTo(forgotten, head.length);
            } else {
                e = head;
                removed += tail.length;
                AddTo(forgotten, tail.length);
            }
            return removed;
        }
        if (s < start) {
            removed += e.end - start;
            e = RangeEntry{start, start - s};
            ++i;
        } else if (e.end > end) {
            removed += end - s;
            // The end stays put and only the length shrinks: cutting [0, 15) from [10, 20) leaves
            // end 20, length 5.
            e.length = e.end - end;
            ++i;
        } else {
            removed += e.length;
            // The next entry slides into slot i, so i must not advance.
            EraseAt(i, 1);
        }
    }
    return removed;
}

bool RangeList::RemoveIfCovered(uint64_t start, uint64_t length, uint64_t* forgotten) {
    const uint32_t i = LowerBound(start);
    // An empty range inside an entry returns true with nothing cut, but one in a gap returns
    // false, unlike Covers.
    if (i == count || entries[i].start() > start || entries[i].end < EndOf(start, length)) {
        return false;
    }
    Remove(start, length, forgotten);
    return true;
}

bool RangeList::Covers(uint64_t a, uint64_t b) const {
    if (a >= b) {
        return true;
    }
    uint32_t i = LowerBound(a);
    if (i == count || entries[i].start() > a) {
        return false;
    }
    uint64_t reached = entries[i].end;
    // Continues only across entries that meet exactly. Add merges such neighbours, so the first
    // entry normally decides.
    while (reached < b && ++i < count && entries[i].start() == reached) {
        reached = entries[i].end;
    }
    return reached >= b;
}

uint64_t RangeList::Overlap(uint64_t start, uint64_t length) const {
    const uint64_t end = EndOf(start, length);
    uint64_t total = 0;
    for (uint32_t i = LowerBound(start); i < count && entries[i].start() < end; ++i) {
        const uint64_t lo = entries[i].start() > start ? entries[i].start() : start;
        const uint64_t hi = entries[i].end < end ? entries[i].end : end;
        total += hi - lo;
    }
    return total;
}

}  // namespace vyr::win_filter
