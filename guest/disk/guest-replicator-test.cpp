// The guest replicator over a scripted disk replicator and a recording transport replicator: how a
// replication ends (failure, stop, data loss, a coordinator that throws) and what the coordinator
// and the owner hear of it; the replication task's own interruption context; configuration changes
// reaching the transport replicator; the restore point operations' errors.
#include "guest/disk/guest-replicator.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/async-mpsc-event.h"
#include "async/interrupt.h"
#include "async/test-executors.h"
#include "common/errc-categories.h"
#include "common/exception.h"
#include "common/windows/win-test-support.h"
#include "crypto/tls/tls-components.h"
#include "events/coordinator.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-test-support.h"
#include "guest/disk/source-proxy-connector.h"
#include "guest/disk/source-proxy-test-support.h"
#include "guest/volume/volume-replicator-test-support.h"
#include "metrics/fake-timer.h"
#include "platform/temp-dir-test-util.h"
#include "replication/guest/guest-replicator-test-support.h"

namespace vyr::guest {
namespace guest_replicator_test {
namespace {

using ::vyr::testing::ManualExecutor;
using testing::OnePartitionDisk;

// Runs until stopped, or fails at once with `error`.
class ScriptedDiskReplicator final : public IGuestDiskReplicator {
public:
    // Keeps the spec alone; the other parts, the quota tracker among them, are destroyed with the
    // argument.
    explicit ScriptedDiskReplicator(DiskSpecParts parts) : mSpec(std::move(parts.spec)) {}

    const std::string& Name() const override { return mSpec.name; }
    const std::string& DiskId() const override { return mSpec.info.GetName(); }
    TrafficType GetTrafficType() const override { return TrafficType::DIRTY_TRAFFIC; }
    IGuestReplicator::SyncState GetSyncState() override { return std::nullopt; }
    // As a coroutine it hands `error` to whoever awaits the task. The run is counted before the
    // error is looked at, so a replication that fails at once still shows one run.
    AsyncTask<Unit> Run() override {
        ++runs;
        if (error) {
            std::rethrow_exception(error);
        }
        // The tests leave this event unset, so the wait ends through the interruption that
        // RequestStop raises.
        co_await stop;
    }
    // Records the settings whether or not Run is active, so a test can change the configuration
    // without starting the replication.
    AsyncTask<Unit> SetConfig(const DiskReplicatorConfig& config) override {
        settings.push_back(config);
        co_return;
    }
    // The co_return behind the throw is never reached; it makes the function a coroutine, so the
    // error is kept in the task and comes out where the caller awaits it. The two operations below
    // do the same.
    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t, const RestorePoint&) override {
        throw std::runtime_error("not running");
        co_return;
    }
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t) override {
        throw std::runtime_error("not running");
        co_return;
    }
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t) override {
        throw std::runtime_error("not running");
        co_return;
    }
    AsyncTask<Unit> StoreState(ReplicationStorage&) override { co_return; }

    DiskReplicatorSpec mSpec;
    // Null makes Run wait for a stop instead of failing.
    std::exception_ptr error;
    AsyncMpscEvent stop;
    int runs = 0;
    std::vector<DiskReplicatorConfig> settings;
};

class GuestReplicatorTest : public ::testing::Test {
protected:
    // The members declared below are already initialised when this body runs, so coordinator and
    // owner can be copied into the components here. A test that changes the components or the
    // configuration must do so before it calls Make, because the GuestReplicator takes what it
    // needs in its constructor.
    GuestReplicatorTest() {
        components.storage = std::make_shared<ReplicationStorage>(dir.Path().string());
        components.timerFactory = std::make_shared<metrics::testing::FakeTimerFactory>();
        components.coordinator = coordinator;
        components.owner = owner;
        config.connection = MakeGuestReplicatorConnection("conn-1", {"10.0.0.5:3260"});
        // The tests compare this object by its pointer, so its parts can stay null.
        config.nodeTls = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
        config.rpo = 60;
        config.calcDigests = true;
    }

    // Builds a replicator whose factory makes a ScriptedDiskReplicator. The factory is called
    // inside the constructor, so capturing `error` by reference is enough: it is copied into the
    // disk before Make returns.
    std::shared_ptr<GuestReplicator> Make(std::exception_ptr error = nullptr) {
        auto replicator = std::make_shared<GuestReplicator>(
            "rep-g", config, OnePartitionDisk(), transport, components,
            [&](DiskSpecParts parts, std::shared_ptr<SourceProxyConnector> target,
                const GuestReplicatorComponents&) {
                // The connector has to exist before the factory is called, which the constructor's
                // initialisation order provides.
                EXPECT_NE(target, nullptr);
                auto disk = std::make_unique<ScriptedDiskReplicator>(std::move(parts));
                disk->error = error;
                // A borrowed pointer: the replicator owns the disk, so the member is valid only
                // while that replicator lives, and the next Make overwrites it. The `this->` is
                // needed because the local unique_ptr hides the member.
                this->disk = disk.get();
                return disk;
            });
        return replicator;
    }

    // Starts the replication from a task of its own, whose interruption context the test holds.
    void Start(const std::shared_ptr<GuestReplicator>& replicator) {
        // GuestReplicator::Start reads the current task's context and therefore has to be called
        // from a task. The starting task gets `callerInterruption`, which lets a test interrupt
        // the starter without touching the replication.
        LaunchDetached(AsyncContext::CreateRoot(executor, "init", callerInterruption),
                       [replicator]() -> AsyncTask<Unit> {
                           replicator->Start();
                           co_return;
                       });
        // Runs the starting task and the replication it launched until neither can go on. On
        // return a failing disk has been reported and its removal queued, while a disk without an
        // error is waiting for its stop.
        executor->RunAll();
    }

    // Runs `body` as a task; the text of what it threw, "" when it returned.
    template <class F>
    std::string Run(F body) {
        // Stays in place when the body is still suspended after RunAll, so an operation that hangs
        // shows up as a text mismatch and does not block the test.
        std::string outcome = "(did not end)";
        LaunchDetached(MakeTaskContext(executor, "management"), [&]() -> AsyncTask<Unit> {
            try {
                co_await body();
                outcome = "";
            } catch (const std::exception& e) {
                outcome = e.what();
                try {
                    // Does nothing when `e` carries no nested exception. Otherwise one level of
                    // the cause is appended, so an outer "Failed to create restore point." around
                    // "not running" reads "Failed to create restore point. <- not running".
                    std::rethrow_if_nested(e);
                } catch (const std::exception& nested) {
                    outcome += " <- " + std::string(nested.what());
                }
            }
        });
        executor->RunAll();
        return outcome;
    }

    // Declared first and so destroyed last: the components below hold a storage that was given
    // this directory's path.
    platform::TempDir dir;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    InterruptionContextRef callerInterruption = futures::detail::MakeInterruptionContext();
    std::shared_ptr<::vyr::testing::CountingCoordinator> coordinator =
        std::make_shared<::vyr::testing::CountingCoordinator>();
    // The replicator keeps only a weak reference to its owner, so the fixture has to hold the
    // owner for QueueRemoval to reach it.
    std::shared_ptr<::vyr::testing::RecordingOwner> owner =
        std::make_shared<::vyr::testing::RecordingOwner>();
    std::shared_ptr<testing::RecordingReplicator> transport =
        std::make_shared<testing::RecordingReplicator>();
    GuestReplicatorComponents components;
    GuestReplicatorConfig config;
    ScriptedDiskReplicator* disk = nullptr;
    test::ThreadLogCapture log;
};

// Follows a failure through RunReplication: Run throws, ReportError tells the coordinator once,
// the stopped event is set and the owner is asked for the removal.
TEST_F(GuestReplicatorTest, AFailedDiskReplicatorIsReportedOnceAndItsRemovalQueued) {
    auto replicator = Make(std::make_exception_ptr(RuntimeException("Volume vol-a failed", VYR_HERE)));
    Start(replicator);
    EXPECT_EQ(disk->runs, 1);
    const auto reports = coordinator->ErrorReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error.msg, (std::vector<std::string>{"Volume vol-a failed"}));
    EXPECT_EQ(reports[0].origin.node, VyrNode::DAEMON);
    EXPECT_EQ(reports[0].origin.component, VyrComponent::SOURCE_REPLICATOR);
    // The subject is a variant; the replication id is stored in it as a string.
    EXPECT_EQ(std::get<std::string>(reports[0].origin.subject), "rep-g");
    EXPECT_EQ(owner->Calls(), (std::vector<std::string>{"rep-g 0"}));
    EXPECT_TRUE(replicator->StoppedEvent().IsSet());
}

// Whatever the ending, the removal is queued once and the stopped event is set; what differs
// between the cases is the number of reports and whether a failed report is logged.
TEST_F(GuestReplicatorTest, EndingsThatAreNotReported) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool coordinatorThrows;
        bool withCoordinator;
        std::size_t reports;
    };
    const Case cases[] = {
        {"a data loss the replicator core repairs itself",
         std::make_exception_ptr(std::system_error(make_error_code(errc::ReplicatorErrc::DataLossDetected))),
         false, true, 0},
        {"an interruption nested in another error",
         [] {
             // An exception can be nested only while it is being handled, hence the inner throw
             // and the lambda called on the spot. The outer error is a plain runtime_error, so the
             // expected 0 reports require the interruption check to look into the nested cause.
             try {
                 try {
                     throw Interrupt();
                 } catch (...) {
                     std::throw_with_nested(std::runtime_error("read loop ended"));
                 }
             } catch (...) {
                 return std::current_exception();
             }
         }(),
         false, true, 0},
        {"a coordinator that throws while reporting",
         std::make_exception_ptr(std::runtime_error("target gone")), true, true, 1},
        {"no coordinator at all", std::make_exception_ptr(std::runtime_error("target gone")), false,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh coordinator makes the report count start at zero for each case. The owner is
        // shared by the cases, which is why its calls are compared with the count taken before the
        // start.
        coordinator = std::make_shared<::vyr::testing::CountingCoordinator>();
        coordinator->throwOnError = c.coordinatorThrows;
        // Set before Make, since the constructor copies this pointer; changing it later would not
        // reach the replicator.
        components.coordinator = c.withCoordinator ? coordinator : nullptr;
        log.backend->Clear();
        auto before = owner->Calls().size();
        auto replicator = Make(c.error);
        Start(replicator);
        EXPECT_EQ(coordinator->ErrorReports().size(), c.reports);
        // The log was cleared at the start of the case, so a message left by the preceding case
        // cannot satisfy this check.
        EXPECT_EQ(log.Has("Failed to notify coordinator of error:"), c.coordinatorThrows);
        EXPECT_EQ(owner->Calls().size(), before + 1);
        EXPECT_TRUE(replicator->StoppedEvent().IsSet());
    }
}

// Separates the two interruption contexts: the starter's, which must have no effect on the
// replication, and the replicator's own, which RequestStop interrupts.
TEST_F(GuestReplicatorTest, OnlyRequestStopEndsTheReplication) {
    auto replicator = Make();
    Start(replicator);
    EXPECT_EQ(disk->runs, 1);
    // The task that started it goes away: the replication runs on.
    callerInterruption->Interrupt();
    executor->RunAll();
    EXPECT_FALSE(replicator->StoppedEvent().IsSet());
    EXPECT_TRUE(owner->Calls().empty());

    // This only raises the interruption. The task unwinds when the executor runs next, so the
    // checks have to follow RunAll.
    replicator->RequestStop();
    executor->RunAll();
    EXPECT_TRUE(log.Has("[rep-g] [DiskReplicator] Requesting stop..."));
    EXPECT_TRUE(replicator->StoppedEvent().IsSet());
    // The stop reaches ReportError as an interruption and is filtered out there, yet the owner is
    // still asked for the removal.
    EXPECT_TRUE(coordinator->ErrorReports().empty());
    EXPECT_EQ(owner->Calls(), (std::vector<std::string>{"rep-g 0"}));
}

// Applies the same configuration first and then one that differs in nothing but the TLS pointer.
// The second must reach the transport replicator although the address and the disk settings are
// equal, or a renewed identity would never come into use.
TEST_F(GuestReplicatorTest, AConfigurationChangingOnlyTheTlsIdentityReachesTheTransportReplicator) {
    auto replicator = Make();
    EXPECT_EQ(replicator->GetReplicationId(), "rep-g");
    EXPECT_EQ(replicator->GetDiskId(), "disk-g");

    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> { co_await replicator->SetConfig(config); }), "");
    ASSERT_EQ(transport->applied.size(), 1u);
    EXPECT_EQ(transport->applied[0]->outgoingTls, config.nodeTls);

    GuestReplicatorConfig renewed = config;
    // A separate object with equal contents, so only a comparison by pointer can tell it from the
    // first.
    renewed.nodeTls = std::make_shared<TlsComponents>(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> { co_await replicator->SetConfig(renewed); }), "");
    ASSERT_EQ(transport->applied.size(), 2u);
    EXPECT_EQ(transport->applied[1]->outgoingTls, renewed.nodeTls);
    EXPECT_EQ(transport->applied[1]->node, config.connection);
    // The order is calcDigests, cleanUnallocated, rpo: true from the fixture, true by default, and
    // 60. The entry appears twice because the disk settings are passed on with each change, also
    // when they are the same.
    EXPECT_EQ(disk->settings,
              (std::vector<DiskReplicatorConfig>{{true, true, 60}, {true, true, 60}}));
}

// The replicator is never started; the scripted disk refuses each operation with "not running".
// The expected texts show the operation's own message outside and the disk's error as its cause.
TEST_F(GuestReplicatorTest, RestorePointErrorsNameTheOperation) {
    auto replicator = Make();
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> {
                  co_await replicator->PrepareRestorePoint(3, ShortTermRestorePoint{});
              }),
              "Failed to start creation of restore point short-term restore point <- not running");
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> { co_await replicator->WaitRestorePoint(3); }),
              "Failed to create restore point. <- not running");
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> { co_await replicator->CancelRestorePoint(3); }),
              "Failed to cancel restore point creation. <- not running");
}

// The disk replicator the agent builds: it reaches its target through the source proxy connector,
// takes configuration changes while it runs, and a stop ends it without a report.
TEST_F(GuestReplicatorTest, TheRealDiskReplicatorConnectsThroughTheProxyAndStopsCleanly) {
    auto timers = std::make_shared<testing::SharedManualTimers>();
    components.timers = timers;
    // The disk's generated entries take their packets' buffers from it.
    components.trafficAllocator = std::make_shared<replicator_testing::FencedAllocator>();
    // Built without Make, because the factory under test is the real one; the fixture's `disk`
    // pointer stays null here.
    auto replicator = std::make_shared<GuestReplicator>("rep-g", config, OnePartitionDisk(),
                                                        transport, components, MakeDiskReplicator);
    EXPECT_EQ(replicator->GetReplicationId(), "rep-g");
    EXPECT_EQ(replicator->GetDiskId(), "disk-g");
    EXPECT_EQ(replicator->GetTrafficState(), TrafficType::DIRTY_TRAFFIC);
    Start(replicator);
    EXPECT_FALSE(replicator->StoppedEvent().IsSet());
    // An assertion that ends the test, because the next line reads the first recorded entry.
    ASSERT_EQ(transport->hellos.size(), 1u) << "the disk replicator never asked for a stream";
    EXPECT_EQ(transport->ids[0].id, "rep-1");

    GuestReplicatorConfig changed = config;
    // Only the disk's share of the configuration changes, from 60 to 90 seconds, while its tasks
    // are running.
    changed.rpo = 90;
    // The empty text also shows that the change completed within one RunAll; a call still waiting
    // would give "(did not end)".
    EXPECT_EQ(Run([&]() -> AsyncTask<Unit> { co_await replicator->SetConfig(changed); }), "");

    replicator->RequestStop();
    executor->RunAll();
    EXPECT_TRUE(replicator->StoppedEvent().IsSet());
    EXPECT_TRUE(coordinator->ErrorReports().empty());
    EXPECT_EQ(owner->Calls(), (std::vector<std::string>{"rep-g 0"}));
}

// The spec is computed as an argument of the factory call, so a disk that is refused throws before
// the factory runs and no disk replicator is made.
TEST_F(GuestReplicatorTest, AnInvalidDiskLeavesNothingBehind) {
    auto invalid = [&] {
        SyntheticDiskConfig disk = OnePartitionDisk();
        // 1000 is not a power of two, and the spec is expected to refuse it as a sector size.
        std::get<SyntheticGptDiskConfig>(disk.layout).sectorSize = 1000;
        return std::make_shared<GuestReplicator>("rep-bad", config, std::move(disk), transport,
                                                 components,
                                                 [&](DiskSpecParts, std::shared_ptr<SourceProxyConnector>,
                                                     const GuestReplicatorComponents&) {
                                                     ADD_FAILURE() << "no disk replicator expected";
                                                     return std::unique_ptr<IGuestDiskReplicator>();
                                                 });
    };
    EXPECT_THROW(invalid(), RuntimeException);
    // The connector had already been made over the transport when the constructor threw; making it
    // must not have applied a configuration.
    EXPECT_TRUE(transport->applied.empty());
}

}  // namespace
}  // namespace guest_replicator_test
}  // namespace vyr::guest
