/*
 * Runs the volume cleaning loop against an in-memory filter and checks which queries, batches and
 * clean calls it makes, and when it stops. The fake keeps a set of dirty 4 KiB blocks: its metrics
 * and regions are derived from that set, and cleaning registered ids removes blocks from it, so
 * the loop sees the effect of its own work. Switches on the fake make it withhold regions or ids,
 * answer fixed metrics, or take a write in the middle of cleaning. Tests in which the dirty count
 * may stop falling set small limits.
 */
#include "tool/clean-volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/exception.h"
#include "threading/test-log-capture.h"

namespace vyr::filter_api {
// Found by argument-dependent lookup when batches are compared.
inline bool operator==(const SyncRegion& a, const SyncRegion& b) {
    return a.offset == b.offset && a.size == b.size;
}
}  // namespace vyr::filter_api

namespace vyr::tool {
namespace {

namespace fa = filter_api;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A filter played in memory: dirty blocks of 4 KiB over a volume, the metrics and regions the driver
// would report from them, and every request the loop made.
class FakeFilter final : public ICleanDevice {
public:
    static constexpr std::uint64_t kBlock = 4 * KiB;

    explicit FakeFilter(std::uint64_t volumeBytes) : total(volumeBytes) {}

    // Marks the whole blocks from offset up to, but not including, offset + size. Callers pass
    // multiples of 4 KiB; a partial block at the end would not be marked.
    void MarkDirty(std::uint64_t offset, std::uint64_t size) {
        for (std::uint64_t b = offset / kBlock; b < (offset + size) / kBlock; ++b) {
            dirty.insert(b);
        }
    }

    std::vector<fa::FilterMetricEntry> GetMetrics() override {
        ++metricRequests;
        // Fixed metrics win over the real state, so with them set the dirty count does not fall as
        // blocks are cleaned.
        if (!metrics.empty()) {
            return metrics;
        }
        // Id 1 is the dirty byte count and id 4 the volume size, the two values the loop reads.
        return {{1, dirty.size() * kBlock}, {2, 0}, {4, total}};
    }
    // Joins neighbouring dirty blocks into runs, beginning with the first dirty block at or after
    // start, and stops after 32 runs or when the span is full. A run that began before start is
    // reported only from start on.
    std::uint64_t GetDirtyRegions(std::uint64_t start, std::span<fa::SyncRegion> out) override {
        queries.push_back(start);
        if (noRegions) {
            return 0;
        }
        std::uint64_t count = 0;
        // The loop header has no step because the inner while already moves the iterator past the
        // run.
        for (auto it = dirty.lower_bound(start / kBlock); it != dirty.end() && count < std::min<std::size_t>(out.size(), 32);) {
            std::uint64_t first = *it;
            std::uint64_t last = first;
            while (++it != dirty.end() && *it == last + 1) {
                ++last;
            }
            out[count++] = {first * kBlock, (last - first + 1) * kBlock};
        }
        return count;
    }
    std::uint64_t BeginSyncRegions(std::span<const fa::SyncRegion> regions, std::span<fa::SyncItem> items) override {
        batches.emplace_back(regions.begin(), regions.end());
        const std::uint64_t count = std::min<std::uint64_t>(regions.size(), 32);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Real ids count up from 1, as 0 stands for an item without an id.
            const std::uint64_t id = zeroIds ? 0 : nextId++;
            if (id != 0) {
                registered[id] = regions[i];
            }
            items[i] = {id, 0};
        }
        return count;
    }
    void CleanSyncRegions(std::span<std::uint64_t> ids) override {
        // Recorded before the blocks are erased, so the size is 1 only during the first call and
        // the extra write below happens once.
        cleans.emplace_back(ids.begin(), ids.end());
        for (std::uint64_t id : ids) {
            // at() throws for an id that BeginSyncRegions never gave out, so a wrong id makes the
            // test fail.
            const fa::SyncRegion region = registered.at(id);
            for (std::uint64_t b = region.offset / kBlock; b < (region.offset + region.size) / kBlock; ++b) {
                dirty.erase(b);
            }
        }
        if (cleans.size() == 1 && writtenAfterFirstClean) {
            MarkDirty(writtenAfterFirstClean->offset, writtenAfterFirstClean->size);
        }
    }

    std::uint64_t total;
    std::set<std::uint64_t> dirty;
    std::vector<fa::FilterMetricEntry> metrics;  // when set, answered instead of the real ones
    // Makes GetDirtyRegions find nothing while the metrics still show dirty bytes.
    bool noRegions = false;
    // Makes the begun items come back without ids, so nothing is registered and nothing can be
    // cleaned.
    bool zeroIds = false;
    // A write the volume takes while the first batch is cleaned.
    std::optional<fa::SyncRegion> writtenAfterFirstClean;
    int metricRequests = 0;
    // Start offsets in the order of the queries, including those that found nothing.
    std::vector<std::uint64_t> queries;
    std::vector<std::vector<fa::SyncRegion>> batches;
    std::vector<std::vector<std::uint64_t>> cleans;
    std::map<std::uint64_t, fa::SyncRegion> registered;
    std::uint64_t nextId = 1;
};

// The expected batch for a run of whole mebibytes: count chunks of 1 MiB, one after the other from
// offset.
std::vector<fa::SyncRegion> Chunks(std::uint64_t offset, std::uint64_t count) {
    std::vector<fa::SyncRegion> chunks;
    for (std::uint64_t i = 0; i < count; ++i) {
        chunks.push_back({offset + i * MiB, MiB});
    }
    return chunks;
}

class CleanVolumeTest : public ::testing::Test {
protected:
    // The tests count log lines, so each one has to begin with an empty log.
    void SetUp() override { vyr::testing::ClearLog(); }
};

// Zero dirty bytes ends the loop right after the first metrics reading, before a region query.
TEST_F(CleanVolumeTest, ACleanVolumeNeedsOneMetricsRequest) {
    FakeFilter filter(64 * MiB);
    CleanVolume(filter);
    EXPECT_EQ(filter.metricRequests, 1);
    EXPECT_TRUE(filter.queries.empty());
    EXPECT_EQ(vyr::testing::LogLines(kLogVerbose, "Cleaned.").size(), 1u);
}

// The fake reports each case as one run, so a single query at 0 serves all its batches: 40 MiB
// gives 32 chunks and then 8 in the same pass. Chunks are counted from the region's start, not
// aligned to 1 MiB, and the last takes the rest, as the 512 KiB one does. The second metrics
// request is the one that reads zero.
TEST_F(CleanVolumeTest, BatchesAreChunksOfOneMebibyteAtMostThirtyTwoAtATime) {
    const struct {
        const char* label;
        std::uint64_t offset;
        std::uint64_t size;
        std::vector<std::vector<fa::SyncRegion>> batches;
    } cases[] = {
        {"3 MiB at 0", 0, 3 * MiB, {Chunks(0, 3)}},
        {"40 MiB at 8 MiB", 8 * MiB, 40 * MiB, {Chunks(8 * MiB, 32), Chunks(40 * MiB, 8)}},
        {"1.5 MiB at 4 KiB", 4 * KiB, MiB + 512 * KiB, {{{4 * KiB, MiB}, {4 * KiB + MiB, 512 * KiB}}}},
    };
    for (const auto& c : cases) {
        FakeFilter filter(64 * MiB);
        filter.MarkDirty(c.offset, c.size);
        CleanVolume(filter);
        EXPECT_EQ(filter.batches, c.batches) << c.label;
        EXPECT_EQ(filter.queries, std::vector<std::uint64_t>{0}) << c.label;
        EXPECT_TRUE(filter.dirty.empty()) << c.label;
        EXPECT_EQ(filter.metricRequests, 2) << c.label;
    }
}

// A query yields at most 32 regions, so the last 8 wait for a second pass. That pass starts where
// the 32nd region ends, at 31 * 64 KiB + 4 KiB = 2035712. The dirty counts logged are 40 * 4096 =
// 163840 and then 8 * 4096 = 32768.
TEST_F(CleanVolumeTest, FortySmallRegionsTakeTwoPassesTheSecondFromTheEndOfTheFirst) {
    FakeFilter filter(64 * MiB);
    for (std::uint64_t i = 0; i < 40; ++i) {
        filter.MarkDirty(i * 64 * KiB, 4 * KiB);
    }
    CleanVolume(filter);
    ASSERT_EQ(filter.batches.size(), 2u);
    EXPECT_EQ(filter.batches[0].size(), 32u);
    EXPECT_EQ(filter.batches[1].size(), 8u);
    EXPECT_EQ(filter.batches[1].front().offset, 32 * 64 * KiB);
    EXPECT_EQ(filter.queries, (std::vector<std::uint64_t>{0, 31 * 64 * KiB + 4 * KiB}));
    EXPECT_TRUE(filter.dirty.empty());
    EXPECT_EQ(vyr::testing::LogLines(kLogVerbose, "Cleaning, 163840/67108864 dirty bytes left...").size(), 1u);
    EXPECT_EQ(vyr::testing::LogLines(kLogVerbose, "Cleaning, 32768/67108864 dirty bytes left...").size(), 1u);
}

TEST_F(CleanVolumeTest, TheStartOffsetWrapsAtTheEndOfTheVolume) {
    FakeFilter filter(64 * MiB);
    filter.MarkDirty(63 * MiB, MiB);
    filter.MarkDirty(0, 4 * KiB);
    // Written again behind the loop's back, the region at the end makes the next query start at 0.
    CleanVolume(filter);
    EXPECT_EQ(filter.queries, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(filter.dirty.empty());

    // The cut itself does not wrap: it leaves the offset at the end of the last chunk, 63 + 1 = 64
    // MiB, and setting it back to 0 is up to CleanVolume.
    std::deque<fa::SyncRegion> pending{{63 * MiB, MiB}};
    std::uint64_t start = 0;
    const auto batch = CutCleanBatch(pending, start);
    EXPECT_EQ(batch, (std::vector<fa::SyncRegion>{{63 * MiB, MiB}}));
    EXPECT_EQ(start, 64 * MiB);
    EXPECT_TRUE(pending.empty());
}

// A block written behind the start offset while a pass cleans is found by a later query from 0: at
// once when the pass reached the volume's end, after one empty query from the offset otherwise.
TEST_F(CleanVolumeTest, ABlockWrittenBehindTheStartOffsetIsFoundFromZero) {
    const struct {
        const char* label;
        std::uint64_t offset;
        std::uint64_t size;
        std::vector<std::uint64_t> queries;
    } cases[] = {
        {"the pass ends at the volume's end", 63 * MiB, MiB, {0, 0}},
        {"the pass ends within the volume", 8 * MiB, 4 * KiB, {0, 8 * MiB + 4 * KiB, 0}},
    };
    for (const auto& c : cases) {
        FakeFilter filter(64 * MiB);
        filter.MarkDirty(c.offset, c.size);
        filter.writtenAfterFirstClean = fa::SyncRegion{0, 4 * KiB};
        CleanLimits limits;
        // In the second case the new write holds the dirty count at 4096 for two more readings,
        // which count as two passes without progress; a limit of 4 leaves room for them.
        limits.maxPassesWithoutProgress = 4;
        CleanVolume(filter, limits);
        EXPECT_EQ(filter.queries, c.queries) << c.label;
        EXPECT_TRUE(filter.dirty.empty()) << c.label;
        ASSERT_EQ(filter.batches.size(), 2u) << c.label;
        EXPECT_EQ(filter.batches[1], (std::vector<fa::SyncRegion>{{0, 4 * KiB}})) << c.label;
    }
}

// Without ids nothing is cleaned, so the dirty count stays at 2 MiB and the no-progress limit ends
// the loop. The clean call is still made in each pass, with an empty list.
TEST_F(CleanVolumeTest, ItemsWithoutAnIdAreNotSentForCleaning) {
    FakeFilter filter(64 * MiB);
    filter.MarkDirty(0, 2 * MiB);
    filter.zeroIds = true;
    CleanLimits limits;
    limits.maxPassesWithoutProgress = 3;
    EXPECT_THROW(CleanVolume(filter, limits), RuntimeException);
    ASSERT_FALSE(filter.cleans.empty());
    for (const auto& ids : filter.cleans) {
        EXPECT_TRUE(ids.empty());
    }
}

TEST_F(CleanVolumeTest, MissingMetricsFail) {
    const struct {
        std::vector<fa::FilterMetricEntry> metrics;
        const char* error;
    } cases[] = {
        {{{4, 64 * MiB}}, "Failed to get dirty block count"},
        {{{1, 4096}, {2, 0}}, "Failed to get total block count"},
    };
    for (const auto& c : cases) {
        FakeFilter filter(64 * MiB);
        filter.metrics = c.metrics;
        try {
            CleanVolume(filter);
            FAIL() << c.error;
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_TRUE(filter.queries.empty());
    }
    // With nothing dirty the total is not needed, so its absence is no error.
    FakeFilter clean(64 * MiB);
    clean.metrics = {{1, 0}};
    EXPECT_NO_THROW(CleanVolume(clean));
}

// Id 1 appears twice, with 4096 and then 0. Taking the later value makes the volume count as clean
// at the first reading.
TEST_F(CleanVolumeTest, TheLastMetricOfAnIdIsTheOneThatCounts) {
    FakeFilter filter(64 * MiB);
    filter.metrics = {{1, 4096}, {4, 64 * MiB}, {1, 0}};
    CleanLimits limits;
    limits.maxPassesWithoutProgress = 2;
    EXPECT_NO_THROW(CleanVolume(filter, limits));
    EXPECT_EQ(filter.metricRequests, 1);
    EXPECT_TRUE(filter.queries.empty());
}

// The first reading only sets the lowest count. Each of the next five finds 1048576 again, and the
// fifth of them throws before its query, which makes six metrics readings but five passes and five
// queries.
TEST_F(CleanVolumeTest, AFilterThatNeverYieldsItsDirtyRegionsIsGivenUpOn) {
    FakeFilter filter(64 * MiB);
    filter.MarkDirty(0, MiB);
    filter.noRegions = true;
    CleanLimits limits;
    limits.maxPassesWithoutProgress = 5;
    try {
        CleanVolume(filter, limits);
        FAIL() << "the loop did not end";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Cleaning gave up after 5 passes: 1048576 dirty bytes are left and none was cleaned for 5 "
                               "passes");
    }
    EXPECT_EQ(filter.queries.size(), 5u);
    EXPECT_TRUE(filter.batches.empty());
}

TEST_F(CleanVolumeTest, TheTimeLimitEndsALoopThatStillProgresses) {
    FakeFilter filter(64 * MiB);
    for (std::uint64_t i = 0; i < 200; ++i) {
        filter.MarkDirty(i * 64 * KiB, 4 * KiB);
    }
    auto now = std::chrono::steady_clock::time_point{};
    CleanLimits limits;
    limits.maxTime = std::chrono::minutes(10);
    // Each call returns the time and then moves the clock on by 4 minutes. The loop starts at 0
    // and checks at 4, 8 and 12 minutes, so two passes of 32 regions run before the third check is
    // over 10 minutes, leaving 200 - 64 = 136 blocks dirty.
    limits.now = [&now] {
        const auto current = now;
        now += std::chrono::minutes(4);
        return current;
    };
    try {
        CleanVolume(filter, limits);
        FAIL() << "the loop did not end";
    } catch (const RuntimeException& e) {
        EXPECT_NE(std::string(e.what()).find("at the time limit of 600 s"), std::string::npos) << e.what();
    }
    // The passes made before the limit stay clean.
    EXPECT_EQ(filter.dirty.size(), 200u - 2 * 32u);
}

}  // namespace
}  // namespace vyr::tool
