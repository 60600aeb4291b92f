#pragma once
// BlockBitmap: a set of blocks of a volume in one fixed record that never allocates after creation.
//
// The record holds 1024 pages of 4096 bits. A chunk maps one page onto a span of 4096 x g blocks,
// g ("blocks per bit") a power of two; spans are aligned to their own size, so two spans either nest
// or are disjoint, and live spans never overlap. Up to 2^22 blocks are kept exactly; larger sets, or
// sets whose chunks do not fit the table, are kept at a coarser granularity. Ranges cleared inside a
// set coarse bit are kept in a list of holes.
//
// Precision rule: a full table, a coarsening or a full hole list may make the map report more blocks
// set than were set (and the set count may over-count), never fewer.
//
// Not thread-safe: callers hold the lock of the tracker that owns the map.
#include <cstdint>

#include "win-filter/kshim/ntstatus.h"
#include "win-filter/memory/range-list.h"

namespace vyr::win_filter {

constexpr uint32_t kBitmapPages = 1024;
constexpr uint32_t kBitmapPageBits = 4096;
constexpr uint32_t kBitmapPageWords = kBitmapPageBits / 64;
// Blocks kept at full precision (one bit each) when the chunks are laid out densely.
constexpr uint64_t kBitmapFullPrecisionBlocks = uint64_t{kBitmapPages} * kBitmapPageBits;
// Largest block count of a map. It keeps every granularity within 32 bits and guarantees that a full
// chunk table can always be merged (1024 chunks below 2^52 cannot all lie in different spans of 2^43).
constexpr uint64_t kBitmapMaxBlocks = uint64_t{1} << 52;
// Largest serialised form: one bit per granule of the whole page area.
constexpr uint64_t kBitmapMaxSerialisedBytes = uint64_t{kBitmapPages} * kBitmapPageBits / 8;

struct BitmapChunk {
    uint64_t first;         // first block of the span, a multiple of 4096 x blocksPerBit
    uint32_t blocksPerBit;  // g, a power of two
    uint16_t page;          // index into pages
};

// Reference granularity G(N, m): the smallest power of two at least max(m, ceil(N / 2^22)).
uint64_t BitmapGranularity(uint64_t blockCount, uint64_t minimum);

struct BlockBitmap {
    uint64_t fixedBlockCount;  // N of a fixed map; 0 for a growable map
    // Entries [0, chunkCount) are live, sorted by first block; the rest are spare. The page indices of
    // all entries always form a permutation of 0..1023, so a spare entry carries a free page.
    BitmapChunk chunks[kBitmapPages];
    uint64_t pages[kBitmapPages][kBitmapPageWords];  // bit i of a page: bit i % 64 of word i / 64
    uint64_t scratch[kBitmapPageWords];
    RangeList holes;     // blocks inside set coarse bits that are not set
    uint64_t blockCount;  // N
    uint64_t setCount;    // sum over set bits of g, minus the holes (may over-count, never under)
    uint16_t chunkCount;

    // A fixed map of `blocks` blocks (at most kBitmapMaxBlocks), all set when `fill`.
    // STATUS_INSUFFICIENT_RESOURCES when the record cannot be allocated.
    static NTSTATUS CreateFixed(uint64_t blocks, bool fill, BlockBitmap** map);
    // A growable map of block count 1 that grows with SetRange.
    static NTSTATUS CreateGrowable(bool fill, BlockBitmap** map);
    static void Destroy(BlockBitmap* map);

    bool IsFixed() const { return fixedBlockCount != 0; }

    // Sets [first, first + count). A fixed map clips the range at N (nothing when it starts at or
    // beyond N); a growable map first grows to first + count (up to kBitmapMaxBlocks).
    void SetRange(uint64_t first, uint64_t count);
    // Clears [first, first + count) (clipped at N); true when anything changed.
    bool ClearRange(uint64_t first, uint64_t count);

    bool Test(uint64_t block) const;
    // True when some block of [first, first + count) (clipped at N) is set.
    bool AnySet(uint64_t first, uint64_t count) const;
    // True when every block of [first, first + count) is set (blocks at or beyond N are not set).
    bool AllSet(uint64_t first, uint64_t count) const;
    // The first set block at or after `from` and the length of its run of set blocks.
    bool FindNextSetRun(uint64_t from, uint64_t* start, uint64_t* length) const;

    void SetAll();
    void ClearAll();
    // Makes the map fixed with `blocks` blocks; new blocks are set when `fill`, cleared otherwise.
    // Returns false (and changes nothing) when `blocks` exceeds kBitmapMaxBlocks.
    bool Resize(uint64_t blocks, bool fill);
    void MakeGrowable() { fixedBlockCount = 0; }

    // ORs `source` into `destination`; false (nothing changed) when their block counts differ.
    static bool Merge(BlockBitmap* destination, const BlockBitmap* source);

    // Normalises the map and returns its serialised form: SerialisedSize() bytes, bit k of the form
    // (LSB first) set when any block of [k x B, (k + 1) x B) is set, B = BitmapGranularity(N, 1).
    // The bytes stay valid until the map changes.
    const uint8_t* Serialise(uint64_t* length);
    uint64_t SerialisedSize() const;
    // Replaces the contents with a serialised form (bits beyond N are kept as they come); false when
    // no bytes are given.
    bool Deserialise(const uint8_t* bytes, uint64_t length);
    // ORs a serialised form into the map; false when it holds a set bit at or beyond N (the bits
    // before that one are merged).
    bool MergeSerialised(const uint8_t* bytes, uint64_t length);

    // Lays the chunks out densely at granularity G(N, minimum) (chunk i = page i = blocks
    // [i x 4096 x B, (i + 1) x 4096 x B)), drops the holes and recounts.
    void Normalise(uint64_t minimum);

private:
    uint32_t FindChunk(uint64_t block) const;
    bool ChunkCovers(uint32_t index, uint64_t block) const;
    uint64_t* PageOf(uint32_t index) { return pages[chunks[index].page]; }
    const uint64_t* PageOf(uint32_t index) const { return pages[chunks[index].page]; }
    void InsertChunk(uint32_t position, uint64_t first, uint64_t blocksPerBit);
    void EraseChunk(uint32_t position);
    uint32_t Coarsen(uint32_t index, uint64_t blocksPerBit);
    void MergeForRoom();
    uint32_t Split(uint32_t index, uint64_t blocksPerBit);
    bool ClearPartialBit(uint32_t index, uint32_t bit, uint64_t lo, uint64_t hi);
    void MakeDense(uint64_t granularity);
    void DropTrailingEmptyChunks();
    void Recount();
    bool InHole(uint64_t block) const;
    uint64_t NextSetBlock(uint64_t from) const;
    uint64_t NextClearBlock(uint64_t block) const;
};

}  // namespace vyr::win_filter
