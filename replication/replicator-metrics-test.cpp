/*
 * Reads the metrics of one replicator back as text lines from a registry of the test's own. Make
 * registers the branch, a test then changes the replicator state or the buffer cells, and Branch
 * shows the values as they stand at that moment. The trace is driven without waiting, in one test
 * through a fake timer and in another by polling the io_context by hand.
 */
#include "replication/replicator-metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/logging/memory-logger-backend.h"
#include "metrics/fake-timer.h"
#include "metrics/registry.h"
#include "metrics/tracer.h"
#include "replication/metrics-test-recorder.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator-test-log.h"
#include "threading/asio-service.h"

namespace vyr {
namespace {

constexpr const char* kName =
    "aa11bb22-0000-4000-8000-000000000001_aa11bb22-0000-4000-8000-000000000002";

class ReplicatorMetricsTest : public ::testing::Test {
protected:
    // With traceService the same service is given under key 0 and key 1, so a test has a single
    // io_context to poll. The registry is a fixture member and so starts fresh for each test.
    std::shared_ptr<ReplicatorMetrics> Make(bool traceService = false) {
        std::vector<std::pair<std::uint32_t, std::shared_ptr<IAsioService>>> services{{0, service}};
        if (traceService) {
            services.emplace_back(1, service);
        }
        auto ioContext = std::make_shared<ReplicatorIoContext>(services);
        return std::make_shared<ReplicatorMetrics>(ioContext, config,
                                                   std::vector<std::shared_ptr<IVisibleInMetrics>>{
                                                       config->ReplicatorState()->MetricsView()},
                                                   &registry);
    }

    // What a reader of the replicator's branch sees, the branch prefix removed.
    std::vector<std::string> Branch() {
        testing::MetricsRecorder recorder;
        registry.forEachChild(recorder);
        const std::string prefix = std::string("replicators/") + kName + "/";
        std::vector<std::string> lines;
        for (const std::string& line : recorder.lines) {
            // rfind from position 0 matches only at the start of the line. A line equal to the
            // prefix is the branch itself and is dropped; "replicators/<name>/uptime=0" becomes
            // "uptime=0".
            if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) {
                lines.push_back(line.substr(prefix.size()));
            }
        }
        return lines;
    }
    bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // A group's own line starts with its prefix too, so with a trailing slash an empty group
    // counts as 1 and an absent one as 0.
    std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }

    metrics::Registry registry;
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    testing::ReplicatorTestLog log{kName};
    // Must stay declared after log, since its initializer calls log.Logger() and members are
    // initialized in declaration order.
    std::shared_ptr<ReplicatorConfig> config = std::make_shared<ReplicatorConfig>(
        kName, log.Logger(), [] { return std::set<std::string>{"10.0.0.5"}; });
};

TEST_F(ReplicatorMetricsTest, TheBranchRightAfterCreation) {
    // The two readings bracket the creation, so the "updated" stamp can be checked without knowing
    // its exact value.
    const Datetime before = Datetime::Now();
    auto metrics = Make();
    const Datetime after = Datetime::Now();
    const auto lines = Branch();
    for (const char* group :
         {"passed_packets/", "connections/", "disconnect/", "marker/", "buffer_alloc/",
          "buffer_alloc/memory/", "buffer_alloc/allocator/", "buffer_alloc/allocator/current/",
          "passed_packets/target/transactions/in/"}) {
        EXPECT_TRUE(Has(lines, group)) << group;
    }
    // Nothing has passed: the packet groups are there but empty.
    EXPECT_EQ(CountStarting(lines, "passed_packets/target/transactions/in/"), 1u);
    EXPECT_EQ(CountStarting(lines, "disconnect/in"), 0u);
    EXPECT_TRUE(Has(lines, "uptime=0"));
    EXPECT_TRUE(Has(lines, "buffer_alloc/memory/used=0"));
    EXPECT_TRUE(Has(lines, "buffer_alloc/allocator/current/state=0"));
    const auto updated = std::find_if(lines.begin(), lines.end(), [](auto& l) {
        return l.rfind("buffer_alloc/allocator/current/updated=@", 0) == 0;
    });
    ASSERT_NE(updated, lines.end());
    const std::uint64_t ticks = std::stoull(
        updated->substr(std::string("buffer_alloc/allocator/current/updated=@").size()));
    EXPECT_GE(ticks, before.ticks);
    EXPECT_LE(ticks, after.ticks);
}

TEST_F(ReplicatorMetricsTest, ValuesFollowTheCellsWhenRead) {
    auto metrics = Make();
    const auto state = config->ReplicatorState();
    // Each call has its own number, and the sides are mixed, so a value that landed in the wrong
    // group or side would show.
    state->TransactionPassed(StateSide::In, 77);
    state->DeliveryConfirmPassed(StateSide::Out, 70);
    state->MicrosnapshotPassed(StateSide::Out, 64);
    *metrics->GetAllocatedMemory() += 4096;
    metrics->GetBufferState()->Store(IBufferNotifications::State{2});
    const auto lines = Branch();
    EXPECT_TRUE(Has(lines, "passed_packets/target/transactions/in/packet=77"));
    EXPECT_TRUE(Has(lines, "passed_packets/filter/confirmed_number/out/packet=70"));
    EXPECT_TRUE(Has(lines, "passed_packets/target/microsnapshot/out/packet=64"));
    // A side that nothing passed has no packet line at all, not a packet of 0.
    EXPECT_EQ(CountStarting(lines, "passed_packets/target/microsnapshot/in/packet"), 0u);
    EXPECT_TRUE(Has(lines, "buffer_alloc/memory/used=4096"));
    EXPECT_TRUE(Has(lines, "buffer_alloc/allocator/current/state=2"));
}

TEST_F(ReplicatorMetricsTest, UnregisterEmptiesTheBranchOnce) {
    auto metrics = Make();
    const auto counter = metrics->GetAllocatedMemory();
    ASSERT_TRUE(counter);
    ASSERT_FALSE(Branch().empty());
    metrics->Unregister();
    EXPECT_TRUE(Branch().empty());
    EXPECT_FALSE(metrics->GetAllocatedMemory());
    EXPECT_FALSE(metrics->GetBufferState());
    metrics->Unregister();
    metrics->RegisterSocket(0, "127.0.0.1:1", "127.0.0.1:2");
    // Whoever took the counter keeps it.
    *counter += 1;
    EXPECT_EQ(counter->load(), 1u);
    // Another replicator of the same name may register again.
    auto again = Make();
    EXPECT_TRUE(Has(Branch(), "buffer_alloc/memory/used=0"));
    // The first metrics object is still alive but already unregistered, so the branch empties
    // through this destruction alone.
    again.reset();
    EXPECT_TRUE(Branch().empty()) << "destruction unregisters too";
}

// The trace: armed for 300 seconds, nothing at creation; a period writes the header and a row in
// which the socket columns and the packets never passed read "N/A".
TEST_F(ReplicatorMetricsTest, TraceRowsReadThePacketNumbers) {
    auto metrics = Make();
    config->ReplicatorState()->TransactionPassed(StateSide::In, 12);
    config->ReplicatorState()->DeliveryConfirmPassed(StateSide::In, 9);
    auto timers = std::make_shared<metrics::testing::FakeTimerFactory>();
    // Trace gets the name and the registry but not the metrics object, so the numbers 12 and 9
    // reach it through the registered branch, which metrics must keep alive.
    auto tracer = Metrics::Trace(kName, service, log.Logger(), timers, &registry);
    ASSERT_EQ(timers->Timers().size(), 1u);
    // The duration counts units of 100 ns: 300 s * 10,000,000 = 3,000,000,000.
    EXPECT_EQ(timers->Timers()[0]->Duration(), 3'000'000'000);
    EXPECT_TRUE(log.Texts().empty());
    ASSERT_TRUE(timers->Timers()[0]->Fire());
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 4u);
    // Splits a line at its bars. Everything up to the first bar is skipped, and a cell is stored
    // only when its closing bar comes, then trimmed: "|  12 |" gives "12". Each cell needs a
    // non-blank character, because substr throws when the search finds none.
    const auto cells = [](const std::string& line) {
        std::vector<std::string> out;
        std::string cell;
        for (char c : line.substr(line.find('|') + 1)) {
            if (c == '|') {
                out.push_back(
                    cell.substr(cell.find_first_not_of(' '),
                                cell.find_last_not_of(' ') - cell.find_first_not_of(' ') + 1));
                cell.clear();
            } else {
                cell += c;
            }
        }
        return out;
    };
    EXPECT_EQ(cells(texts[1]),
              (std::vector<std::string>{"Input time", "Output time", "Transaction",
                                        "End microsnapshot", "Incoming marker", "Outgoing marker",
                                        "Incoming microsnapshot", "Outgoing microsnapshot",
                                        "Incoming confirmed", "Outgoing confirmed"}));
    EXPECT_EQ(cells(texts[3]), (std::vector<std::string>{"N/A", "N/A", "12", "N/A", "N/A", "N/A",
                                                         "N/A", "N/A", "9", "N/A"}));
    EXPECT_EQ(texts[3].rfind("[Metrics::Trace] ", 0), 0u) << texts[3];
}

// With a service of key 1 the metrics run a trace there (its timer is armed on that service and
// cancelled when the metrics go); without one there is none.
TEST_F(ReplicatorMetricsTest, TheTraceRunsOnlyWithAServiceOfKeyOne) {
    for (const bool traceService : {true, false}) {
        auto metrics = Make(traceService);
        // Cancelling an armed asio wait still delivers its handler, with an aborted error, so poll
        // finds one handler ready at once instead of after 300 seconds.
        metrics->Unregister();
        // A poll that runs out of work leaves the io_context stopped, and a stopped one runs
        // nothing; restart clears that before the shared service is polled again.
        service->io_context().restart();
        const std::size_t ran = service->io_context().poll();
        EXPECT_EQ(ran, traceService ? 1u : 0u) << "trace service: " << traceService;
    }
}

}  // namespace
}  // namespace vyr
