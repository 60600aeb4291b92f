// The connector's decisions, one row per case: the block size check, the session change, and
// whether a connection starts or continues a full synchronisation (both stage switches on) or is a
// partial one (both off).
#include "guest/volume/volume-replicator-connector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "async/async-task.h"
#include "guest/guest-error.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "threading/inline-executor.h"
#include "threading/test-log-capture.h"

namespace vyr::guest {
namespace volume_replicator_connector_test {
namespace {

constexpr std::uint64_t kCapacity = 1ULL << 30;
// A stage switch holds a position: 0 is on at the start of the volume, kHalfway is on at 5 << 20 =
// 5242880 of the 1 GiB, and kOff means the stage does not run.
constexpr std::uint64_t kOn = 0;
constexpr std::uint64_t kOff = SyncStageSwitch::kOff;
constexpr std::uint64_t kHalfway = 5 << 20;
// The driver gets these parsed into a Guid while the expected state compares them as text, so they
// must be spelled exactly as the connector writes a session back.
const std::string kSessionA = "0a1b2c3d-0000-4000-8000-0000000000aa";
const std::string kSessionB = "0a1b2c3d-0000-4000-8000-0000000000bb";

using Metrics = std::vector<filter_api::FilterMetricEntry>;

// Rows are filled by position, so a member added or moved here shifts the values of every entry in
// kRows. What stands before `error` is the situation the connector meets; the rest is compared
// after a single Connect.
struct Row {
    const char* name;
    VolumeReplicationState loaded;
    std::uint64_t digestBefore;
    std::uint64_t unallocatedBefore;
    std::string driverSession;
    std::uint64_t driverBlockSize;
    Metrics metrics;
    IVolumeReplicator::SynchronizationConfig config;
    // Expected:
    std::optional<std::string> error;  // the text of the GuestError; then nothing changes
    VolumeReplicationState state;
    std::uint64_t digestAfter;
    std::uint64_t unallocatedAfter;
    int metricsCalls;
    bool fullSyncLine;
    bool sessionLine;
    bool progressLine;
};

// Entry 4 carries the total and entry 1 the dirty amount: equal values make the volume wholly
// dirty, while 65536 of 1 GiB leaves it partly dirty. The two lists order their entries
// differently, so a lookup by place instead of by id fails.
const Metrics kAllDirty = {{1, kCapacity}, {2, 7}, {4, kCapacity}};
const Metrics kPartlyDirty = {{4, kCapacity}, {1, 65536}};

// With a full synchronisation recorded, the same session and a stage still on, the connector
// continues without reading metrics, hence 0 calls and no log line in the interrupted row.
// Otherwise it reads them once and turns both stages on or off. The new session row starts at
// kHalfway too, yet ends at kOff with 1 call, because the reset comes before the decision. In the
// refused row the driver also reports kSessionB, but kSessionA stays: the block size is checked
// before the session.
const Row kRows[] = {
    {"a fresh volume starts its full synchronisation", {"", false}, kOn, kOn, kSessionA, 16384,
     kAllDirty, {true, true}, std::nullopt, {kSessionA, true}, kOn, kOn, 1, true, false, false},
    {"the config turns a stage off when the replicator is made", {"", false}, kOn, kOn, kSessionA,
     16384, kAllDirty, {false, true}, std::nullopt, {kSessionA, true}, kOff, kOn, 1, true, false,
     false},
    {"a reconnection after the stream went CLEAN is partial", {kSessionA, true}, kOff, kOff,
     kSessionA, 16384, kPartlyDirty, {true, true}, std::nullopt, {kSessionA, false}, kOff, kOff, 1,
     false, false, false},
    {"a volume wholly dirty again starts over", {kSessionA, false}, kOff, kOff, kSessionA, 16384,
     kAllDirty, {true, true}, std::nullopt, {kSessionA, true}, kOn, kOn, 1, true, false, false},
    {"an interrupted full synchronisation continues where it was", {kSessionA, true}, kHalfway,
     kOff, kSessionA, 16384, kPartlyDirty, {true, true}, std::nullopt, {kSessionA, true}, kHalfway,
     kOff, 0, false, false, false},
    {"a new driver session resets the state and decides again", {kSessionA, true}, kHalfway,
     kHalfway, kSessionB, 16384, kPartlyDirty, {true, true}, std::nullopt, {kSessionB, false}, kOff,
     kOff, 1, false, true, false},
    {"a driver without total bytes gives a partial synchronisation", {"", false}, kOn, kOn,
     kSessionA, 16384, {{1, kCapacity}}, {true, true}, std::nullopt, {kSessionA, false}, kOff, kOff,
     1, false, false, true},
    {"a driver block size other than the agent's is refused", {kSessionA, true}, kHalfway, kOn,
     kSessionB, 4096, kAllDirty, {true, true},
     "Block size mismatch between filter driver and VYR agent for volume\"\\\\?\\Volume{d}\". "
     "Filter driver block size: 4096. VYR agent block size: 16384.",
     {kSessionA, true}, kHalfway, kOn, 0, false, false, false},
};

class ConnectorDecisions : public ::testing::TestWithParam<Row> {};

TEST_P(ConnectorDecisions, Decide) {
    const Row& row = GetParam();
    auto driver = std::make_shared<replicator_testing::FakeFilterConnection::Driver>();
    driver->session = Guid::Parse(row.driverSession);
    driver->blockSize = row.driverBlockSize;
    driver->metrics = row.metrics;
    auto filterConnector = std::make_shared<replicator_testing::FakeFilterConnector>(driver);
    // The collaborators passed as null are enough here because the replicator is only created,
    // never run.
    VolumeReplicatorConnector connector(VolumeInfo(u"\\\\?\\Volume{d}", "vol", 0, kCapacity, 14),
                                        45, row.loaded, nullptr, filterConnector, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    // Set after construction and before Connect, these values stand for what an earlier replicator
    // left in the switches.
    connector.Switches().digest->current = row.digestBefore;
    connector.Switches().unallocated->current = row.unallocatedBefore;
    ::vyr::testing::ClearLog();

    // Filled inside the coroutine, so it stays empty when Connect throws; that is how a refusal is
    // told from a success below.
    std::optional<IVolumeReplicatorConnector::Connection> connection;
    std::string error;
    try {
        RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "connect"),
                       [&]() -> AsyncTask<Unit> {
                           connection.emplace(co_await connector.Connect(nullptr, row.config));
                       });
    } catch (const GuestError& e) {
        EXPECT_EQ(e.code(), MakeErrorCode(GuestErrorCode::InvalidFilterState));
        error = e.what();
    }
    if (row.error) {
        // rfind with position 0 tests for a prefix, so the exception may append further text to
        // the expected message.
        EXPECT_EQ(error.rfind(*row.error, 0), 0u) << error;
        EXPECT_FALSE(connection);
    } else {
        ASSERT_TRUE(connection) << error;
        EXPECT_NE(connection->replicator, nullptr);
        EXPECT_EQ(connection->state, row.state);
    }
    // Checked outside the branches on purpose: after a refusal the connector must still hold the
    // loaded state and the old switch positions.
    EXPECT_EQ(connector.State(), row.state);
    EXPECT_EQ(connector.Switches().digest->Current(), row.digestAfter);
    EXPECT_EQ(connector.Switches().unallocated->Current(), row.unallocatedAfter);
    EXPECT_EQ(connector.Switches().digest->limit, kCapacity);
    EXPECT_EQ(driver->metricsCalls, row.metricsCalls);
    // Exactly one request of 0x2000000 = 33554432 (32 MiB) is expected in every row, whatever the
    // volume's own capacity, and also when the block size is then refused.
    EXPECT_EQ(filterConnector->capacities, (std::vector<std::uint64_t>{0x2000000}));
    EXPECT_EQ(::vyr::testing::LogLines(3, "[vol] [VolumeReplicator] Starting full sync").size(),
              row.fullSyncLine ? 1u : 0u);
    // A fresh volume has an empty loaded session, and taking the first one from the driver is not
    // logged as a change.
    EXPECT_EQ(::vyr::testing::LogLines(3, "[vol] [VolumeReplicator] Session id changed from '" +
                                              row.loaded.session + "' to '" + row.driverSession +
                                              "'; resetting state")
                  .size(),
              row.sessionLine ? 1u : 0u);
    EXPECT_EQ(::vyr::testing::LogLines(
                  2, "[vol] [VolumeReplicator] Unable to obtain sync progress; assuming partial sync")
                  .size(),
              row.progressLine ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectorDecisions, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // index is used instead of the row's sentence: Row0 is the fresh
                             // volume, Row7 the refused block size. Inserting a row renumbers
                             // those after it.
                             return "Row" + std::to_string(info.index);
                         });

// A state kept by the connector carries over to its next connection.
TEST(VolumeReplicatorConnectorTest, TheStateAndSwitchesCarryOverToTheNextConnection) {
    // Both connections share this driver object, so changing its metrics between them alters what
    // the second one reads.
    auto driver = std::make_shared<replicator_testing::FakeFilterConnection::Driver>();
    driver->session = Guid::Parse(kSessionA);
    driver->metrics = kAllDirty;
    VolumeReplicatorConnector connector(
        VolumeInfo(u"\\\\?\\Volume{d}", "vol", 0, kCapacity, 14), 45, {}, nullptr,
        std::make_shared<replicator_testing::FakeFilterConnector>(driver), nullptr, nullptr, nullptr, nullptr,
        nullptr);
    auto connect = [&] {
        RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "connect"),
                       [&]() -> AsyncTask<Unit> {
                           // The connection dies with the coroutine; only what the connector
                           // itself keeps can reach the next call.
                           auto connection = co_await connector.Connect(nullptr, {true, true});
                       });
    };
    connect();
    EXPECT_EQ(connector.State(), (VolumeReplicationState{kSessionA, true}));
    // The stream went CLEAN: the replicator turned both stages off.
    connector.Switches().digest->SwitchOff();
    connector.Switches().unallocated->SwitchOff();
    driver->metrics = kPartlyDirty;
    connect();
    // The session is unchanged, so nothing is reset: the result is partial because the switches
    // stayed off. Had a stage come back on, the recorded full synchronisation would have continued
    // and the flag stayed true.
    EXPECT_EQ(connector.State(), (VolumeReplicationState{kSessionA, false}));
    EXPECT_FALSE(connector.Switches().digest->IsOn());
    EXPECT_EQ(driver->connections, 2);
}

}  // namespace
}  // namespace volume_replicator_connector_test
}  // namespace vyr::guest
