// The region reader over an in-memory device: aligned reads, zero runs, digests against the
// target's, and reads that fail, come back short or come back empty.
#include "guest/volume/sync/region-reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <system_error>

#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "common/exception.h"
#include "guest/volume/sync/sync-test-support.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace region_reader_test {
namespace {

using sync_testing::Drain;
using sync_testing::MakeItem;
using sync_testing::StageHarness;
namespace sm = sync_metric;

// A volume in memory. Each read may be cut short or fail by the test's rule.
class MemoryDevice final : public IVolumeSyncBlockDeviceReader {
public:
    // The bytes start as zeros; the fixture's constructor overwrites them with a pattern before a
    // test runs.
    explicit MemoryDevice(std::uint64_t size) : bytes(size) {}

    std::uint64_t GetAccessAlignment() override { return alignment; }
    // The length is cut to what is left of the device, so a request may run past the end but must
    // not start beyond it, as the subtraction would wrap.
    AsyncTask<std::uint64_t> Read(void* buffer, std::uint64_t offset, std::uint64_t size) override {
        // The request is noted before the rule runs, so a read that throws or returns nothing is
        // counted too.
        reads.push_back({offset, size});
        // A read that continues a short one starts where that one stopped.
        if (offset % alignment == 0) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % alignment, 0u) << "unaligned buffer";
        }
        std::uint64_t n = std::min<std::uint64_t>(size, bytes.size() - offset);
        // The rule sees the length already cut to the device's end, and its result is also the
        // number of bytes copied, so it must not exceed that length.
        if (rule) {
            n = rule(offset, n);
        }
        std::memcpy(buffer, bytes.data() + offset, n);
        co_return n;
    }

    std::vector<std::uint8_t> bytes;
    // The reader asks for this once, when Run begins; a change after Start would not reach it.
    std::uint64_t alignment = 4096;
    // Bytes a read returns, or throws.
    std::function<std::uint64_t(std::uint64_t offset, std::uint64_t size)> rule;
    // Offset and size as requested, not as served: a short read shows here with its full requested
    // size.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
};

// Runs the reader as a stage over queues that the test fills and drains itself. Tests prepare the
// device first and call Start afterwards, since the workers run from then on.
class RegionReaderTest : public ::testing::Test {
protected:
    RegionReaderTest() {
        for (std::size_t i = 0; i < device->bytes.size(); ++i) {
            // The low byte of i * 7 repeats every 256 bytes, so the block number is added to tell
            // neighbouring 4 KiB blocks apart: byte 0 of block 0 is 0, byte 0 of block 1 is 0x7000
            // + 1, stored as 1. A read from the wrong block then fails the comparison.
            device->bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
        }
    }
    // The stage must end here, before the members go: its workers use the reader, the device and
    // the queues, and the reader is the first to be destroyed.
    ~RegionReaderTest() override { harness.Stop(); }

    void Start() {
        harness.Start([this] { return reader.Run(); });
    }
    void Feed(std::unique_ptr<VolumeSyncItem> item) {
        // The lambda holds the item by reference, so the push has to finish inside Call, before
        // Feed returns.
        harness.Call([&]() -> AsyncTask<Unit> { co_await input->PushOne(std::move(item)); });
    }
    std::unique_ptr<VolumeSyncItem> TakeOutput() {
        // Exactly one item is expected. With none the result is null, which callers check before
        // use; items beyond the first are dropped with the batch.
        VolumeSyncItemBatch batch = Drain(harness, *output);
        EXPECT_EQ(batch.Count(), 1u);
        return batch.IsEmpty() ? nullptr : batch.PopFront();
    }
    std::uint64_t Counter(std::size_t index) const { return counters.Get(index); }

    StageHarness harness;
    // The size ends 0x800 bytes into a 4 KiB block, so the last aligned read has to be cut short.
    std::shared_ptr<MemoryDevice> device = std::make_shared<MemoryDevice>(0x100000 + 0x800);
    std::shared_ptr<VolumeSyncQueue> pool = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> input = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<VolumeSyncQueue> output = std::make_shared<VolumeSyncQueue>();
    std::shared_ptr<IBuffers> buffers = DefaultBuffers::CreateUnlimited(nullptr);
    std::shared_ptr<VolumeSyncMetrics> metrics = std::make_shared<VolumeSyncMetrics>("vol");
    VolumeSyncCounters counters = metrics->Counters(sm::kReader);
    // Declared last because it is built from the members above. The capacity given here must equal
    // the device's size, as the reader cuts its reads at the capacity.
    VolumeSyncRegionReader reader{
        VolumeInfo(u"\\\\?\\Volume{x}", "vol", 0, 0x100000 + 0x800, 12),
        pool,
        device,
        input,
        output,
        std::make_shared<MicrosnapshotBasedAllocator>(std::make_shared<DefaultAllocator>(buffers)),
        counters};
};

TEST_F(RegionReaderTest, ReadsAreAlignedAndTheDataIsAViewIntoTheReadBuffer) {
    Start();
    // The item covers 0x1200 to 0x1A00, which widens to the single aligned block 0x1000 to 0x2000.
    Feed(MakeItem(1, 0x1200, 0x800));
    auto item = TakeOutput();
    ASSERT_TRUE(item);
    ASSERT_EQ(device->reads.size(), 1u);
    EXPECT_EQ(device->reads[0], (std::pair<std::uint64_t, std::uint64_t>{0x1000, 0x1000}));
    // The slot after a metric's count holds its bytes: here the 0x1000 bytes read from the device,
    // not the 0x800 of the item.
    EXPECT_EQ(Counter(sm::kReaderRead + 1), 0x1000u);
    ASSERT_TRUE(item->data);
    const auto& view = std::get<VolumeSyncBufferData>(*item->data);
    EXPECT_EQ(view.length, 0x800u);
    EXPECT_EQ(std::memcmp(view.data, device->bytes.data() + 0x1200, 0x800), 0);
    // Stepping back over the 0x200 bytes in front of the item gives the start of the read buffer,
    // which must be aligned.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view.data - 0x200) % 4096, 0u)
        << "the data does not start 0x200 bytes into the aligned read";
    EXPECT_EQ(Counter(sm::kReaderSent), 1u);
}

TEST_F(RegionReaderTest, TheReadEndsAtTheEndOfTheVolume) {
    Start();
    // The volume ends 0x800 bytes into a 4 KiB block.
    Feed(MakeItem(1, 0x100000, 0x800));
    auto item = TakeOutput();
    ASSERT_EQ(device->reads.size(), 1u);
    // The end 0x100800 would round up to 0x101000 but is cut to the capacity, leaving 0x800 bytes
    // to read.
    EXPECT_EQ(device->reads[0], (std::pair<std::uint64_t, std::uint64_t>{0x100000, 0x800}));
    ASSERT_TRUE(item && item->data);
}

TEST_F(RegionReaderTest, DigestsDecideBetweenCleaningAndSending) {
    // Replaces the pattern in this range, so that items at 0x10000 are zero runs while those at
    // 0x20000 keep their data.
    std::memset(device->bytes.data() + 0x10000, 0, 0x4000);
    const std::uint8_t* data = device->bytes.data() + 0x20000;
    // An MD5 fills the first 16 of the 32 bytes, and the rest must be zero to equal the reader's
    // padded digest.
    BlockDigest md5Zero{};
    {
        const std::vector<std::uint8_t> zeros(0x4000, 0);
        const auto md5 = Md5Digest(zeros.data(), zeros.size());
        std::memcpy(md5Zero.data(), md5.data(), md5.size());
    }
    BlockDigest md5TailSet = md5Zero;
    // The last byte lies outside the MD5 itself, so this digest differs only in the padding; the
    // comparison covers that too and the item is sent.
    md5TailSet[31] = 1;
    const BlockDigest blake3 = Blake3Digest(data, 0x4000);
    BlockDigest blake3Other = blake3;
    blake3Other[5] ^= 1;
    // An item 0x200 bytes into an alignment unit: its digest covers its own bytes, not the read's.
    const BlockDigest blake3Inside = Blake3Digest(data + 0x200, 0x4000);
    BlockDigest blake3Zero{};
    {
        const std::vector<std::uint8_t> zeros(0x4000, 0);
        blake3Zero = Blake3Digest(zeros.data(), zeros.size());
    }

    struct Case {
        const char* what;
        std::uint64_t offset;
        std::uint32_t algorithm;
        BlockDigest digest;
        bool cleaned;
        bool zero;  // sent as a zero run
    };
    // The cases run in this order through one reader, so the BLAKE3 zero case comes after MD5
    // digests of the same size are already cached. The unknown algorithm carries a digest that
    // would match as BLAKE3, yet no digest is computed for it and the item is sent.
    const Case cases[] = {
        {"zero, no digest", 0x10000, 0, {}, false, true},
        {"zero, MD5 of zeros", 0x10000, kHashingMd5, md5Zero, true, false},
        {"zero, MD5 with a non-zero tail", 0x10000, kHashingMd5, md5TailSet, false, true},
        {"zero, BLAKE3 of zeros after MD5 of zeros", 0x10000, kHashingBlake3, blake3Zero, true,
         false},
        {"data, equal BLAKE3", 0x20000, kHashingBlake3, blake3, true, false},
        {"data, other BLAKE3", 0x20000, kHashingBlake3, blake3Other, false, false},
        {"data, unknown algorithm", 0x20000, 3, blake3, false, false},
        {"data inside an alignment unit, equal BLAKE3", 0x20200, kHashingBlake3, blake3Inside, true,
         false},
        {"data inside an alignment unit, BLAKE3 of the unit's start", 0x20200, kHashingBlake3,
         blake3, false, false},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = MakeItem(9, c.offset, 0x4000);
        item->digestAlgorithm = c.algorithm;
        item->targetDigest = c.digest;
        Feed(std::move(item));
        item = TakeOutput();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->cleanOnly != 0, c.cleaned);
        // An item marked for cleaning carries no data, so the form of its data is not looked at.
        if (c.cleaned) {
            EXPECT_FALSE(item->data);
            continue;
        }
        ASSERT_TRUE(item->data);
        EXPECT_EQ(std::holds_alternative<VolumeSyncZeroData>(*item->data), c.zero);
        if (c.zero) {
            EXPECT_EQ(std::get<VolumeSyncZeroData>(*item->data).count, 0x4000u);
        }
    }
    // Cleaned are the two zero runs with a matching digest and the two data items with an equal
    // BLAKE3; the other five of the nine cases are sent.
    EXPECT_EQ(Counter(sm::kReaderCleaned), 4u);
    EXPECT_EQ(Counter(sm::kReaderSent), 5u);
}

TEST_F(RegionReaderTest, EachWorkerKeepsItsZeroDigestsApartByAlgorithm) {
    std::memset(device->bytes.data() + 0x10000, 0, 0x4000);
    const std::vector<std::uint8_t> zeros(0x4000, 0);
    BlockDigest md5Zero{};
    const auto md5 = Md5Digest(zeros.data(), zeros.size());
    std::memcpy(md5Zero.data(), md5.data(), md5.size());
    const BlockDigest blake3Zero = Blake3Digest(zeros.data(), zeros.size());
    Start();
    // As many zero runs of one size with MD5 as there are workers, then as many with BLAKE3: every
    // worker that already knows the MD5 of this size must still give the BLAKE3 one.
    for (const auto& [algorithm, digest] : {std::pair{kHashingMd5, md5Zero},
                                            std::pair{kHashingBlake3, blake3Zero}}) {
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(algorithm == kHashingMd5 ? "MD5" : "BLAKE3");
            auto item = MakeItem(1, 0x10000, 0x4000);
            item->digestAlgorithm = algorithm;
            item->targetDigest = digest;
            Feed(std::move(item));
            item = TakeOutput();
            ASSERT_TRUE(item);
            // A digest taken from the other algorithm's cache would not match, and the item would
            // be sent with its data instead.
            EXPECT_NE(item->cleanOnly, 0u);
        }
    }
    // Eight items for each of the two algorithms.
    EXPECT_EQ(Counter(sm::kReaderCleaned), 16u);
}

TEST_F(RegionReaderTest, MD5DigestsAreNotedOnce) {
    testing::ClearLog();
    Start();
    for (int i = 0; i < 2; ++i) {
        auto item = MakeItem(1, 0x3000, 0x1000);
        // The target digest need not match: the notice is logged before the digests are compared.
        item->digestAlgorithm = kHashingMd5;
        Feed(std::move(item));
        TakeOutput();
    }
    // Whichever workers take the two items, one line is expected, because the flag belongs to the
    // reader and not to a worker.
    EXPECT_EQ(testing::LogLines(2, "[vol] [VolumeSynchronizer] Read regions: The target gives MD5").size(),
              1u);
}

TEST_F(RegionReaderTest, ShortReadsAreContinuedAndEmptyOrFailedReadsReturnTheItem) {
    struct Case {
        const char* what;
        std::function<std::uint64_t(std::uint64_t, std::uint64_t)> rule;
        // True when the item must reach the output, false when it must return to the pool.
        bool read;
    };
    const Case cases[] = {
        {"short", [](std::uint64_t, std::uint64_t n) { return std::min<std::uint64_t>(n, 0x600); },
         true},
        {"empty", [](std::uint64_t, std::uint64_t) { return std::uint64_t{0}; }, false},
        {"failed",
         [](std::uint64_t, std::uint64_t) -> std::uint64_t {
             throw std::system_error(std::make_error_code(std::errc::io_error), "device gone");
         },
         false},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ClearLog();
        // The previous item has left the reader by now, so no read is using the rule or the list
        // of reads.
        device->rule = c.rule;
        device->reads.clear();
        auto item = MakeItem(4, 0x2000, 0x2000);
        // The tracker holds just enough for this item, and Acquire takes it whole. Used bytes of 0
        // later on prove that returning the item gave the quota back.
        auto quota = std::make_shared<VolumeSyncQuotaTracker>(0x2000);
        harness.Call([&]() -> AsyncTask<Unit> { co_await quota->Acquire(0x2000); });
        item->quota = QuotaHolding(quota, 0x2000);
        Feed(std::move(item));
        VolumeSyncItemBatch out = Drain(harness, *output);
        VolumeSyncItemBatch back = Drain(harness, *pool);
        if (c.read) {
            ASSERT_EQ(out.Count(), 1u);
            // Five pieces of 0x600 make 0x1E00, and a sixth read fetches the last 0x200.
            EXPECT_EQ(device->reads.size(), 6u) << "0x2000 bytes in pieces of 0x600";
            EXPECT_EQ(device->reads.back(),
                      (std::pair<std::uint64_t, std::uint64_t>{0x2000 + 5 * 0x600, 0x200}));
            const auto& view = std::get<VolumeSyncBufferData>(*out.Front().data);
            EXPECT_EQ(std::memcmp(view.data, device->bytes.data() + 0x2000, 0x2000), 0);
            continue;
        }
        ASSERT_EQ(back.Count(), 1u) << "the item did not go back to the pool";
        EXPECT_EQ(device->reads.size(), 1u) << "an empty read must not be asked again";
        EXPECT_EQ(back.Front().id, 4u);
        EXPECT_EQ(quota->GetUsedBytes(), 0u) << "the returned item kept its quota";
        EXPECT_EQ(testing::LogLines(1, "[vol] [VolumeSynchronizer] Read regions: Failed to read item "
                                       "(id: 4, offset: 0x2000, size: 8192):")
                      .size(),
                  1u);
    }
    // The empty and the failed read; the short one was completed and does not count.
    EXPECT_EQ(Counter(sm::kReaderInvalidated), 2u);
    EXPECT_FALSE(harness.ended) << "a failed read ended the stage";
}

TEST_F(RegionReaderTest, AnInvalidArgumentFailsTheStage) {
    // Unlike an I/O error, this code is thrown on out of the worker and ends the whole stage.
    device->rule = [](std::uint64_t, std::uint64_t) -> std::uint64_t {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "bad offset");
    };
    Start();
    Feed(MakeItem(4, 0x2000, 0x1000));
    EXPECT_TRUE(harness.ended);
    EXPECT_TRUE(harness.failure);
}

TEST(BlockDigestTest, KnownDigestsAndZeroChecks) {
    const auto hex = [](const std::uint8_t* data, std::size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            text += digits[data[i] >> 4];
            text += digits[data[i] & 15];
        }
        return text;
    };
    const std::string abc = "abc";
    const auto md5 = Md5Digest(abc.data(), abc.size());
    EXPECT_EQ(hex(md5.data(), md5.size()), "900150983cd24fb0d6963f7d28e17f72");
    // With no input the pointer is not read, so null is allowed; the expected text is the BLAKE3
    // digest of the empty message.
    const auto blake3 = Blake3Digest(nullptr, 0);
    EXPECT_EQ(hex(blake3.data(), blake3.size()),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

    std::vector<std::uint8_t> bytes(200, 0);
    EXPECT_TRUE(IsZeroFilled(bytes.data(), 0));
    EXPECT_TRUE(IsZeroFilled(bytes.data() + 3, 197));
    // Index 35 is offset 32 from the start at 3: the last byte of a 33-byte range and the first
    // one past a 32-byte range.
    bytes[3 + 32] = 1;
    EXPECT_FALSE(IsZeroFilled(bytes.data() + 3, 33)) << "the last of 33 bytes";
    EXPECT_TRUE(IsZeroFilled(bytes.data() + 3, 32));
    bytes[199] = 1;
    // Clearing this byte leaves only the last of the 200 bytes set, so the check has to reach the
    // very end.
    bytes[35] = 0;
    EXPECT_FALSE(IsZeroFilled(bytes.data(), 200));
}

// A single non-zero byte anywhere in the range is seen, whatever the range's alignment and
// length: in the unaligned head, in each of the 16-byte lanes of the wide steps, in the 16-byte
// steps after them and in the byte tail. A byte just past the range is not.
TEST(ZeroDetectionTest, ANonZeroByteIsSeenAtEveryPosition) {
    std::vector<std::uint8_t> bytes(4096, 0);
    for (const std::size_t start : {0u, 1u, 15u, 16u, 17u}) {
        // The lengths lie around the steps of the scan. From an aligned start, 300 is one 256-byte
        // step, two of 16 and a tail of 12, and 2049 is eight wide steps and one byte.
        for (const std::size_t length : {0u, 1u, 16u, 255u, 256u, 257u, 300u, 1040u, 2049u}) {
            // The distance to the next 16-byte boundary. Adding it makes start the exact
            // misalignment, wherever the vector was allocated.
            const std::size_t aligned =
                (16 - reinterpret_cast<std::uintptr_t>(bytes.data()) % 16) % 16;
            std::uint8_t* range = bytes.data() + aligned + start;
            ASSERT_TRUE(IsZeroFilled(range, length)) << start << " " << length;
            // The last round writes one byte past the range, where the result must stay true. The
            // highest index is 15 + 17 + 2049 = 2081, still inside the vector.
            for (std::size_t at = 0; at <= length; ++at) {
                range[at] = 0x80;
                EXPECT_EQ(IsZeroFilled(range, length), at == length)
                    << "start " << start << ", length " << length << ", byte " << at;
                range[at] = 0;
            }
        }
    }
}

}  // namespace
}  // namespace region_reader_test
}  // namespace vyr::guest
