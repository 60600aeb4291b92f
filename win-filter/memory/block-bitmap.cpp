/*
 * Keeps a set of block numbers in one record of fixed size. Sorted chunks each own a page of 4096
 * bits, and a bit stands for a power-of-two number of blocks. SetRange adds chunks and coarsens
 * them when a range is long or the table is full; ClearRange notes the cleared part of a coarse
 * bit as a hole. Normalise brings chunks to one granularity in page order, the layout the
 * serialising calls use. Rounding and forgotten holes can leave extra blocks set. Nothing here
 * locks, and methods share one scratch page, so callers must serialise access to a map.
 */
#include "win-filter/memory/block-bitmap.h"

#include <bit>
#include <cstring>
#include <new>

#include "win-filter/memory/is-zero-buffer.h"
#include "win-filter/memory/pool-hooks.h"

namespace vyr::win_filter {

static_assert(sizeof(BlockBitmap) == 545320, "the map is one fixed record");
static_assert(std::endian::native == std::endian::little,
              "the page words are the serialised bytes only on a little-endian machine");

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Clamps instead of wrapping, for a growable map asked for a range such as first 5, count
// UINT64_MAX.
uint64_t SaturatingEnd(uint64_t first, uint64_t count) {
    return count > UINT64_MAX - first ? UINT64_MAX : first + count;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Mask of bits [lo, hi) within one word, 0 <= lo < hi <= 64.
uint64_t WordMask(uint32_t lo, uint32_t hi) {
    // Shifting a 64-bit value by 64 is undefined in C++, so a full upper end gets its own case.
    // WordMask(3, 6) is 0b111000.
    const uint64_t upper = hi == 64 ? kAllOnes : (uint64_t{1} << hi) - 1;
    return upper & ~((uint64_t{1} << lo) - 1);
}

// Applies `op(word, mask)` to the words covering bits [lo, hi) of a page; returns the sum of its
// results.
template <typename Op>
uint64_t ForBits(uint64_t* page, uint32_t lo, uint32_t hi, Op op) {
    uint64_t total = 0;
    // [60, 70) takes bits 60 to 63 of word 0, then bits 0 to 5 of word 1; an empty range touches
    // nothing.
    while (lo < hi) {
        const uint32_t word = lo / 64;
        const uint32_t wordEnd = (word + 1) * 64;
        const uint32_t end = hi < wordEnd ? hi : wordEnd;
        total += op(page[word], WordMask(lo % 64, end - word * 64));
        lo = end;
    }
    return total;
}

// Sets bits [lo, hi); returns how many were newly set.
uint64_t SetBits(uint64_t* page, uint32_t lo, uint32_t hi) {
    return ForBits(page, lo, hi, [](uint64_t& w, uint64_t m) {
        const uint64_t added = static_cast<uint64_t>(std::popcount(m & ~w));
        w |= m;
        return added;
    });
}

// Clears bits [lo, hi); returns how many were set.
uint64_t ClearBits(uint64_t* page, uint32_t lo, uint32_t hi) {
    return ForBits(page, lo, hi, [](uint64_t& w, uint64_t m) {
        const uint64_t removed = static_cast<uint64_t>(std::popcount(m & w));
        w &= ~m;
        return removed;
    });
}

bool TestBit(const uint64_t* page, uint32_t bit) { return (page[bit / 64] >> (bit % 64)) & 1; }

// First set bit at or after `from`; kBitmapPageBits when none.
uint32_t FindSetBit(const uint64_t* page, uint32_t from) {
    // Callers step to the bit after the one they found, so 4096 has to be accepted as a start.
    if (from >= kBitmapPageBits) {
        return kBitmapPageBits;
    }
    uint32_t word = from / 64;
    uint64_t w = page[word] & ~((uint64_t{1} << (from % 64)) - 1);
    for (;;) {
        if (w != 0) {
            return word * 64 + static_cast<uint32_t>(std::countr_zero(w));
        }
        if (++word == kBitmapPageWords) {
            return kBitmapPageBits;
        }
        w = page[word];
    }
}

// First clear bit at or after `from`; kBitmapPageBits when none.
uint32_t FindClearBit(const uint64_t* page, uint32_t from) {
    if (from >= kBitmapPageBits) {
        return kBitmapPageBits;
    }
    uint32_t word = from / 64;
    uint64_t w = ~page[word] & ~((uint64_t{1} << (from % 64)) - 1);
    for (;;) {
        if (w != 0) {
            return word * 64 + static_cast<uint32_t>(std::countr_zero(w));
        }
        if (++word == kBitmapPageWords) {
            return kBitmapPageBits;
        }
        w = ~page[word];
    }
}

uint64_t PagePopcount(const uint64_t* page) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < kBitmapPageWords; ++i) {
        total += static_cast<uint64_t>(std::popcount(page[i]));
    }
    return total;
}

bool PageIsZero(const uint64_t* page) { return IsZeroBuffer(page, kBitmapPageWords * 8); }

uint64_t SpanOf(uint64_t blocksPerBit) { return uint64_t{kBitmapPageBits} * blocksPerBit; }

}  // namespace

// The result is a power of two no smaller than minimum, so spans can be aligned with a mask.
// 20,000,000 blocks need 5 per bit and get 8.
uint64_t BitmapGranularity(uint64_t blockCount, uint64_t minimum) {
    uint64_t need = CeilDiv(blockCount, kBitmapFullPrecisionBlocks);
    if (need < minimum) {
        need = minimum;
    }
    if (need <= 1) {
        return 1;
    }
    return std::bit_ceil(need);
}

NTSTATUS BlockBitmap::CreateFixed(uint64_t blocks, bool fill, BlockBitmap** map) {
    *map = nullptr;
    if (blocks > kBitmapMaxBlocks) {
        return STATUS_INVALID_PARAMETER;
    }
    void* memory = PoolAllocateZeroed(sizeof(BlockBitmap));
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* m = new (memory) BlockBitmap;
    m->ClearAll();
    m->blockCount = blocks;
    m->fixedBlockCount = blocks;
    if (fill) {
        m->SetAll();
    }
    *map = m;
    return STATUS_SUCCESS;
}

NTSTATUS BlockBitmap::CreateGrowable(bool fill, BlockBitmap** map) {
    *map = nullptr;
    void* memory = PoolAllocateZeroed(sizeof(BlockBitmap));
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* m = new (memory) BlockBitmap;
    m->ClearAll();
    m->blockCount = 1;
    m->fixedBlockCount = 0;
    if (fill) {
        m->SetAll();
    }
    *map = m;
    return STATUS_SUCCESS;
}

// No destructor runs, so the record must not come to own other resources.
void BlockBitmap::Destroy(BlockBitmap* map) { PoolFree(map); }

// Binary search for the first chunk that ends after the block; it relies on chunks being sorted
// and disjoint. The chunk may also start after the block: with [0, 4096) and [8192, 12288), block
// 5000 gives 1, which is where a new chunk would go. chunkCount means past the last chunk.
uint32_t BlockBitmap::FindChunk(uint64_t block) const {
    uint32_t lo = 0;
    uint32_t hi = chunkCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (chunks[mid].first + SpanOf(chunks[mid].blocksPerBit) > block) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

bool BlockBitmap::ChunkCovers(uint32_t index, uint64_t block) const {
    return index < chunkCount && chunks[index].first <= block;
}

void BlockBitmap::InsertChunk(uint32_t position, uint64_t first, uint64_t blocksPerBit) {
    // Entries from chunkCount on hold the free pages. This one is read before the move below
    // overwrites it, and the caller must make sure that one is left.
    const uint16_t page = chunks[chunkCount].page;
    std::memmove(&chunks[position + 1], &chunks[position],
                 (chunkCount - position) * sizeof(BitmapChunk));
    chunks[position] = BitmapChunk{first, static_cast<uint32_t>(blocksPerBit), page};
    // A reused page still has the bits of its former chunk.
    std::memset(pages[page], 0, sizeof pages[page]);
    ++chunkCount;
}

// Parks the erased entry just past the live ones, so its page number is kept and the next
// insertion takes it. setCount is not adjusted here.
void BlockBitmap::EraseChunk(uint32_t position) {
    const BitmapChunk erased = chunks[position];
    std::memmove(&chunks[position], &chunks[position + 1],
                 (chunkCount - position - 1) * sizeof(BitmapChunk));
    --chunkCount;
    chunks[chunkCount] = erased;
}

// Replaces the chunk at `index` and every live chunk inside the aligned span of 4096 x g' blocks
// around it by one chunk of granularity g'. Returns the new chunk's index.
uint32_t BlockBitmap::Coarsen(uint32_t index, uint64_t g2) {
    const uint64_t span = SpanOf(g2);
    // Masking works because spans are powers of two: a chunk at 12,288 with g' = 4 gives start 0
    // and end 16,384. The chunk at `index` must be finer than g'; the others in the span then are
    // too, as a coarser one would cover the span whole.
    const uint64_t start = chunks[index].first & ~(span - 1);
    const uint64_t end = start + span;
    std::memset(scratch, 0, sizeof scratch);
    uint64_t oldBlocks = 0;
    uint64_t newBlocks = 0;
    uint32_t j = FindChunk(start);
    while (j < chunkCount && chunks[j].first < end) {
        const BitmapChunk c = chunks[j];
        const uint64_t* page = pages[c.page];
        for (uint32_t w = 0; w < kBitmapPageWords; ++w) {
            uint64_t bits = page[w];
            while (bits != 0) {
                const uint32_t bit = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
                bits &= bits - 1;
                const uint64_t target = (c.first + bit * uint64_t{c.blocksPerBit} - start) / g2;
                // Old bits are counted singly and a new bit once: two single blocks falling into
                // one bit of 16 raise setCount by 14.
                oldBlocks += c.blocksPerBit;
                const uint64_t mask = uint64_t{1} << (target % 64);
                if ((scratch[target / 64] & mask) == 0) {
                    scratch[target / 64] |= mask;
                    newBlocks += g2;
                }
            }
        }
        EraseChunk(j);
    }
    // The bits wait in scratch because the erased chunks' pages are free now, and this insertion
    // takes one and zeroes it.
    InsertChunk(j, start, g2);
    std::memcpy(PageOf(j), scratch, sizeof scratch);
    setCount += newBlocks - oldBlocks;
    return j;
}

// Frees at least one chunk entry of a full table by coarsening the first pair of neighbours that
// fits one span of the smallest sufficient granularity.
void BlockBitmap::MergeForRoom() {
    // Starting at twice the finest granularity keeps the loss of detail small.
    uint64_t g = chunks[0].blocksPerBit;
    for (uint32_t i = 1; i < chunkCount; ++i) {
        g = Min(g, chunks[i].blocksPerBit);
    }
    // Ends once a span is wide enough for two neighbours, so the table must hold at least two
    // chunks.
    for (uint64_t g2 = g * 2;; g2 *= 2) {
        const uint64_t span = SpanOf(g2);
        for (uint32_t i = 1; i < chunkCount; ++i) {
            const BitmapChunk& a = chunks[i - 1];
            const BitmapChunk& b = chunks[i];
            if (a.blocksPerBit < g2 && b.blocksPerBit < g2 &&
                (a.first & ~(span - 1)) == (b.first & ~(span - 1))) {
                // Chunk indexes shift here, which is why SetRange searches again afterwards.
                Coarsen(i - 1, g2);
                return;
            }
        }
    }
}

void BlockBitmap::SetRange(uint64_t first, uint64_t count) {
    if (count == 0) {
        return;
    }
    uint64_t end;
    if (IsFixed()) {
        if (first >= blockCount) {
            return;
        }
        end = first + Min(count, blockCount - first);
    } else {
        if (first >= kBitmapMaxBlocks) {
            return;
        }
        end = Min(SaturatingEnd(first, count), kBitmapMaxBlocks);
        if (end > blockCount) {
            blockCount = end;
        }
    }
    // Holes lie in bits that are already set, which SetBits will not report as new, so their
    // blocks are added back here.
    setCount += holes.Remove(first, end - first, nullptr);
    uint64_t cur = first;
    while (cur < end) {
        const uint32_t i = FindChunk(cur);
        if (!ChunkCovers(i, cur)) {
            if (chunkCount == kBitmapPages) {
                MergeForRoom();
                continue;
            }
            const uint64_t base = cur & ~uint64_t{kBitmapPageBits - 1};
            InsertChunk(i, base, 1);
            // A long range gets a coarse chunk at once instead of filling many fine ones. For
            // blocks 0 to 99,999, want is 24 and the chunk gets 32 blocks per bit. The cap of 2^31
            // blocks keeps that number at 2^19 or less.
            if (end > base + kBitmapPageBits) {
                const uint64_t want = Min(end - base, uint64_t{1} << 31) / kBitmapPageBits;
                if (want > 1) {
                    Coarsen(i, std::bit_ceil(want));
                }
            }
            continue;
        }
        const BitmapChunk c = chunks[i];
        const uint64_t g = c.blocksPerBit;
        const uint64_t chunkEnd = c.first + SpanOf(g);
        // Rounded out to whole bits: setting block 40 alone in a chunk of 32 blocks per bit marks
        // 32 to 63, so the map errs towards too many set blocks.
        const uint64_t bitEnd = Min(CeilDiv(end, g) * g, chunkEnd);
        const uint64_t added = SetBits(pages[c.page], static_cast<uint32_t>((cur - c.first) / g),
                                       static_cast<uint32_t>((bitEnd - c.first) / g));
        setCount += added * g;
        if (bitEnd > blockCount) {
            // The last bit reaches past the map's end: keep those blocks out of the count.
            const uint64_t beyond = bitEnd - blockCount;
            // Blocks already held as holes were subtracted earlier and must not be again. If the
            // full list drops a hole to make room, its blocks read as set once more, and
            // `forgotten` puts them back in the count.
            const uint64_t before = holes.Overlap(blockCount, beyond);
            uint64_t forgotten = 0;
            holes.Add(blockCount, beyond, &forgotten);
            setCount = setCount - (beyond - before) + forgotten;
        }
        cur = chunkEnd;
    }
}

// Clears [lo, hi), part of the coarse bit `bit` of chunk `index`, by recording a hole; clears the
// bit once holes cover all of it.
bool BlockBitmap::ClearPartialBit(uint32_t index, uint32_t bit, uint64_t lo, uint64_t hi) {
    const BitmapChunk c = chunks[index];
    // A clear bit has nothing to record; a hole there would take blocks out of the count that were
    // not in it.
    if (!TestBit(pages[c.page], bit)) {
        return false;
    }
    const uint64_t before = holes.Overlap(lo, hi - lo);
    uint64_t forgotten = 0;
    holes.Add(lo, hi - lo, &forgotten);
    setCount = setCount - ((hi - lo) - before) + forgotten;
    const uint64_t bitStart = c.first + bit * uint64_t{c.blocksPerBit};
    // The hole past the map's end helps here: with 10,000,001 blocks at 4 per bit, clearing block
    // 10,000,000 joins it with the three beyond, and the bit goes.
    if (holes.Covers(bitStart, bitStart + c.blocksPerBit)) {
        // The bit's blocks were all holes, so they are already out of the count.
        holes.Remove(bitStart, c.blocksPerBit, nullptr);
        ClearBits(pages[c.page], bit, bit + 1);
    }
    return before < hi - lo;
}

bool BlockBitmap::ClearRange(uint64_t first, uint64_t count) {
    if (count == 0 || first >= blockCount) {
        return false;
    }
    const uint64_t end = first + Min(count, blockCount - first);
    bool changed = false;
    for (uint32_t i = FindChunk(first); i < chunkCount && chunks[i].first < end; ++i) {
        const BitmapChunk c = chunks[i];
        const uint64_t g = c.blocksPerBit;
        const uint64_t a = Max(first, c.first);
        const uint64_t b = Min(end, c.first + SpanOf(g));
        // At 32 blocks per bit and a chunk at 0, clearing [40, 100) gives whole bits [2, 3), a
        // head [40, 64) in bit 1 and a tail [96, 100) in bit 3. For [1, 6) wholeFirst is 1 and
        // wholeEnd 0, the sign of a range within one bit.
        const uint64_t wholeFirst = CeilDiv(a - c.first, g);
        const uint64_t wholeEnd = (b - c.first) / g;
        if (wholeFirst > wholeEnd) {
            // [a, b) lies inside one bit.
            changed |= ClearPartialBit(i, static_cast<uint32_t>((a - c.first) / g), a, b);
            continue;
        }
        if ((a - c.first) % g != 0) {
            changed |= ClearPartialBit(i, static_cast<uint32_t>(wholeFirst - 1), a,
                                       c.first + wholeFirst * g);
        }
        if ((b - c.first) % g != 0) {
            changed |= ClearPartialBit(i, static_cast<uint32_t>(wholeEnd), c.first + wholeEnd * g, b);
        }
        if (wholeEnd > wholeFirst) {
            const uint64_t cleared = ClearBits(pages[c.page], static_cast<uint32_t>(wholeFirst),
                                               static_cast<uint32_t>(wholeEnd));
            setCount -= cleared * g;
            // Holes inside the cleared bits were already out of the count.
            setCount += holes.Remove(c.first + wholeFirst * g, (wholeEnd - wholeFirst) * g, nullptr);
            changed |= cleared != 0;
        }
    }
    uint32_t i = FindChunk(first);
    while (i < chunkCount && chunks[i].first < end) {
        if (PageIsZero(PageOf(i))) {
            EraseChunk(i);
        } else {
            ++i;
        }
    }
    return changed;
}

bool BlockBitmap::InHole(uint64_t block) const {
    const uint32_t h = holes.LowerBound(block);
    return h < holes.count && holes.entries[h].start() <= block;
}

bool BlockBitmap::Test(uint64_t block) const {
    if (block >= blockCount) {
        return false;
    }
    const uint32_t i = FindChunk(block);
    if (!ChunkCovers(i, block)) {
        return false;
    }
    const BitmapChunk& c = chunks[i];
    return TestBit(pages[c.page], static_cast<uint32_t>((block - c.first) / c.blocksPerBit)) &&
           !InHole(block);
}

bool BlockBitmap::AnySet(uint64_t first, uint64_t count) const {
    if (count == 0 || first >= blockCount) {
        return false;
    }
    const uint64_t end = first + Min(count, blockCount - first);
    for (uint32_t i = FindChunk(first); i < chunkCount && chunks[i].first < end; ++i) {
        const BitmapChunk& c = chunks[i];
        const uint64_t g = c.blocksPerBit;
        const uint64_t a = Max(first, c.first);
        const uint64_t b = Min(end, c.first + SpanOf(g));
        const uint32_t hiBit = static_cast<uint32_t>(CeilDiv(b - c.first, g));
        for (uint32_t bit = FindSetBit(pages[c.page], static_cast<uint32_t>((a - c.first) / g));
             bit < hiBit; bit = FindSetBit(pages[c.page], bit + 1)) {
            const uint64_t lo = Max(a, c.first + bit * g);
            const uint64_t hi = Min(b, c.first + (bit + 1) * g);
            // A set bit counts unless holes cover its whole part of the range: with blocks 1 to 5
            // cleared from a 32-block bit, asking for 1 to 5 gives false and 1 to 6 gives true.
            if (holes.count == 0 || !holes.Covers(lo, hi)) {
                return true;
            }
        }
    }
    return false;
}

bool BlockBitmap::AllSet(uint64_t first, uint64_t count) const {
    if (count == 0) {
        return true;
    }
    uint64_t start = 0;
    uint64_t length = 0;
    // The run is cut at the map's end, so a range reaching past it is not all set.
    return FindNextSetRun(first, &start, &length) && start == first && length >= count;
}

uint64_t BlockBitmap::NextSetBlock(uint64_t from) const {
    for (uint32_t i = FindChunk(from); i < chunkCount; ++i) {
        const BitmapChunk& c = chunks[i];
        const uint64_t bitFrom = from > c.first ? (from - c.first) / c.blocksPerBit : 0;
        const uint32_t bit = FindSetBit(pages[c.page], static_cast<uint32_t>(bitFrom));
        if (bit < kBitmapPageBits) {
            return Max(from, c.first + bit * uint64_t{c.blocksPerBit});
        }
    }
    return UINT64_MAX;
}

// First block at or after `block` (which lies in a set bit) that is in no set bit.
uint64_t BlockBitmap::NextClearBlock(uint64_t block) const {
    uint32_t i = FindChunk(block);
    uint64_t bitFrom = (block - chunks[i].first) / chunks[i].blocksPerBit;
    for (;;) {
        const BitmapChunk& c = chunks[i];
        const uint32_t bit = FindClearBit(pages[c.page], static_cast<uint32_t>(bitFrom));
        if (bit < kBitmapPageBits) {
            return c.first + bit * uint64_t{c.blocksPerBit};
        }
        const uint64_t chunkEnd = c.first + SpanOf(c.blocksPerBit);
        // Touching chunks form one run even when their granularities differ; a gap between them is
        // clear.
        if (i + 1 < chunkCount && chunks[i + 1].first == chunkEnd) {
            ++i;
            bitFrom = 0;
            continue;
        }
        return chunkEnd;
    }
}

bool BlockBitmap::FindNextSetRun(uint64_t from, uint64_t* start, uint64_t* length) const {
    if (from >= blockCount) {
        return false;
    }
    uint64_t s = NextSetBlock(from);
    uint32_t h;
    for (;;) {
        if (s >= blockCount) {
            return false;
        }
        h = holes.LowerBound(s);
        if (h < holes.count && holes.entries[h].start() <= s) {
            // The end of a hole may lie in a clear bit or in another hole, so the search starts
            // over from there.
            s = NextSetBlock(holes.entries[h].end);
            continue;
        }
        break;
    }
    uint64_t e = NextClearBlock(s);
    // h is the first hole after s, so the run stops where that hole starts.
    if (h < holes.count && holes.entries[h].start() < e) {
        e = holes.entries[h].start();
    }
    e = Min(e, blockCount);
    *start = s;
    *length = e - s;
    return true;
}

void BlockBitmap::ClearAll() {
    setCount = 0;
    chunkCount = 0;
    holes.Clear();
    // Makes the page numbers a full set again, one per entry. Page contents stay as they are,
    // because the code that takes a page zeroes or overwrites it.
    for (uint32_t i = 0; i < kBitmapPages; ++i) {
        chunks[i].page = static_cast<uint16_t>(i);
    }
}

void BlockBitmap::SetAll() {
    ClearAll();
    const uint64_t n = blockCount;
    const uint64_t g = BitmapGranularity(n, 1);
    const uint64_t span = SpanOf(g);
    uint32_t i = 0;
    for (; i < kBitmapPages && i * span < n; ++i) {
        const uint64_t first = i * span;
        chunks[i] = BitmapChunk{first, static_cast<uint32_t>(g), static_cast<uint16_t>(i)};
        std::memset(pages[i], 0, sizeof pages[i]);
        // For 10,000,001 blocks at 4 per bit, chunk 610 starts at 9,994,240 and needs ceil(5761 /
        // 4) = 1441 bits.
        const uint64_t bits = first + span <= n ? kBitmapPageBits : CeilDiv(n - first, g);
        SetBits(pages[i], 0, static_cast<uint32_t>(bits));
    }
    chunkCount = static_cast<uint16_t>(i);
    if (n % g != 0) {
        holes.Add(n, CeilDiv(n, g) * g - n, nullptr);
    }
    setCount = n;
}

bool BlockBitmap::Resize(uint64_t blocks, bool fill) {
    if (blocks > kBitmapMaxBlocks) {
        return false;
    }
    const uint64_t old = blockCount;
    if (blocks < old) {
        // Has to run under the old blockCount, since ClearRange cuts its range there; growth below
        // needs the new one for the same reason.
        ClearRange(blocks, old - blocks);
    }
    blockCount = blocks;
    fixedBlockCount = blocks;
    if (blocks > old) {
        if (fill) {
            SetRange(old, blocks - old);
        } else {
            // Coarse bits reaching past the old end may still be set.
            ClearRange(old, blocks - old);
        }
    }
    return true;
}

// Ignores holes, so it suits callers that have emptied the list first.
void BlockBitmap::Recount() {
    setCount = 0;
    for (uint32_t i = 0; i < chunkCount; ++i) {
        setCount += PagePopcount(PageOf(i)) * chunks[i].blocksPerBit;
    }
}

// Splits the chunk at `index` (coarser than g) into chunks of granularity g; sub-chunks that would
// start at or beyond N or hold no set bit are left out. Returns the index after the new chunks.
uint32_t BlockBitmap::Split(uint32_t index, uint64_t g) {
    const BitmapChunk c = chunks[index];
    const uint64_t ratio = c.blocksPerBit / g;  // fine bits per coarse bit
    // Erasing frees the page and the first insertion takes it and zeroes it, so the bits are saved
    // first.
    std::memcpy(scratch, pages[c.page], sizeof scratch);
    EraseChunk(index);
    uint32_t position = index;
    for (uint64_t k = 0; k < ratio; ++k) {
        const uint64_t subFirst = c.first + k * SpanOf(g);
        if (subFirst >= blockCount) {
            break;
        }
        // Coarse bits [lo, hi) cover this sub-chunk's fine bits.
        const uint64_t lo = k * kBitmapPageBits / ratio;
        // From 32 to 4 blocks per bit the ratio is 8, and sub-chunk 1 takes coarse bits 512 to
        // 1023. With a ratio above 4096 one coarse bit would feed several sub-chunks, hence the
        // rounding up here and the clipping below.
        const uint64_t hi = CeilDiv((k + 1) * kBitmapPageBits, ratio);
        if (FindSetBit(scratch, static_cast<uint32_t>(lo)) >= hi) {
            continue;
        }
        InsertChunk(position, subFirst, g);
        uint64_t* page = PageOf(position);
        for (uint64_t bit = lo; bit < hi; ++bit) {
            if (!TestBit(scratch, static_cast<uint32_t>(bit))) {
                continue;
            }
            // Fine bits of coarse bit `bit`, relative to this sub-chunk, clipped to the page.
            const uint64_t fineStart = bit * ratio;
            const uint64_t subStart = k * kBitmapPageBits;
            const uint64_t from = fineStart > subStart ? fineStart - subStart : 0;
            const uint64_t to = Min(fineStart + ratio - subStart, kBitmapPageBits);
            SetBits(page, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
        }
        ++position;
    }
    return position;
}

// After Normalise: inserts empty chunks so that chunk i covers [i x 4096 x g, (i + 1) x 4096 x g)
// for every i below ceil(N / (4096 x g)).
void BlockBitmap::MakeDense(uint64_t g) {
    const uint64_t span = SpanOf(g);
    const uint64_t dense = CeilDiv(blockCount, span);
    for (uint32_t t = 0; t < dense; ++t) {
        if (t >= chunkCount || chunks[t].first != t * span) {
            InsertChunk(t, t * span, g);
        }
    }
}

void BlockBitmap::DropTrailingEmptyChunks() {
    while (chunkCount > 0 && PageIsZero(PageOf(chunkCount - 1u))) {
        --chunkCount;
    }
}

void BlockBitmap::Normalise(uint64_t minimum) {
    const uint64_t g = BitmapGranularity(blockCount, minimum);
    // Blocks cleared within a coarse bit become set again from here on, and setCount is off until
    // the Recount at the end.
    holes.Clear();
    if (blockCount == 0) {
        ClearAll();
        return;
    }
    // Every chunk must start below N so that each owns a distinct dense slot while it is split.
    while (chunkCount > 0 && chunks[chunkCount - 1u].first >= blockCount) {
        EraseChunk(chunkCount - 1u);
    }
    // Coarsening comes first, as it can free table entries for the splits that follow.
    for (uint32_t i = 0; i < chunkCount;) {
        i = chunks[i].blocksPerBit < g ? Coarsen(i, g) + 1 : i + 1;
    }
    for (uint32_t i = 0; i < chunkCount;) {
        i = chunks[i].blocksPerBit > g ? Split(i, g) : i + 1;
    }
    MakeDense(g);
    // Give chunk t page t, swapping page contents through the scratch page.
    uint16_t owner[kBitmapPages];
    // Maps a page to its entry, free entries included, so that the holder of page t is found
    // without a search.
    for (uint32_t e = 0; e < kBitmapPages; ++e) {
        owner[chunks[e].page] = static_cast<uint16_t>(e);
    }
    for (uint32_t t = 0; t < chunkCount; ++t) {
        const uint16_t p = chunks[t].page;
        if (p == t) {
            continue;
        }
        const uint16_t other = owner[t];
        // If chunk 0 is on page 5 and chunk 3 on page 0, the contents are swapped and chunk 3
        // moves to page 5. A free entry has no contents to keep, so one copy is enough.
        if (other < chunkCount) {
            std::memcpy(scratch, pages[t], sizeof scratch);
            std::memcpy(pages[t], pages[p], sizeof scratch);
            std::memcpy(pages[p], scratch, sizeof scratch);
        } else {
            std::memcpy(pages[t], pages[p], sizeof scratch);
        }
        chunks[other].page = p;
        owner[p] = other;
        chunks[t].page = static_cast<uint16_t>(t);
        owner[t] = static_cast<uint16_t>(t);
    }
    Recount();
}

// The granularity is not part of the bytes; a reader derives it from the block count, so both
// sides need the same count.
uint64_t BlockBitmap::SerialisedSize() const {
    return CeilDiv(blockCount, 8 * BitmapGranularity(blockCount, 1));
}

const uint8_t* BlockBitmap::Serialise(uint64_t* length) {
    Normalise(1);
    *length = SerialisedSize();
    // Points into the map itself: the bytes have to be used or copied before the next change, and
    // are not the caller's to free.
    return reinterpret_cast<const uint8_t*>(pages);
}

bool BlockBitmap::Deserialise(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr || length == 0) {
        return false;
    }
    const uint64_t g = BitmapGranularity(blockCount, 1);
    const uint64_t span = SpanOf(g);
    const uint64_t dense = CeilDiv(blockCount, span);
    const uint64_t n = Min(length, kBitmapMaxSerialisedBytes);
    ClearAll();
    auto* area = reinterpret_cast<uint8_t*>(pages);
    // Shorter input leaves the remaining pages clear. The bytes must not come from this map's own
    // pages, because memcpy does not allow overlap.
    std::memcpy(area, bytes, n);
    std::memset(area + n, 0, sizeof pages - n);
    // Bytes beyond the map's pages are dropped.
    std::memset(area + dense * sizeof pages[0], 0, sizeof pages - dense * sizeof pages[0]);
    for (uint32_t i = 0; i < dense; ++i) {
        chunks[i] = BitmapChunk{i * span, static_cast<uint32_t>(g), static_cast<uint16_t>(i)};
    }
    chunkCount = static_cast<uint16_t>(dense);
    Recount();
    return true;
}

bool BlockBitmap::MergeSerialised(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr || length == 0) {
        // Nothing to merge is a success here, while Deserialise refuses it.
        return true;
    }
    Normalise(1);
    const uint64_t g = BitmapGranularity(blockCount, 1);
    MakeDense(g);
    // The dense layout is the serialised layout: OR the bytes in, stopping at the first bit at or
    // beyond N.
    auto* area = reinterpret_cast<uint8_t*>(pages);
    bool inside = true;
    const uint64_t n = Min(length, kBitmapMaxSerialisedBytes + 1);
    for (uint64_t k = 0; k < n && inside; ++k) {
        uint8_t byte = bytes[k];
        if (byte == 0) {
            continue;
        }
        // Just the bytes that reach past N need a closer look. With 20 blocks at one per bit, byte
        // 2 covers 16 to 23: 0x18 holds blocks 19 and 20, so it is cut to 0x08 and the merge
        // stops.
        if ((8 * k + 8) * g > blockCount) {
            for (uint32_t b = 0; b < 8; ++b) {
                if (((byte >> b) & 1) != 0 && (8 * k + b) * g >= blockCount) {
                    byte &= static_cast<uint8_t>((1u << b) - 1);
                    inside = false;
                    break;
                }
            }
        }
        if (byte != 0) {
            // A set bit below N lies inside the dense pages, so k is inside the page area here.
            area[k] |= byte;
        }
    }
    Recount();
    DropTrailingEmptyChunks();
    return inside;
}

bool BlockBitmap::Merge(BlockBitmap* destination, const BlockBitmap* source) {
    if (destination->blockCount != source->blockCount) {
        return false;
    }
    // A source under a tenth set and using under half the table is added run by run, which spares
    // the destination's finer chunks. Otherwise the destination is made dense first, so SetRange
    // finds its chunks in place and need not merge for room.
    const bool sparse = source->setCount * 10 < source->blockCount &&
                        uint64_t{source->chunkCount} * 2 < kBitmapPages;
    if (!sparse) {
        destination->Normalise(1);
        destination->MakeDense(BitmapGranularity(destination->blockCount, 1));
    }
    for (uint32_t i = 0; i < source->chunkCount; ++i) {
        const BitmapChunk& c = source->chunks[i];
        const uint64_t* page = source->pages[c.page];
        for (uint32_t bit = FindSetBit(page, 0); bit < kBitmapPageBits;) {
            const uint32_t clear = FindClearBit(page, bit);
            // Holes of the source are not read, so a block cleared inside one of its coarse bits
            // arrives as set.
            destination->SetRange(c.first + bit * uint64_t{c.blocksPerBit},
                                  (clear - bit) * uint64_t{c.blocksPerBit});
            bit = FindSetBit(page, clear);
        }
    }
    // Removes the padding at the end that MakeDense added and no run filled.
    destination->DropTrailingEmptyChunks();
    return true;
}

}  // namespace vyr::win_filter
