/*
 * Drives the tracer by hand through a fake timer factory and compares the exact lines it sends to
 * an in-memory log. A test checks metrics into its own registry, builds a tracer, adds columns and
 * fires the period timer; metrics that answer at once let the row appear within that same call. A
 * metric that stays silent needs the collection's own timer fired as well. Reading the log through
 * the fixture empties it, so a second read shows just what was written since the first.
 */
#include "metrics/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging/memory-logger-backend.h"
#include "metrics/fake-timer.h"
#include "metrics/metric-kinds.h"

namespace vyr::metrics {
namespace {

// Answers inside report() with the current number, so a test can change the cell between two
// periods.
class Counter final : public Metric {
public:
    void report(ReportHandler handler) override { handler.Deliver(Value(value.load())); }
    std::atomic<std::uint64_t> value{0};
};

// Keeps the handlers without answering, which holds a collection open until its deadline timer
// fires.
class Silent final : public Metric {
public:
    void report(ReportHandler handler) override { kept.push_back(std::move(handler)); }
    std::vector<ReportHandler> kept;
};

// Throws out of report() instead of delivering; the row is still expected, with the exception's
// text in the cell.
class Failing final : public Metric {
public:
    void report(ReportHandler) override { throw std::runtime_error("disk gone"); }
};

class TracerTest : public ::testing::Test {
protected:
    std::unique_ptr<Tracer> Make(Tracer::Settings settings) {
        return std::make_unique<Tracer>(logger, timers, std::move(settings), registry);
    }

    // Runs one period: the period timer fires and the collection completes (synchronous metrics).
    void Period() {
        // Index 0 is the tracer's own timer, because Impl creates it in its constructor; each
        // collection adds another one behind it.
        ASSERT_TRUE(timers->Timers().at(0)->Fire()) << "the period timer was not armed";
    }

    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& line : backend->Lines()) {
            EXPECT_EQ(line.level, kLogInfo);
            lines.push_back(line.text);
        }
        backend->Clear();
        return lines;
    }

    // Tracers hold a reference to this registry. They are locals of the test bodies, so they are
    // gone before the fixture's members are.
    Registry registry;
    std::shared_ptr<MemoryLoggerBackend> backend = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<LoggerFrontendBase> logger = std::make_shared<LoggerFrontendBase>(
        std::make_shared<LoggerFrontendStaticConfig>(
            5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
        backend);
    std::shared_ptr<testing::FakeTimerFactory> timers =
        std::make_shared<testing::FakeTimerFactory>();
};

// Without columns the row is just "|", one character long, and writeRow returns before logging it.
TEST_F(TracerTest, WithoutColumnsNothingIsWritten) {
    auto tracer = Make({});
    ASSERT_EQ(timers->Timers().size(), 1u);
    EXPECT_EQ(timers->Timers()[0]->Duration(), 3'000'000'000);
    Period();
    Period();
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TracerTest, TheFirstRowComesWithItsHeaderAndEveryCellKind) {
    auto counter = std::make_shared<Counter>();
    counter->value = 12345;
    registry.checkIn({"vol"}, "dirty", counter);
    registry.checkIn({"vol"}, "label", std::make_shared<ConstValueMetric>(Value(std::string("C"))));
    // 15'000'000'000'000'000 ticks at 10'000'000 per second are 1'500'000'000 seconds after 1970,
    // which is 2017-07-14T02:40:00Z.
    registry.checkIn({"vol"}, "stamp",
                     std::make_shared<ConstValueMetric>(Value(Datetime{15'000'000'000'000'000})));
    registry.checkIn({"vol"}, "broken", std::make_shared<Failing>());
    registry.checkIn({"vol"}, "none", std::make_shared<ConstValueMetric>(Value()));
    // Sorts before "vol", so the path {"*", "dirty"} finds this 1 and not the counter's 12345.
    registry.checkIn({"a_first"}, "dirty",
                     std::make_shared<ConstValueMetric>(Value(std::uint64_t{1})));

    auto tracer = Make({Ticks(10'000'000), 20, "[T]"});
    tracer->addColumn("Dirty", {"vol", "dirty"});
    tracer->addColumn("Label", {"vol", "label"});
    tracer->addColumn("When", {"vol", "stamp"});
    tracer->addColumn("Broken", {"vol", "broken"});
    tracer->addColumn("None", {"vol", "none"});
    tracer->addColumn("Gone", {"vol", "gone"});
    // "dirty" is a leaf, so the walk runs out of children before "below" and the cell reads N/A,
    // as it does for the unknown name "gone".
    tracer->addColumn("Deep", {"vol", "dirty", "below"});
    tracer->addColumn("First", {"*", "dirty"});
    Period();
    const std::vector<std::string> expected = {
        "[T] "
        "|-------|-------|--------------------------|-------------------|------|------|------|-----"
        "--|",
        "[T] | Dirty | Label | When                     | Broken            | None | Gone | Deep | "
        "First |",
        "[T] "
        "|-------|-------|--------------------------|-------------------|------|------|------|-----"
        "--|",
        "[T] | 12345 | C     | 2017-07-14T02:40:00.000Z | error - disk gone | --   | N/A  | N/A  | "
        "1     |",
    };
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(timers->Timers()[0]->Duration(), 10'000'000);
    // The second timer belongs to the collection: its deadline is as long as the period.
    EXPECT_EQ(timers->Timers().at(1)->Duration(), 10'000'000);
}

// With a header every 3 rows the row count runs 1, 2, 0, 1, 2, 0, and a header comes at 1, so
// before rows 1 and 4. Row 6 has count 0 and gets its header only because 123456789 is wider than
// "Number".
TEST_F(TracerTest, TheHeaderReturnsEveryHeaderEveryRowsAndWhenTheWidthChanges) {
    auto counter = std::make_shared<Counter>();
    registry.checkIn({"vol"}, "n", counter);
    auto tracer = Make({Ticks(1), 3, "[T]"});
    tracer->addColumn("Number", {"vol", "n"});
    const std::string separator = "[T] |--------|";
    const std::string header = "[T] | Number |";
    std::vector<std::string> all;
    for (int period = 1; period <= 5; ++period) {
        counter->value = period;
        Period();
        for (auto& line : Lines()) {
            all.push_back(line);
        }
    }
    counter->value = 123456789;
    Period();
    for (auto& line : Lines()) {
        all.push_back(line);
    }
    const std::vector<std::string> expected = {
        separator,           header,
        separator,           "[T] | 1      |",
        "[T] | 2      |",    "[T] | 3      |",
        separator,           header,
        separator,           "[T] | 4      |",
        "[T] | 5      |",    "[T] |-----------|",
        "[T] | Number    |", "[T] |-----------|",
        "[T] | 123456789 |",
    };
    EXPECT_EQ(all, expected);
}

TEST_F(TracerTest, HeaderEveryZeroWritesTheHeaderOnlyWhenTheWidthChanges) {
    registry.checkIn({"vol"}, "n", std::make_shared<ConstValueMetric>(Value(std::uint64_t{7})));
    auto tracer = Make({Ticks(1), 0, "[T]"});
    tracer->addColumn("N", {"vol", "n"});
    for (int period = 0; period < 4; ++period) {
        Period();
    }
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[T] |---|", "[T] | N |", "[T] |---|", "[T] | 7 |",
                                                 "[T] | 7 |", "[T] | 7 |", "[T] | 7 |"}));
}

TEST_F(TracerTest, AMetricThatMissesTheDeadlineShowsDashes) {
    auto silent = std::make_shared<Silent>();
    registry.checkIn({"vol"}, "slow", silent);
    auto tracer = Make({Ticks(1), 20, "[Metrics::Trace]"});
    tracer->addColumn("Slow", {"vol", "slow"});
    Period();
    // The row waits for the whole collection, so nothing is logged until the deadline timer fires.
    EXPECT_TRUE(Lines().empty());
    ASSERT_TRUE(timers->Timers().at(1)->Fire());
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"[Metrics::Trace] |------|", "[Metrics::Trace] | Slow |",
                                        "[Metrics::Trace] |------|", "[Metrics::Trace] | --   |"}));
}

TEST_F(TracerTest, ADuplicateOrEmptyColumnIsRefusedAndChangesNothing) {
    registry.checkIn({"vol"}, "n", std::make_shared<ConstValueMetric>(Value(std::uint64_t{7})));
    auto tracer = Make({Ticks(1), 20, "[T]"});
    tracer->addColumn("N", {"vol", "n"});
    try {
        tracer->addColumn("N", {"vol", "other"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Column with name 'N' already added");
    }
    EXPECT_THROW(tracer->addColumn("Empty", {}), std::invalid_argument);
    Period();
    // The table still has the single column N, so neither refused call left a name, a path or a
    // level behind.
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"[T] |---|", "[T] | N |", "[T] |---|", "[T] | 7 |"}));
}

TEST_F(TracerTest, ACollectionThatEndsAfterTheTracerIsGoneWritesNothing) {
    auto silent = std::make_shared<Silent>();
    registry.checkIn({"vol"}, "slow", silent);
    auto tracer = Make({Ticks(1), 20, "[T]"});
    tracer->addColumn("Slow", {"vol", "slow"});
    Period();
    // Taken before the tracer goes, so that its armed callback can still be fired afterwards.
    const auto periodTimer = timers->Timers().at(0);
    tracer.reset();
    ASSERT_TRUE(timers->Timers().at(1)->Fire());
    EXPECT_TRUE(periodTimer->Fire());  // the armed period finds no tracer
    EXPECT_TRUE(Lines().empty());
    // Still the period timer and one collection timer: the late firing did not start another
    // collection.
    EXPECT_EQ(timers->Timers().size(), 2u);
}

}  // namespace
}  // namespace vyr::metrics
