#include "replication/buffer-slices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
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
    std::vector<std::uint8_t> mState = std::vector<std::uint8_t>(kDisk, kUnwritten);
    std::vector<std::uint8_t> mBytes = std::vector<std::uint8_t>(kDisk, 0);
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

}  // namespace
}  // namespace vyr
