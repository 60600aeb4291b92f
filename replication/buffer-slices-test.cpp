#include "replication/buffer-slices.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory_resource>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vyr {
namespace {

// A heap buffer whose flags the test chooses.
class FlaggedBuffer final : public IBuffer {
public:
    FlaggedBuffer(std::vector<std::uint8_t> bytes, std::uint8_t flags)
        : mBytes(std::move(bytes)), mFlags(flags) {}
    std::uint8_t* Data() override { return mBytes.data(); }
    std::uint64_t Size() override { return mBytes.size(); }
    std::uint8_t Flags() override { return mFlags; }
    void Resize(std::uint64_t size) override { mBytes.resize(size); }

private:
    std::vector<std::uint8_t> mBytes;
    std::uint8_t mFlags;
};

std::shared_ptr<IBuffer> Filled(std::uint64_t size, std::uint8_t value, std::uint8_t flags = 0) {
    return std::make_shared<FlaggedBuffer>(std::vector<std::uint8_t>(size, value), flags);
}

BufferSlice Data(std::uint64_t position, std::uint64_t length, std::uint8_t value,
                 std::uint8_t flags = 0) {
    return {Filled(length, value, flags), 0, length, position};
}

BufferSlice Zero(std::uint64_t position, std::uint64_t length) {
    return {nullptr, 0, length, position};
}

// The set as text: "[pos,end):v" for data of one byte value (or "mixed"), "[pos,end):z" for zero
// ranges.
std::string Describe(const SliceSet& set) {
    std::string text;
    for (const BufferSlice& s : set) {
        text += "[" + std::to_string(s.position) + "," + std::to_string(s.End()) + "):";
        if (!s.CarriesData()) {
            text += "z ";
            continue;
        }
        const std::uint8_t* bytes = s.Bytes();
        const bool uniform =
            std::all_of(bytes, bytes + s.length, [&](std::uint8_t b) { return b == bytes[0]; });
        text += uniform ? std::to_string(bytes[0]) + " " : std::string("mixed ");
    }
    return text;
}

TEST(BufferSlicesTest, ClassifyCoversEveryPlacement) {
    struct Case {
        std::uint64_t e, el;
        SliceOverlap kind;
    };
    // N is [100, 200).
    const Case cases[] = {
        {100, 100, SliceOverlap::Covered},    {120, 50, SliceOverlap::Covered},
        {100, 50, SliceOverlap::Covered},     {150, 50, SliceOverlap::Covered},
        {100, 150, SliceOverlap::SameStart},  {50, 200, SliceOverlap::Inside},
        {50, 150, SliceOverlap::SameEnd},     {150, 100, SliceOverlap::TailOverlap},
        {50, 100, SliceOverlap::HeadOverlap}, {0, 100, SliceOverlap::Disjoint},
        {200, 10, SliceOverlap::Disjoint},    {199, 10, SliceOverlap::TailOverlap},
        {0, 101, SliceOverlap::HeadOverlap},
    };
    const BufferSlice n = Zero(100, 100);
    for (const Case& c : cases) {
        EXPECT_EQ(Classify(Zero(c.e, c.el), n), c.kind)
            << "E = [" << c.e << ", " << c.e + c.el << ")";
    }
}

TEST(BufferSlicesTest, SplitCopiesInPlaceOnlyBetweenPlainDataSlices) {
    struct Case {
        std::string name;
        BufferSlice e, n;
        std::string after;
        std::int64_t change;
    };
    const auto flagged = IBuffer::kFlagSlice;
    const Case cases[] = {
        {"same range replaces", Data(0, 1024, 1), Data(0, 1024, 2), "[0,1024):2 ", 0},
        {"same start in place", Data(0, 1024, 1), Data(0, 512, 2), "[0,1024):mixed ", 0},
        {"inside in place", Data(0, 1536, 1), Data(512, 512, 2), "[0,1536):mixed ", 0},
        {"same end in place", Data(0, 1024, 1), Data(512, 512, 2), "[0,1024):mixed ", 0},
        {"tail overlap in place", Data(512, 1024, 1), Data(0, 1024, 2),
         "[0,512):2 [512,1536):mixed ", 512},
        {"head overlap trims", Data(0, 1024, 1), Data(512, 1024, 2), "[0,512):1 [512,1536):2 ",
         512},
        {"zero inside data", Data(0, 1536, 1), Zero(512, 512),
         "[0,512):1 [512,1024):z [1024,1536):1 ", -512},
        {"data over zero", Zero(0, 1024), Data(0, 1024, 3), "[0,1024):3 ", 1024},
        {"flagged never in place", Data(0, 1536, 1, flagged), Data(512, 512, 2),
         "[0,512):1 [512,1024):2 [1024,1536):1 ", 0},
        {"flagged new never copied", Data(0, 1536, 1), Data(512, 512, 2, flagged),
         "[0,512):1 [512,1024):2 [1024,1536):1 ", 0},
        {"same start split", Data(0, 1024, 1, flagged), Zero(0, 512), "[0,512):z [512,1024):1 ",
         -512},
        {"tail overlap split", Zero(512, 1024), Data(0, 1024, 2, flagged),
         "[0,1024):2 [1024,1536):z ", 1024},
    };
    for (const Case& c : cases) {
        SliceSet set;
        std::uint64_t total = 0;
        InsertBlock(set, total, c.e);
        const std::int64_t change = InsertBlock(set, total, c.n);
        EXPECT_EQ(Describe(set), c.after) << c.name;
        EXPECT_EQ(change, c.change) << c.name;
        std::uint64_t sum = 0;
        for (const BufferSlice& s : set) {
            sum += s.DataLength();
        }
        EXPECT_EQ(total, sum) << c.name;
    }
}

TEST(BufferSlicesTest, InPlaceMergeKeepsTheOlderBufferAndItsBytesAround) {
    SliceSet set;
    std::uint64_t total = 0;
    const BufferSlice e = Data(4096, 2048, 7);
    InsertBlock(set, total, e);
    InsertBlock(set, total, Data(4096 + 512, 512, 9));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.begin()->buffer, e.buffer);
    const std::uint8_t* bytes = e.buffer->Data();
    EXPECT_EQ(bytes[511], 7);
    EXPECT_EQ(bytes[512], 9);
    EXPECT_EQ(bytes[1023], 9);
    EXPECT_EQ(bytes[1024], 7);
    EXPECT_EQ(total, 2048u);
}

TEST(BufferSlicesTest, SpanningSliceTrimsBothEndsAndErasesTheMiddle) {
    SliceSet set;
    std::uint64_t total = 0;
    const std::uint8_t flagged = IBuffer::kFlagSlice;
    InsertBlock(set, total, Data(0, 1024, 1, flagged));
    InsertBlock(set, total, Zero(1024, 1024));
    InsertBlock(set, total, Data(2048, 1024, 3, flagged));
    InsertBlock(set, total, Data(3072, 1024, 4, flagged));
    EXPECT_EQ(total, 3072u);
    const std::int64_t change = InsertBlock(set, total, Data(512, 3072, 5, flagged));
    EXPECT_EQ(Describe(set), "[0,512):1 [512,3584):5 [3584,4096):4 ");
    // 3072 new bytes replaced 512 + 1024 + 512 bytes of data and 1024 of zeros.
    EXPECT_EQ(change, 3072 - 2048);
    EXPECT_EQ(total, 4096u);
}

TEST(BufferSlicesTest, SliceBeforeEveryElementTakesNoPredecessor) {
    SliceSet set;
    std::uint64_t total = 0;
    InsertBlock(set, total, Data(1024, 1024, 1));
    const SliceOverlaps at = LocateOverlaps(set, Zero(512, 1024));
    EXPECT_EQ(at.first, set.begin());
    EXPECT_EQ(at.firstKind, SliceOverlap::TailOverlap);
    EXPECT_EQ(LocateOverlaps(set, Zero(0, 4096)).firstKind, SliceOverlap::Covered);
    InsertBlock(set, total, Zero(512, 1024));
    EXPECT_EQ(Describe(set), "[512,1536):z [1536,2048):1 ");
    EXPECT_EQ(total, 512u);
}

TEST(BufferSlicesTest, EmptyAndWrappingSlicesChangeNothing) {
    SliceSet set;
    std::uint64_t total = 0;
    InsertBlock(set, total, Data(0, 512, 1));
    EXPECT_EQ(InsertBlock(set, total, Zero(0, 0)), 0);
    EXPECT_THROW(InsertBlock(set, total, Zero(~0ull - 100, 512)), std::invalid_argument);
    EXPECT_EQ(Describe(set), "[0,512):1 ");
    EXPECT_EQ(total, 512u);
    // A slice that ends exactly at the last representable byte is accepted.
    EXPECT_EQ(InsertBlock(set, total, Zero(~0ull - 512, 512)), 0);
    EXPECT_EQ(set.size(), 2u);
}

// Sets keep their nodes in pools of their own: a set that grows over many blocks, is emptied and
// filled again reuses its nodes, and copies, moves and swaps leave every set whole and
// independent of the others (under AddressSanitizer a node used after it went back to a pool, or
// handed to the wrong pool, is reported).
TEST(BufferSlicesTest, SetsGrowShrinkAndCopyWithTheirOwnNodes) {
    // Enough slices to fill the growing blocks and more than one huge block.
    constexpr std::uint64_t kSlices = 70'000;
    const std::shared_ptr<IBuffer> payload = Filled(512, 6);
    const auto fill = [&](SliceSet& set, std::uint64_t& total, std::uint64_t from) {
        for (std::uint64_t i = 0; i < kSlices; ++i) {
            InsertBlock(set, total, {payload, 0, 512, (from + i) * 1024});
        }
    };
    const auto expectSlices = [&](const SliceSet& set, std::uint64_t total, std::uint64_t from,
                                  const char* what) {
        ASSERT_EQ(set.size(), kSlices) << what;
        ASSERT_EQ(total, kSlices * 512) << what;
        std::uint64_t i = from;
        for (const BufferSlice& s : set) {
            ASSERT_EQ(s.position, i * 1024) << what;
            ASSERT_EQ(s.length, 512u) << what;
            ASSERT_EQ(s.buffer, payload) << what;
            ++i;
        }
    };

    SliceSet set;
    std::uint64_t total = 0;
    fill(set, total, 0);
    expectSlices(set, total, 0, "filled");
    // One zero range over all of them frees every node; filling again takes them back.
    InsertBlock(set, total, Zero(0, kSlices * 1024));
    EXPECT_EQ(Describe(set), "[0," + std::to_string(kSlices * 1024) + "):z ");
    EXPECT_EQ(total, 0u);
    set.clear();
    fill(set, total, 0);
    expectSlices(set, total, 0, "filled again");

    SliceSet copy(set);
    std::uint64_t copyTotal = total;
    InsertBlock(copy, copyTotal, Zero(0, kSlices * 1024));
    expectSlices(set, total, 0, "original of a changed copy");
    copy.clear();
    copyTotal = 0;
    fill(copy, copyTotal, kSlices);
    expectSlices(copy, copyTotal, kSlices, "copy filled elsewhere");

    SliceSet moved(std::move(set));
    expectSlices(moved, total, 0, "moved");
    std::swap(moved, copy);
    expectSlices(copy, total, 0, "swapped in");
    expectSlices(moved, copyTotal, kSlices, "swapped out");
    moved = copy;
    expectSlices(moved, total, 0, "copy-assigned");
    copy = SliceSet();
    expectSlices(moved, total, 0, "after the source was replaced");
}

// A flat byte model of the disk: per byte unwritten, zero or data, and the data bytes.
class SliceModel {
public:
    static constexpr std::uint64_t kDisk = 1ull << 20;
    static constexpr std::uint64_t kMaxLength = 8192;

    explicit SliceModel(std::uint64_t disk = kDisk) : mState(disk, kUnwritten), mBytes(disk, 0) {}

    void Clear() {
        std::fill(mState.begin(), mState.end(), kUnwritten);
        std::fill(mBytes.begin(), mBytes.end(), 0);
    }

    void Write(const BufferSlice& slice) {
        std::memset(mState.data() + slice.position, slice.CarriesData() ? kData : kZero,
                    slice.length);
        if (slice.CarriesData()) {
            std::memcpy(mBytes.data() + slice.position, slice.Bytes(), slice.length);
        } else {
            std::memset(mBytes.data() + slice.position, 0, slice.length);
        }
    }

    // The set is overlap-free with no empty piece, its total is the sum of its data, and what it
    // describes in [from, to) equals the model (unwritten bytes lie in no slice).
    void Check(const SliceSet& set, std::uint64_t total, std::uint64_t from, std::uint64_t to,
               int step) const {
        std::uint64_t sum = 0;
        std::uint64_t end = 0;
        for (const BufferSlice& s : set) {
            ASSERT_GE(s.position, end) << "overlap at step " << step;
            ASSERT_NE(s.length, 0u) << "empty piece at step " << step;
            end = s.End();
            sum += s.DataLength();
        }
        ASSERT_EQ(sum, total) << "data total at step " << step;
        std::vector<std::uint8_t> state(to - from, kUnwritten);
        auto it = set.upper_bound(from);
        if (it != set.begin()) {
            --it;
        }
        for (; it != set.end() && it->position < to; ++it) {
            const std::uint64_t a = std::max(it->position, from);
            const std::uint64_t b = std::min(it->End(), to);
            if (a >= b) {
                continue;
            }
            std::memset(state.data() + (a - from), it->CarriesData() ? kData : kZero, b - a);
            if (it->CarriesData()) {
                ASSERT_EQ(std::memcmp(it->Bytes() + (a - it->position), mBytes.data() + a, b - a),
                          0)
                    << "bytes of [" << a << ", " << b << ") at step " << step;
            }
        }
        ASSERT_EQ(std::memcmp(state.data(), mState.data() + from, to - from), 0)
            << "kinds of [" << from << ", " << to << ") at step " << step;
    }

private:
    static constexpr std::uint8_t kUnwritten = 0, kZero = 1, kData = 2;
    std::vector<std::uint8_t> mState;
    std::vector<std::uint8_t> mBytes;
};

TEST(BufferSlicesModelTest, RandomOverlappingWritesMatchAFlatModel) {
    constexpr int kSteps = 200'000;
    std::mt19937_64 random(0x5eed40);
    SliceModel model;
    SliceSet set;
    std::uint64_t total = 0;
    // Payloads are cut from random bytes, so a byte placed at a wrong offset shows.
    std::vector<std::uint8_t> pool(1 << 16);
    for (auto& b : pool) {
        b = static_cast<std::uint8_t>(random());
    }
    for (int step = 0; step < kSteps; ++step) {
        const std::uint64_t sectors = 1 + random() % (SliceModel::kMaxLength / 512);
        const std::uint64_t length = sectors * 512;
        const std::uint64_t position = (random() % (SliceModel::kDisk / 512 - sectors + 1)) * 512;
        const unsigned kind = random() % 8;
        BufferSlice slice;
        if (kind < 2) {
            slice = Zero(position, length);
        } else {
            // Some payloads sit at an offset inside a larger buffer, some buffers are flagged.
            const std::uint64_t lead = (kind == 3) ? 512 : 0;
            std::vector<std::uint8_t> bytes(lead + length);
            const std::uint64_t from = random() % (pool.size() - bytes.size());
            std::memcpy(bytes.data(), pool.data() + from, bytes.size());
            const std::uint8_t flags = (kind == 4) ? IBuffer::kFlagSlice : 0;
            slice = {std::make_shared<FlaggedBuffer>(std::move(bytes), flags), lead, length,
                     position};
        }
        const std::uint64_t before = total;
        const std::int64_t change = InsertBlock(set, total, slice);
        ASSERT_EQ(static_cast<std::int64_t>(total - before), change);
        model.Write(slice);
        // Only the buffers of slices within one longest write of the new one can have changed.
        const std::uint64_t from =
            position > SliceModel::kMaxLength ? position - SliceModel::kMaxLength : 0;
        const std::uint64_t to =
            std::min(SliceModel::kDisk, position + length + SliceModel::kMaxLength);
        model.Check(set, total, from, to, step);
        if (HasFatalFailure()) {
            return;
        }
        if (step % 20'000 == 0 || step == kSteps - 1) {
            model.Check(set, total, 0, SliceModel::kDisk, step);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// A plain reference for the set's structure: a map from position to range, changed by the merge
// rules spelled out directly. A new slice that lies within one plain data slice (and is plain
// itself) is absorbed by it; a plain data slice that starts inside a plain new slice and reaches
// past its end is kept whole and the new slice stops where it starts; otherwise what the new slice
// covers is cut out of the slices it overlaps and the new slice goes in whole.
class SliceMapModel {
public:
    struct Range {
        std::uint64_t length;
        const IBuffer* buffer;
        std::uint64_t offset;
        bool plain;
        std::uint64_t End(std::uint64_t position) const { return position + length; }
    };
    using Map = std::map<std::uint64_t, Range>;

    void Insert(const BufferSlice& n) {
        const std::uint64_t end = n.End();
        Range range{n.length, n.buffer.get(), n.offset, n.IsPlainData()};
        auto first = mMap.upper_bound(n.position);
        if (first != mMap.begin() &&
            std::prev(first)->second.End(std::prev(first)->first) > n.position) {
            --first;
        }
        auto stop = first;
        while (stop != mMap.end() && stop->first < end) {
            ++stop;
        }
        if (first == stop) {
            mMap.emplace(n.position, range);
            return;
        }
        const auto last = std::prev(stop);
        const bool plain = range.plain;
        if (std::next(first) == stop && first->first <= n.position &&
            first->second.End(first->first) >= end &&
            !(first->first == n.position && first->second.length == n.length) &&
            first->second.plain && plain) {
            return;  // absorbed
        }
        std::vector<std::pair<std::uint64_t, Range>> keep;
        if (first->first < n.position) {
            Range head = first->second;
            head.length = n.position - first->first;
            keep.emplace_back(first->first, head);
        }
        if (last->first > n.position && last->second.End(last->first) > end && last->second.plain &&
            plain) {
            range.length = last->first - n.position;  // the older slice stays whole
            keep.emplace_back(last->first, last->second);
        } else if (last->second.End(last->first) > end) {
            Range tail = last->second;
            tail.offset += end - last->first;
            tail.length = last->second.End(last->first) - end;
            keep.emplace_back(end, tail);
        }
        keep.emplace_back(n.position, range);
        mMap.erase(first, stop);
        mMap.insert(keep.begin(), keep.end());
    }

    std::uint64_t DataTotal() const {
        std::uint64_t total = 0;
        for (const auto& [position, range] : mMap) {
            total += range.buffer != nullptr ? range.length : 0;
        }
        return total;
    }

    const Map& Ranges() const { return mMap; }
    void Clear() { mMap.clear(); }

private:
    Map mMap;
};

std::string Show(std::uint64_t position, const SliceMapModel::Range& r) {
    return "[" + std::to_string(position) + "+" + std::to_string(r.length) + " buffer " +
           std::to_string(reinterpret_cast<std::uintptr_t>(r.buffer) % 100000) + " offset " +
           std::to_string(r.offset) + "]";
}

std::string Show(const BufferSlice& s) {
    return Show(s.position, {s.length, s.buffer.get(), s.offset, s.IsPlainData()});
}

// The set holds exactly the model's ranges in [from, to), found through lower_bound, in order
// forwards; with `whole`, also backwards from the end, and its size and total agree.
void ExpectSameRanges(const SliceSet& set, const SliceMapModel& model, std::uint64_t from,
                      std::uint64_t to, bool whole, const std::string& where) {
    const auto& map = model.Ranges();
    auto m = map.lower_bound(from);
    auto it = set.lower_bound(from);
    for (; m != map.end() && m->first < to; ++m, ++it) {
        ASSERT_NE(it, set.end()) << where << ": missing " << Show(m->first, m->second);
        ASSERT_EQ(Show(*it), Show(m->first, m->second)) << where;
    }
    if (it != set.end()) {
        ASSERT_GE(it->position, to) << where << ": extra " << Show(*it);
    }
    if (!whole) {
        return;
    }
    ASSERT_EQ(set.size(), map.size()) << where;
    ASSERT_EQ(set.empty(), map.empty()) << where;
    auto back = set.end();
    for (auto r = map.rbegin(); r != map.rend(); ++r) {
        ASSERT_NE(back, set.begin()) << where;
        --back;
        ASSERT_EQ(Show(*back), Show(r->first, r->second)) << where << " (backwards)";
    }
    ASSERT_EQ(back, set.begin()) << where;
    // Searches at, just after and just before every slice.
    for (auto m = map.begin(); m != map.end(); ++m) {
        const auto next = std::next(m);
        const auto at = set.lower_bound(m->first);
        ASSERT_TRUE(at != set.end() && at->position == m->first) << where << " at " << m->first;
        ASSERT_EQ(set.upper_bound(m->first), std::next(at)) << where << " at " << m->first;
        ASSERT_EQ(set.lower_bound(m->first + 1), std::next(at)) << where << " at " << m->first;
        if (m->first > 0) {
            ASSERT_EQ(set.upper_bound(m->first - 1), at) << where << " at " << m->first;
        }
        ASSERT_EQ(next == map.end(), std::next(at) == set.end()) << where;
    }
}

// Writes of every kind through InsertBlock and the map model side by side, each checked: what
// LocateOverlaps reports before the write, the change of the data total, the slices around the
// write (the whole set after a long one) and searches at random places.
class SliceSetModelTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kSector = 512;
    static constexpr std::uint64_t kDiskSectors = 8192;

    void Write(std::uint64_t sector, std::uint64_t sectors, unsigned kind) {
        const std::uint64_t position = sector * kSector;
        const std::uint64_t length = sectors * kSector;
        BufferSlice slice;
        if (kind == 0) {
            slice = Zero(position, length);
        } else {
            // Kind 2 sits at an offset inside its buffer, kind 3 is flagged (never merged in
            // place).
            const std::uint64_t lead = kind == 2 ? kSector : 0;
            const std::uint8_t flags = kind == 3 ? IBuffer::kFlagSlice : 0;
            slice = {Filled(lead + length, static_cast<std::uint8_t>(mStep), flags), lead, length,
                     position};
            mKeepAlive.push_back(slice.buffer);
        }
        const std::string where = "step " + std::to_string(mStep) + " writing " + Show(slice);
        if (!mSet.empty()) {
            const SliceOverlaps at = LocateOverlaps(mSet, slice);
            ASSERT_EQ(at.firstKind, Classify(*at.first, slice)) << where;
            auto expected = mSet.lower_bound(position);
            if (expected == mSet.end() ||
                (expected != mSet.begin() && expected->position != position)) {
                --expected;
            }
            ASSERT_EQ(at.first, expected) << where;
            ASSERT_EQ(at.next, std::next(at.first)) << where;
            for (auto q = at.next; q != at.stop; ++q) {
                ASSERT_EQ(Classify(*q, slice), SliceOverlap::Covered) << where;
            }
            if (at.stop != mSet.end()) {
                ASSERT_NE(at.lastKind, SliceOverlap::Covered) << where;
                ASSERT_EQ(at.lastKind, Classify(*at.stop, slice)) << where;
            } else {
                ASSERT_EQ(at.lastKind, SliceOverlap::Disjoint) << where;
            }
        }
        const std::uint64_t before = mTotal;
        const std::int64_t change = InsertBlock(mSet, mTotal, slice);
        mModel.Insert(slice);
        ASSERT_EQ(static_cast<std::int64_t>(mTotal - before), change) << where;
        // A head cut from a long slice further back keeps its position; the whole set is checked
        // after every long write.
        const std::uint64_t reach = 16 * kSector;
        ExpectSameRanges(mSet, mModel, position > reach ? position - reach : 0,
                         position + length + reach, sectors > 8, where);
        ASSERT_EQ(mTotal, mModel.DataTotal()) << where;
        for (int probe = 0; probe < 4; ++probe) {
            const std::uint64_t at = mRandom() % (kDiskSectors * kSector + kSector);
            const auto lower = mModel.Ranges().lower_bound(at);
            const auto upper = mModel.Ranges().upper_bound(at);
            const auto l = mSet.lower_bound(at);
            const auto u = mSet.upper_bound(at);
            ASSERT_EQ(l == mSet.end(), lower == mModel.Ranges().end()) << where << " probe " << at;
            ASSERT_EQ(u == mSet.end(), upper == mModel.Ranges().end()) << where << " probe " << at;
            if (l != mSet.end()) {
                ASSERT_EQ(l->position, lower->first) << where << " probe " << at;
            }
            if (u != mSet.end()) {
                ASSERT_EQ(u->position, upper->first) << where << " probe " << at;
            }
        }
        ++mStep;
    }

    void CheckWhole(const std::string& what) {
        ExpectSameRanges(mSet, mModel, 0, ~0ull, true,
                         what + " after step " + std::to_string(mStep));
    }

    void Clear() {
        mSet.clear();
        mModel.Clear();
        mTotal = 0;
        mKeepAlive.clear();
    }

    std::mt19937_64 mRandom{0x40b7ee};
    SliceSet mSet;
    SliceMapModel mModel;
    std::uint64_t mTotal = 0;
    int mStep = 0;
    std::vector<std::shared_ptr<IBuffer>> mKeepAlive;
};

// Rounds that first grow the set to thousands of slices over many leaves and inner nodes
// (splits) with short writes, many adjacent to or inside earlier ones, and then wipe most of it
// with long writes over hundreds of slices (merges, the tree shrinking back to one leaf); copies
// and moves between, and the empty set at the start of each round.
//
// In every other round the short writes keep to the upper half of the disk, and every seventh
// write starts before the first slice: it ends before it (with a gap or just where it starts),
// reaches into it, ends where it ends, or covers it and reaches beyond.
TEST_F(SliceSetModelTest, RandomWritesMatchAMapOfRanges) {
    constexpr std::uint64_t kLongest = 1024;
    // Writes that start before the first slice, by where they end against it.
    enum Front { kGap, kAdjacent, kInto, kToItsEnd, kBeyond, kFronts };
    int fronts[kFronts] = {};
    for (int round = 0; round < 6; ++round) {
        CheckWhole("start of a round");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(mSet.begin(), mSet.end());
        ASSERT_EQ(mSet.lower_bound(0), mSet.end());
        ASSERT_EQ(mSet.upper_bound(0), mSet.end());
        const std::uint64_t floor = round % 2 == 1 ? kDiskSectors / 2 : 0;
        for (int i = 0; i < 6000; ++i) {
            if (i % 7 == 3 && !mSet.empty() && mSet.begin()->position >= 16 * kSector) {
                const BufferSlice& first = *mSet.begin();
                const std::uint64_t start = first.position / kSector - 1 - mRandom() % 8;
                const std::uint64_t firstEnd = first.End() / kSector;
                const auto front = static_cast<Front>(mRandom() % kFronts);
                std::uint64_t end = 0;
                switch (front) {
                    case kGap:
                        end = start + 1 + mRandom() % (first.position / kSector - start);
                        end = std::min(end, first.position / kSector - 1);
                        end = std::max(end, start + 1);
                        break;
                    case kAdjacent:
                        end = first.position / kSector;
                        break;
                    case kInto:
                        end = first.position / kSector + 1 +
                              mRandom() % std::max<std::uint64_t>(
                                              1, firstEnd - first.position / kSector - 1);
                        break;
                    case kToItsEnd:
                        end = firstEnd;
                        break;
                    case kBeyond:
                        end = std::min(firstEnd + 1 + mRandom() % 16, kDiskSectors);
                        break;
                    case kFronts:
                        break;
                }
                // A first slice of one sector cannot be reached into without being covered.
                Front kind = front;
                if (front == kInto && end >= firstEnd) {
                    kind = kToItsEnd;
                } else if (front == kGap && end == first.position / kSector) {
                    kind = kAdjacent;
                }
                ++fronts[kind];
                Write(start, end - start, mRandom() % 4);
                ASSERT_FALSE(HasFatalFailure());
                continue;
            }
            std::uint64_t sector = floor + mRandom() % (kDiskSectors - floor);
            const std::uint64_t sectors = 1 + mRandom() % 8;
            if (i % 5 == 0) {
                sector = floor + (i * 3) % (kDiskSectors - floor);
            }
            Write(std::min(sector, kDiskSectors - sectors), sectors, mRandom() % 4);
            ASSERT_FALSE(HasFatalFailure());
        }
        CheckWhole("grown");
        ASSERT_FALSE(HasFatalFailure());
        // A copy is whole and independent; moving it back and forth keeps it whole.
        SliceSet copy(mSet);
        SliceSet moved(std::move(copy));
        copy = moved;
        std::uint64_t copyTotal = mTotal;
        InsertBlock(copy, copyTotal, Zero(0, kDiskSectors * kSector));
        ASSERT_EQ(copy.size(), 1u);
        ExpectSameRanges(moved, mModel, 0, ~0ull, true, "moved copy");
        CheckWhole("original of a copy");
        for (int i = 0; i < 60; ++i) {
            const std::uint64_t sectors = kLongest / 2 + mRandom() % (kLongest / 2);
            Write(mRandom() % (kDiskSectors - sectors), sectors, mRandom() % 4);
            ASSERT_FALSE(HasFatalFailure());
        }
        Write(round, kDiskSectors - 2 * round - 1, round % 4);
        ASSERT_FALSE(HasFatalFailure());
        Clear();
    }
    for (int front = 0; front < kFronts; ++front) {
        EXPECT_GE(fronts[front], 20) << "writes before the first slice of kind " << front;
    }
}

// Inner nodes below their least fill beside a well-filled neighbour take children from it, from
// either side: slices laid out in order, one region made dense with slices in the gaps, and the
// region beside it wiped by one long write.
TEST_F(SliceSetModelTest, WipedRegionBesideADenseOneKeepsTheTreeWhole) {
    struct Case {
        const char* name;
        std::uint64_t denseFrom, denseTo;  // slots whose gaps are filled
        std::uint64_t wipeFrom, wipeTo;    // slots covered by one zero range
    };
    // Slot i holds sector 4i (data) and leaves sectors 4i + 1 to 4i + 3 free. Written in order,
    // the 2048 slots fill 128 leaves of 16 under inner nodes of 32, 32 and 64 leaves (slots 0,
    // 512 and 1024 on); filling the gaps of a region splits its leaves, so its inner node fills.
    const Case cases[] = {
        {"dense on the left of the wiped region", 672, 864, 1056, 1856},
        {"dense on the right of the wiped region", 672, 864, 16, 500},
        {"wiped across two inner nodes", 100, 400, 700, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint64_t slot = 0; slot < kDiskSectors / 4; ++slot) {
            Write(4 * slot, 1, 1);
            ASSERT_FALSE(HasFatalFailure());
        }
        for (std::uint64_t slot = c.denseFrom; slot < c.denseTo; ++slot) {
            for (std::uint64_t gap = 1; gap < 4; ++gap) {
                Write(4 * slot + gap, 1, 1);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
        CheckWhole("dense");
        Write(4 * c.wipeFrom + 1, 4 * (c.wipeTo - c.wipeFrom), 0);
        ASSERT_FALSE(HasFatalFailure());
        CheckWhole("wiped");
        ASSERT_FALSE(HasFatalFailure());
        // Writes that span leaves take every slice they cover out by its position.
        for (std::uint64_t sector = 0; sector + 40 <= kDiskSectors; sector += 37) {
            Write(sector, 40, static_cast<unsigned>(sector % 4));
            ASSERT_FALSE(HasFatalFailure());
        }
        CheckWhole("rewritten");
        ASSERT_FALSE(HasFatalFailure());
        Clear();
    }
}

// Bytes of address space the process has mapped (VmSize).
std::uint64_t MappedBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    std::uint64_t kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib * 1024;
}

// Whether every page of [at, at + bytes) is mapped (mincore fails with ENOMEM on a hole).
bool AllMapped(const void* at, std::size_t bytes) {
    std::vector<unsigned char> pages((bytes + 4095) / 4096);
    return ::mincore(const_cast<void*>(at), bytes, pages.data()) == 0;
}

bool NoneMapped(const void* at, std::size_t bytes) {
    for (std::size_t page = 0; page < bytes; page += 4096) {
        if (AllMapped(static_cast<const std::byte*>(at) + page, 4096)) {
            return false;
        }
    }
    return true;
}

// The default block memory: every block has the alignment asked for; a mapped block takes exactly
// its own size of address space (the room mapped for the alignment is given back at once), is
// readable and writable whole, and is unmapped exactly when it is given back.
TEST(SliceBlockMemoryTest, BlocksAreAlignedAndMappedExactlyWhileHeld) {
    std::pmr::memory_resource* memory = SliceBlockMemory();
    struct Case {
        std::size_t bytes;
        std::size_t alignment;
        bool mapped;
    };
    const Case cases[] = {{16u << 10, 64, false},    {64u << 10, 64, false},
                          {128u << 10, 64, true},    {512u << 10, 64, true},
                          {1u << 20, 64, true},      {2u << 20, 2u << 20, true},
                          {2u << 20, 2u << 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes aligned to " + std::to_string(c.alignment));
        const std::uint64_t before = MappedBytes();
        void* at = memory->allocate(c.bytes, c.alignment);
        const std::uint64_t held = MappedBytes();
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % c.alignment, 0u);
        std::memset(at, 0x5a, c.bytes);
        EXPECT_EQ(static_cast<unsigned char*>(at)[c.bytes - 1], 0x5a);
        if (c.mapped) {
            EXPECT_EQ(held - before, c.bytes);
            EXPECT_TRUE(AllMapped(at, c.bytes));
        }
        memory->deallocate(at, c.bytes, c.alignment);
        if (c.mapped) {
            EXPECT_EQ(MappedBytes(), before);
            EXPECT_TRUE(NoneMapped(at, c.bytes));
        }
    }
}

// Node storage from the heap, counted; the request numbered `failAt` (counting every request the
// resource gets, from 1; 0 for none) throws std::bad_alloc instead.
class FailingMemory final : public std::pmr::memory_resource {
public:
    void FailAt(std::size_t request) { mFailAt = request; }
    std::size_t Requests() const { return mRequests; }
    std::size_t Failures() const { return mFailures; }
    std::size_t Blocks() const { return mBlocks; }
    std::size_t Bytes() const { return mBytes; }

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (++mRequests == mFailAt) {
            ++mFailures;
            throw std::bad_alloc();
        }
        void* at = std::pmr::new_delete_resource()->allocate(bytes, alignment);
        ++mBlocks;
        mBytes += bytes;
        return at;
    }
    void do_deallocate(void* at, std::size_t bytes, std::size_t alignment) override {
        --mBlocks;
        mBytes -= bytes;
        std::pmr::new_delete_resource()->deallocate(at, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    std::size_t mFailAt = 0;
    std::size_t mRequests = 0;
    std::size_t mFailures = 0;
    std::size_t mBlocks = 0;
    std::size_t mBytes = 0;
};

// Writes by sector; `clear` empties the set before the write.
struct ScriptedWrite {
    const char* phase;
    std::uint64_t sector;
    std::uint64_t sectors;
    unsigned kind;  // 0 zero range, 1 plain data, 2 flagged data
    bool clear = false;
};

constexpr std::uint64_t kScriptSlots = 2048;  // slots of 4 sectors

// Grows a set over many blocks of leaves and inner nodes: two-sector slices in random order, then a
// plain write in front of each that reaches into it (merged in place, one slice more each),
// flagged writes over the end of half of them (trimmed, one slice more each), zero ranges over
// runs of slices (erasing, leaves and inner nodes merging), one zero range over everything, and,
// from an emptied set, the slices again from the last to the first (each before every element)
// with a plain write inside a zero range between.
std::vector<ScriptedWrite> Script() {
    std::vector<ScriptedWrite> script;
    std::mt19937_64 random(0xfa11);
    std::vector<std::uint64_t> order(kScriptSlots);
    for (std::uint64_t i = 0; i < kScriptSlots; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), random);
    for (const std::uint64_t i : order) {
        script.push_back({"shuffled", 4 * i + 2, 2, 1});
    }
    std::shuffle(order.begin(), order.end(), random);
    for (const std::uint64_t i : order) {
        script.push_back({"merged in place in front", 4 * i + 1, 2, 1});
    }
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t j = 0; j < kScriptSlots / 2; ++j) {
        script.push_back({"trimmed", 4 * order[j] + 3, 2, 2});
    }
    for (std::uint64_t at = 5; at + 200 < 4 * kScriptSlots; at += 333) {
        script.push_back({"spanning", at, 150, 0});
    }
    script.push_back({"everything", 0, 4 * kScriptSlots, 0});
    for (std::uint64_t i = kScriptSlots; i-- > 0;) {
        script.push_back({"backwards", 4 * i + 2, 2, 1, i + 1 == kScriptSlots});
        if (i % 64 == 0) {
            script.push_back({"inside a zero range", 4 * i + 1, 1, 0});
            script.push_back({"plain data inside", 4 * i + 1, 1, 1});
        }
    }
    return script;
}

class SliceSetFailureTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kSector = 512;
    static constexpr std::uint64_t kDisk = (4 * kScriptSlots + 4) * kSector;

    BufferSlice Make(const ScriptedWrite& w) {
        const std::uint64_t position = w.sector * kSector;
        const std::uint64_t length = w.sectors * kSector;
        if (w.kind == 0) {
            return Zero(position, length);
        }
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(mRandom());
        }
        const std::uint8_t flags = w.kind == 2 ? IBuffer::kFlagSlice : 0;
        auto buffer = std::make_shared<FlaggedBuffer>(std::move(bytes), flags);
        mBuffers.push_back(buffer);
        return {buffer, 0, length, position};
    }

    std::mt19937_64 mRandom{0xb10c};
    std::vector<std::shared_ptr<IBuffer>> mBuffers;
};

// For every k, the script runs against storage whose k-th request fails: the InsertBlock that
// meets the failure throws std::bad_alloc and leaves the set, its total and the bytes of every
// buffer as they were; written again, it succeeds, and the script goes on to the end. When the set
// is gone, so is every block, and no slice holds a buffer any more.
TEST_F(SliceSetFailureTest, InsertBlockThatFailsChangesNothing) {
    const std::vector<ScriptedWrite> script = Script();
    std::size_t requests = 0;
    std::set<std::string> failedIn;
    for (std::size_t k = 0; k == 0 || k <= requests; ++k) {
        SCOPED_TRACE("failing request " + std::to_string(k));
        FailingMemory memory;
        memory.FailAt(k);
        mRandom.seed(0xb10c);
        mBuffers.clear();
        {
            SliceSet set(&memory);
            std::uint64_t total = 0;
            SliceMapModel map;
            SliceModel bytes(kDisk);
            for (std::size_t step = 0; step < script.size(); ++step) {
                const ScriptedWrite& w = script[step];
                const std::string where = std::string(w.phase) + ", step " + std::to_string(step);
                if (w.clear) {
                    set.clear();
                    total = 0;
                    map.Clear();
                    bytes.Clear();
                }
                const BufferSlice slice = Make(w);
                try {
                    InsertBlock(set, total, slice);
                } catch (const std::bad_alloc&) {
                    failedIn.insert(w.phase);
                    ExpectSameRanges(set, map, 0, ~0ull, true, where + " failed");
                    ASSERT_FALSE(HasFatalFailure());
                    ASSERT_EQ(total, map.DataTotal()) << where;
                    bytes.Check(set, total, 0, kDisk, static_cast<int>(step));
                    ASSERT_FALSE(HasFatalFailure()) << where;
                    InsertBlock(set, total, slice);
                }
                map.Insert(slice);
                bytes.Write(slice);
                const std::uint64_t from = slice.position > 4096 ? slice.position - 4096 : 0;
                ExpectSameRanges(set, map, from, slice.End() + 4096, false, where);
                ASSERT_FALSE(HasFatalFailure());
                bytes.Check(set, total, from, std::min(slice.End() + 4096, kDisk),
                            static_cast<int>(step));
                ASSERT_FALSE(HasFatalFailure()) << where;
            }
            ExpectSameRanges(set, map, 0, ~0ull, true, "at the end");
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(total, map.DataTotal());
        }
        EXPECT_EQ(memory.Failures(), k == 0 ? 0u : 1u);
        EXPECT_EQ(memory.Blocks(), 0u);
        EXPECT_EQ(memory.Bytes(), 0u);
        for (const auto& buffer : mBuffers) {
            ASSERT_EQ(buffer.use_count(), 1);
        }
        if (k == 0) {
            requests = memory.Requests();
            ASSERT_GE(requests, 10u) << "the script should grow the set over many blocks";
        }
    }
    // Blocks double as the set grows, so failures are met where it needs a new one: while it
    // grew (the first leaf, the first inner node, leaves splitting), while it merged in place in
    // front of slices (leaves splitting), and while it grew again from empty.
    for (const char* phase : {"shuffled", "merged in place in front", "backwards"}) {
        EXPECT_EQ(failedIn.count(phase), 1u) << phase;
    }
}

// A copy that fails for want of memory, at whichever request, gives back every block it took
// and holds no buffer; neither the original nor the target of an assignment changes.
TEST_F(SliceSetFailureTest, CopyThatFailsLeaksNothing) {
    FailingMemory memory;
    SliceSet set(&memory);
    std::uint64_t total = 0;
    SliceMapModel map;
    const std::vector<ScriptedWrite> script = Script();
    for (std::size_t step = 0; step < 2 * kScriptSlots; ++step) {
        const BufferSlice slice = Make(script[step]);
        InsertBlock(set, total, slice);
        map.Insert(slice);
    }
    SliceSet target(&memory);
    std::uint64_t targetTotal = 0;
    const BufferSlice kept = Make({"target", 0, 4, 1});
    InsertBlock(target, targetTotal, kept);

    std::vector<long> uses;
    for (const auto& buffer : mBuffers) {
        uses.push_back(buffer.use_count());
    }
    const std::size_t blocks = memory.Blocks();
    const std::size_t bytes = memory.Bytes();
    std::size_t failures = 0;
    for (std::size_t k = 1;; ++k) {
        SCOPED_TRACE("failing request " + std::to_string(k) + " of a copy");
        memory.FailAt(memory.Requests() + k);
        bool copied = false;
        try {
            SliceSet copy(set);
            copied = true;
            ExpectSameRanges(copy, map, 0, ~0ull, true, "copy");
        } catch (const std::bad_alloc&) {
            ++failures;
        }
        ASSERT_EQ(memory.Blocks(), blocks);
        ASSERT_EQ(memory.Bytes(), bytes);
        for (std::size_t i = 0; i < mBuffers.size(); ++i) {
            ASSERT_EQ(mBuffers[i].use_count(), uses[i]) << "buffer " << i;
        }
        ExpectSameRanges(set, map, 0, ~0ull, true, "original");
        ASSERT_FALSE(HasFatalFailure());

        memory.FailAt(memory.Requests() + k);
        try {
            target = set;
            ASSERT_TRUE(copied);
        } catch (const std::bad_alloc&) {
            ASSERT_FALSE(copied);
            ASSERT_EQ(target.size(), 1u);
            ASSERT_EQ(Show(*target.begin()), Show(kept));
            ASSERT_EQ(targetTotal, kept.length);
        }
        if (copied) {
            break;
        }
    }
    EXPECT_GE(failures, 5u) << "a copy of the set should take many blocks";
    ExpectSameRanges(target, map, 0, ~0ull, true, "assigned");
}

}  // namespace
}  // namespace vyr
