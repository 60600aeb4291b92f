/*
 * Exercises cells and the metric groups over them without a registry: a test stores into a cell,
 * walks the group with a recording visitor and compares the lines collected. Times are mostly
 * explicit tick counts, so the expected lines are exact. A group shares its cell with the test, so
 * a store made after the group was built shows on its next walk. The last test runs the same path
 * from several threads and checks that time and value stay paired.
 */
#include "replication/time-value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metric-kinds.h"
#include "replication/metrics-test-recorder.h"
#include "replication/time-value-groups.h"

namespace vyr {
namespace {

using metrics::Group;
using metrics::Metric;
using metrics::ReportHandler;
using metrics::Value;

std::vector<std::string> Walk(Group& group, std::size_t limit = SIZE_MAX) {
    testing::MetricsRecorder recorder(limit);
    group.forEachChild(recorder);
    return recorder.lines;
}

TEST(TrafficTextTest, ClassesAndMarkerTexts) {
    struct Case {
        std::uint8_t traffic;
        std::uint32_t rpo;
        std::string text;
        std::string marker;
    };
    const Case cases[] = {
        {0, 0, "CLEAN_TRAFFIC", "CLEAN_TRAFFIC (rpo: 0)"},
        {1, 30, "DIRTY_TRAFFIC", "DIRTY_TRAFFIC (rpo: 30)"},
        {2, 0xFFFF'FFFFu, "UNINITED_TRAFFIC", "UNINITED_TRAFFIC (rpo: 4294967295)"},
        {7, 5, "Unknown(7)", "Unknown(7) (rpo: 5)"},
        {255, 1, "Unknown(255)", "Unknown(255) (rpo: 1)"},
    };
    for (const auto& c : cases) {
        const std::uint64_t word = Marker::Make(c.traffic, c.rpo);
        EXPECT_EQ(Marker::Traffic(word), c.traffic);
        EXPECT_EQ(Marker::Rpo(word), c.rpo);
        // Bits 32-55 must stay 0 even when the rpo is 0xFFFFFFFF and fills bits 0-31 completely.
        EXPECT_EQ(word & 0x00FF'FFFF'0000'0000ull, 0u) << c.text;
        EXPECT_EQ(TrafficText(c.traffic), c.text);
        EXPECT_EQ(Marker::Text(word), c.marker);
    }
    // The round trips above show only that Make and its readers agree; this fixes the numeric
    // value of the word.
    EXPECT_EQ(Marker::Make(1, 30), (1ull << 56) + 30);
}

TEST(TimeValueGroupTest, ShowsTimeAndValueOnlyOnceStored) {
    auto cell = std::make_shared<TimeValue<std::uint64_t>>();
    metrics::TimeValueGroup<std::uint64_t> group(cell, "time", "packet");
    EXPECT_TRUE(Walk(group).empty());

    // A value alone does not make the cell visible; the time does.
    cell->Store(Datetime{0}, 9);
    EXPECT_TRUE(Walk(group).empty());

    cell->Store(Datetime{1234}, 42);
    EXPECT_EQ(Walk(group), (std::vector<std::string>{"time=@1234", "packet=42"}));
    cell->Store(Datetime{1300}, 43);
    EXPECT_EQ(Walk(group), (std::vector<std::string>{"time=@1300", "packet=43"}));

    // The visitor's stop ends the group's walk.
    EXPECT_EQ(Walk(group, 1), (std::vector<std::string>{"time=@1300"}));
}

TEST(TimeValueGroupTest, StoreStampsWithTheSystemClock) {
    TimeValue<std::uint64_t> cell;
    const Datetime before = Datetime::Now();
    cell.Store(5);
    const auto snapshot = cell.Load();
    // The clock need not advance between two readings, so equal times pass at both ends.
    EXPECT_GE(snapshot.time, before);
    EXPECT_LE(snapshot.time, Datetime::Now());
    EXPECT_EQ(snapshot.value, 5u);
}

TEST(MultiTimeValueGroupTest, MarkerWordShowsRpoWordAndTrafficText) {
    auto cell = std::make_shared<TimeValue<std::uint64_t>>();
    metrics::MultiTimeValueGroup<std::uint64_t, &Marker::Rpo, &Marker::Traffic> group(cell, "at");
    EXPECT_TRUE(Walk(group).empty());

    cell->Store(Datetime{77}, Marker::Make(1, 30));
    // "rpo" shows the packed word and not Marker::Rpo of it, so class 1 with rpo 30 reads
    // 72057594037927966.
    EXPECT_EQ(Walk(group),
              (std::vector<std::string>{"at=@77", "rpo=" + std::to_string((1ull << 56) + 30),
                                        "traffic='DIRTY_TRAFFIC'"}));
    cell->Store(Datetime{78}, Marker::Make(7, 0));
    EXPECT_EQ(Walk(group).back(), "traffic='Unknown(7)'");
    EXPECT_EQ(Walk(group, 2),
              (std::vector<std::string>{"at=@78", "rpo=" + std::to_string(7ull << 56)}));
}

TEST(OptionalGroupTest, CounterShownOnlyWhileNotZero) {
    StateValueT<std::uint64_t> counter;
    // The group keeps a reference to `counter`, so the counter must outlive it.
    metrics::OptionalGroup<StateValueT<std::uint64_t>&, metrics::TimeValueGroup<std::uint64_t>>
        group(counter, "reconnects", "time", "count");
    EXPECT_TRUE(Walk(group).empty());

    counter.cell->Store(Datetime{10}, 0);  // time set, value 0
    EXPECT_TRUE(Walk(group).empty());

    counter.cell->Store(Datetime{11}, 3);
    EXPECT_EQ(Walk(group), (std::vector<std::string>{"reconnects/", "reconnects/time=@11",
                                                     "reconnects/count=3"}));

    // The time of 12 is set, so the inner group alone would show count=0; the outer test of the
    // value hides it.
    counter.cell->Store(Datetime{12}, 0);
    EXPECT_TRUE(Walk(group).empty());
}

TEST(VisibleInMetricsTest, ReturnsEntriesInOrder) {
    auto first = std::make_shared<metrics::TimeValueGroup<std::uint64_t>>(
        std::make_shared<TimeValue<std::uint64_t>>(), "t", "v");
    auto second = std::make_shared<metrics::Uptime>();
    // Entries hold their names as string_views, so the text must outlive them, as these literals
    // do.
    const VisibleInMetrics visible({{"state", first}, {"uptime", second}});
    const auto entries = visible.MetricsEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "state");
    EXPECT_EQ(entries[0].node, first);
    EXPECT_EQ(entries[1].name, "uptime");
    EXPECT_EQ(entries[1].node, second);
}

TEST(TimeValueStressTest, ReadersNeverSeeATornPair) {
    // Writers store pairs whose value equals the time; a reader seeing them differ caught a store
    // half done. Run under ThreadSanitizer as well.
    auto cell = std::make_shared<TimeValue<std::uint64_t>>();
    metrics::TimeValueGroup<std::uint64_t> group(cell, "time", "value");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (std::uint64_t i = 1; i <= 20000; ++i) {
                // Writer 0 stores the even numbers 2 to 40000 and writer 1 the odd ones 3 to
                // 40001. No number is stored twice, so halves of two different stores can't match
                // by chance.
                const std::uint64_t stamp = i * 2 + w;
                cell->Store(Datetime{static_cast<std::int64_t>(stamp)}, stamp);
            }
        });
    }
    std::atomic<std::size_t> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto snapshot = cell->Load();
            if (static_cast<std::uint64_t>(snapshot.time.ticks) != snapshot.value) {
                ++torn;
            }
            // This second check goes through the group's cache. Only this thread walks the group,
            // because the cache itself has no lock.
            const auto lines = Walk(group);
            // Before the first store the walk is empty. Otherwise "time=@" and "value=" are both
            // six characters long, so "time=@7" and "value=7" each leave "7".
            if (lines.size() == 2 && lines[0].substr(6) != lines[1].substr(6)) {
                ++torn;
            }
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    // Set only after both writers have ended, so that the reader keeps checking while they store,
    // and before the join, which would otherwise never return.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(cell->Load().value, static_cast<std::uint64_t>(cell->Load().time.ticks));
}

}  // namespace
}  // namespace vyr
