// The volume's metrics: one driver request per walk however many of its counters the walk asks
// for, the answers when there is no connection, a failed request or a missing id, the statistics
// trace and the branch's removal.
#include "guest/volume/volume-metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/generic-errc.h"
#include "common/logging/memory-logger-backend.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "metrics/collector.h"
#include "metrics/fake-timer.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace volume_metrics_test {
namespace {

using metrics::Collector;

// Each test gets its own registry, log and fake driver. The driver state is shared with the
// connections made from it, so its request count can still be read after a connection is gone.
class VolumeMetricsTest : public ::testing::Test {
protected:
    // The returned object owns the volume's branch of the registry: the branch is there as long as
    // the object lives.
    std::unique_ptr<VolumeReplicatorMetrics> Make(const std::string& volume) {
        return std::make_unique<VolumeReplicatorMetrics>(logger, timers, registry, "rep", volume);
    }

    // One walk of `pattern` over the registry.
    Collector::Result Collect(const std::string& pattern) {
        // Each walk has a new collector, so no answer is carried over from an earlier walk.
        auto collector = Collector::Create({pattern}, walkTimers->Create());
        return collector->collect(registry, metrics::Ticks(600'000'000));
    }

    // The value at replicators/rep/volumes/<volume>/filter/<name> of a result.
    static const std::optional<metrics::Value>& FilterValue(const Collector::Result& result,
                                                            const std::string& volume,
                                                            const std::string& name) {
        // The reference points into `result`, so the result must be kept in a variable for as long
        // as the value is used.
        return result.at("replicators").children->at("rep").children->at("volumes").children->at(volume)
            .children->at("filter").children->at(name).value;
    }

    metrics::Registry registry;
    std::shared_ptr<MemoryLoggerBackend> backend = std::make_shared<MemoryLoggerBackend>();
    std::shared_ptr<LoggerFrontendBase> logger = std::make_shared<LoggerFrontendBase>(
        std::make_shared<LoggerFrontendStaticConfig>(5, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
        backend);
    std::shared_ptr<metrics::testing::FakeTimerFactory> timers =
        std::make_shared<metrics::testing::FakeTimerFactory>();
    // Walks take their timers from a separate factory, so `timers` shows just those the metrics
    // themselves create.
    std::shared_ptr<metrics::testing::FakeTimerFactory> walkTimers =
        std::make_shared<metrics::testing::FakeTimerFactory>();
    std::shared_ptr<replicator_testing::FakeFilterConnection::Driver> driver =
        std::make_shared<replicator_testing::FakeFilterConnection::Driver>();
};

TEST_F(VolumeMetricsTest, OneDriverRequestAnswersEveryCounterOfAWalk) {
    auto metrics = Make("data");
    // Pairs of id and value. The values all differ, so a mix-up of two ids would show; id 99
    // belongs to none of the expected counters and must not disturb the others.
    driver->metrics = {{1, 4096}, {2, 17}, {3, 15}, {4, 1 << 20}, {5, 3}, {6, 8192}, {7, 2}, {99, 1}};
    auto connection = std::make_shared<replicator_testing::FakeFilterConnection>(driver);
    metrics->Filter()->Attach(connection);

    Collector::Result all = Collect("replicators:rep:volumes:data:filter:*");
    // Seven counters were asked for, yet the driver was called once.
    EXPECT_EQ(driver->metricsCalls, 1);
    const std::pair<const char*, std::uint64_t> expected[] = {
        {"dirty_bytes", 4096},   {"packet_number", 17},          {"confirmed_number", 15},
        {"total_bytes", 1 << 20}, {"traffic_changes", 3},        {"transactions_total_size", 8192},
        {"transactions_total_count", 2}};
    for (const auto& [name, value] : expected) {
        const auto& got = FilterValue(all, "data", name);
        // The type is asserted first because std::get throws on another alternative, and the
        // counter's name would not be reported.
        ASSERT_TRUE(got && std::holds_alternative<std::uint64_t>(*got)) << name;
        EXPECT_EQ(std::get<std::uint64_t>(*got), value) << name;
    }

    // A walk of one counter still asks once; a counter the driver leaves out gets no value.
    driver->metrics = {{4, 1 << 20}, {1, 512}, {1, 1024}};
    // Two names in one pattern are still one walk, so the total goes from 1 to 2. Id 1 comes twice
    // and id 2, the packet number, is left out.
    Collector::Result one = Collect("replicators:rep:volumes:data:filter:dirty_bytes|packet_number");
    EXPECT_EQ(driver->metricsCalls, 2);
    // The first entry of an id answers the walk (the driver sends each id once).
    EXPECT_EQ(std::get<std::uint64_t>(*FilterValue(one, "data", "dirty_bytes")), 512u);
    const auto& missing = FilterValue(one, "data", "packet_number");
    // Either form of "no value" will do: an empty optional or a monostate.
    EXPECT_TRUE(!missing || std::holds_alternative<std::monostate>(*missing));
    // Called on the list directly, the lookup gives the later of two entries with one id, 1024,
    // where the walk above gave 512.
    EXPECT_EQ(FindFilterMetric(driver->metrics, 1), 1024u);
    EXPECT_EQ(FindFilterMetric(driver->metrics, 2), std::nullopt);
}

TEST_F(VolumeMetricsTest, WithoutALiveConnectionOrWithAFailedRequestEveryCounterGetsAnError) {
    auto metrics = Make("data");
    // Reads one counter as a sample for all of them. Anything but an error becomes a default error
    // code, so the comparison fails instead of std::get throwing.
    const auto errorOf = [&](const Collector::Result& result) {
        const auto& value = FilterValue(result, "data", "total_bytes");
        EXPECT_TRUE(value && std::holds_alternative<std::error_code>(*value));
        return value && std::holds_alternative<std::error_code>(*value) ? std::get<std::error_code>(*value)
                                                                         : std::error_code();
    };
    // No replicator yet.
    EXPECT_EQ(errorOf(Collect("replicators:rep:volumes:data:filter:*")),
              make_error_code(GenericErrc::NotConnected));
    {
        // The local pointer is the connection's only owner, since the metrics do not keep it
        // alive; the end of this scope therefore acts as the loss of the replicator.
        auto connection = std::make_shared<replicator_testing::FakeFilterConnection>(driver);
        metrics->Filter()->Attach(connection);
        driver->metricsFail = true;
        ::vyr::testing::ClearLog();
        EXPECT_EQ(errorOf(Collect("replicators:rep:volumes:data:filter:*")),
                  make_error_code(GenericErrc::IoError));
        // A failed request is not repeated for each counter of the walk, and it is logged once.
        EXPECT_EQ(driver->metricsCalls, 1);
        EXPECT_EQ(::vyr::testing::LogLines(1, "Failed to get driver metrics").size(), 1u);
    }
    // The replicator, the connection's last owner, is gone.
    EXPECT_EQ(errorOf(Collect("replicators:rep:volumes:data:filter:*")),
              make_error_code(GenericErrc::NotConnected));
    // Still 1: without a connection the walk answers by itself and no request is made.
    EXPECT_EQ(driver->metricsCalls, 1);
}

TEST_F(VolumeMetricsTest, TheTraceWritesFourDriverCountersEveryMinute) {
    auto metrics = Make("data");
    driver->metrics = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
    auto connection = std::make_shared<replicator_testing::FakeFilterConnection>(driver);
    metrics->Filter()->Attach(connection);
    // Creating the metrics and attaching a connection yields one timer, the trace's; firing it by
    // hand takes the place of waiting.
    ASSERT_EQ(timers->Timers().size(), 1u);
    EXPECT_EQ(timers->Timers()[0]->Duration(), 600'000'000);
    ASSERT_TRUE(timers->Timers()[0]->Fire());
    std::vector<std::string> lines;
    for (const auto& line : backend->Lines()) {
        EXPECT_EQ(line.level, kLogInfo);
        lines.push_back(line.text);
    }
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
        // A search from position 0 backwards can match only at the start of the line, so this is a
        // prefix test.
        EXPECT_EQ(line.rfind("[data] [Stats] ", 0), 0u) << line;
    }
    // A separator, the column names, a separator, then the row.
    ASSERT_EQ(lines.size(), 4u);
    const std::string& header = lines[1];
    const std::size_t dirty = header.find("Dirty bytes");
    const std::size_t total = header.find("Total bytes");
    const std::size_t packet = header.find("Packet number");
    const std::size_t confirmed = header.find("Confirmed number");
    // npos is the largest size value, so a missing name would break the chain of comparisons; only
    // the last position needs its own check.
    EXPECT_TRUE(dirty < total && total < packet && packet < confirmed && confirmed != std::string::npos)
        << header;
    const std::string& row = lines.back();
    // The columns are not in id order: dirty, total, packet and confirmed are ids 1, 4, 2 and 3,
    // so the row reads 10, 40, 20, 30.
    EXPECT_TRUE(row.find("10") < row.find("40") && row.find("40") < row.find("20") &&
                row.find("20") < row.find("30") && row.find("30") != std::string::npos)
        << row;
    // One driver request for the four columns.
    EXPECT_EQ(driver->metricsCalls, 1);
}

TEST_F(VolumeMetricsTest, DestroyingAVolumesMetricsRemovesOnlyItsBranch) {
    auto data = Make("data");
    auto boot = Make("boot");
    // Both volumes hang under the same replicator node, so removing one must leave that node and
    // the other volume in place.
    data.reset();
    Collector::Result result = Collect("replicators:rep:volumes:*:filter:dirty_bytes");
    // Refers into `result`, which therefore stays in its own variable.
    const auto& volumes = *result.at("replicators").children->at("rep").children->at("volumes").children;
    EXPECT_EQ(volumes.count("data"), 0u);
    EXPECT_EQ(volumes.count("boot"), 1u);
    EXPECT_EQ(volumes.at("boot").children->count("filter"), 1u);
    // A second walk is needed because the first asked for the filter branch alone; the sync branch
    // of the remaining volume must have survived too.
    Collector::Result sync = Collect("replicators:rep:volumes:boot:sync:*");
    EXPECT_EQ(sync.at("replicators").children->at("rep").children->at("volumes").children->at("boot")
                  .children->count("sync"),
              1u);
}

}  // namespace
}  // namespace volume_metrics_test
}  // namespace vyr::guest
