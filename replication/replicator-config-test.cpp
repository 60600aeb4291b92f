#include "replication/replicator-config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/errc-categories.h"
#include "common/logging/logger-frontend.h"
#include "events/coordinator-client.h"
#include "replication/replicator-test-log.h"
#include "transport/message-bodies.h"
#include "transport/message-builders.h"
#include "transport/throttling.h"

namespace vyr {
namespace replicator_config_test {
namespace {

// Serves three checks at once: it is the configuration's name, the replication id reported while
// no target proxy is set, and the tag in front of each log line.
const std::string kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";

// Member order matters here. The configuration's initializer calls log.Logger(), so the log must
// be declared first; destruction then runs in reverse and the log outlives the configuration that
// writes to it.
struct ConfigFixture : ::testing::Test {
    testing::ReplicatorTestLog log{kId};
    ReplicatorConfig config{kId, log.Logger(), [] { return std::set<std::string>{"10.0.0.5"}; }};

    // Makes a new record on each call, so two configurations never share one and a pointer
    // comparison between records means something.
    static std::shared_ptr<SourceDaemonConfig> Daemon(std::vector<std::string> addresses,
                                                      bool enabled = true) {
        auto record = std::make_shared<SourceDaemonConfig>();
        record->name = "daemon";
        record->enabled = enabled;
        record->node = {"conn-1", std::move(addresses), "", 15000, 7};
        return record;
    }
};

// Pins the values a configuration reports before anything is set. Several are fallbacks rather
// than stored fields: the limits, the option and the proxy name take these values because there is
// no proxy record to read.
TEST_F(ConfigFixture, FreshConfigurationHoldsItsDefaults) {
    EXPECT_EQ(config.Name(), kId);
    EXPECT_EQ(config.Role(), 0);
    EXPECT_EQ(config.ReplicationState(), ReplicationState::ENABLED);
    // This code comes straight from the constructor and belongs to the generic category, unlike
    // the replicator codes that SetLastError stores later.
    EXPECT_EQ(config.LastError(), std::error_code(4, std::generic_category()));
    EXPECT_EQ(config.ByeWaitMs(), 5000u);
    EXPECT_EQ(config.MicrosnapshotFeatures(), 0x1);
    EXPECT_EQ(config.MetaCompression(), 0x1);
    EXPECT_EQ(config.SourceProxyLimitA(), 0xFFFFFFFFu);
    EXPECT_EQ(config.SourceProxyLimitB(), 0xFFFFFFFFu);
    EXPECT_EQ(config.SourceProxyOption(), 0u);
    EXPECT_EQ(config.ProxyName(), "");
    EXPECT_EQ(config.ReplicationId(), kId);
    EXPECT_EQ(config.ValueA(), 0u);
    EXPECT_EQ(config.ValueB(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(config.ValueC(), 1u);
    EXPECT_EQ(config.ValueD(), 5000u);
    EXPECT_EQ(config.ValueE(), 60u);
    EXPECT_EQ(config.ValueF(), 4u);
    // The bitwise OR is zero only if all three bytes are zero, so one comparison covers them.
    EXPECT_EQ(config.ByteA() | config.ByteB() | config.ByteC(), 0);
    const std::vector<std::uint32_t> settings{
        config.MicrosnapshotSetting0(), config.MicrosnapshotSetting1(),
        config.MicrosnapshotSetting2(), config.MicrosnapshotSetting3(),
        config.MicrosnapshotSetting4(), config.MicrosnapshotSetting5()};
    EXPECT_EQ(settings, (std::vector<std::uint32_t>{1, 0, 128, 50, 0, 0}));
    // This call and the next clear their flag when it is set, so they are more than reads; on a
    // new configuration both find nothing to take.
    EXPECT_FALSE(config.SwitchRequired());
    EXPECT_FALSE(config.StateChangeRequired());
    EXPECT_EQ(config.IncomingTls(), nullptr);
    EXPECT_EQ(config.OutgoingTls(), nullptr);
    EXPECT_EQ(config.SourceDaemonConfiguration(), nullptr);
    // No role: no message and no log line.
    EXPECT_TRUE(config.StartTransfer(PROTOCOL_VERSION_CURRENT).Empty());
    EXPECT_TRUE(config.StartTransfer(PROTOCOL_VERSION_V12).Empty());
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(ConfigFixture, SettersStoreWhatTheyAreGiven) {
    // Each microsnapshot field is its own slot: writing one leaves the others.
    config.SetMicrosnapshotSetting0(10);
    // The six values differ from each other and from the defaults, so a setter that wrote to a
    // neighbour's slot, or did nothing, would show up in the comparison below.
    config.SetMicrosnapshotSetting1(11);
    config.SetMicrosnapshotSetting2(12);
    config.SetMicrosnapshotSetting3(13);
    config.SetMicrosnapshotSetting4(14);
    config.SetMicrosnapshotSetting5(15);
    EXPECT_EQ(std::vector<std::uint32_t>(
                  {config.MicrosnapshotSetting0(), config.MicrosnapshotSetting1(),
                   config.MicrosnapshotSetting2(), config.MicrosnapshotSetting3(),
                   config.MicrosnapshotSetting4(), config.MicrosnapshotSetting5()}),
              (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15}));
    // Again each value differs from its default (250 against 5000, 0x7 against 0x1, 0 against 1),
    // so a setter without effect cannot pass.
    config.SetByeWaitMs(250);
    config.SetMicrosnapshotFeatures(0x7);
    config.SetMetaCompression(0);
    config.SetValueB(3);
    config.SetByteB(9);
    EXPECT_EQ(config.ByeWaitMs(), 250u);
    EXPECT_EQ(config.MicrosnapshotFeatures(), 0x7);
    EXPECT_EQ(config.MetaCompression(), 0);
    EXPECT_EQ(config.ValueB(), 3u);
    EXPECT_EQ(config.ByteB(), 9);
}

// The key of a predefined message is also the value of its error code, while the text array counts
// from zero: key 7 must carry code 7 and texts[6], "Connection id changed".
TEST_F(ConfigFixture, PredefinedMessagesCarryReplicatorCodesOneToEleven) {
    const char* texts[] = {
        "Session is completed",           "Replication stopped",      "Reconnect is in progress",
        "Replication is disabled",        "Replication is enabled",   "Client unauthorized",
        "Connection id changed",          "Another client connected", "DIE response dropped",
        "Another node is not configured", "Replication is reset"};
    for (int k = 1; k <= 11; ++k) {
        const Message message = config.PredefinedMessage(k);
        const auto code = static_cast<std::error_code>(message);
        // Error categories are compared by address, as the standard library does for its own
        // equality; a second category object with the same name would not count as the
        // replicator's.
        EXPECT_EQ(&code.category(), &errc::GetReplicatorCategory()) << k;
        EXPECT_EQ(code.value(), k);
        const auto body = ReadBody<ProtocolErrorCode>(message);
        // The flags value is the one given when the predefined messages are built. The success
        // message among the node messages has 0 here instead.
        EXPECT_EQ(body.flags, 2) << k;
        EXPECT_EQ(body.message.Text(), texts[k - 1]);
        EXPECT_EQ(body.category.Text(), "replicator");
        EXPECT_TRUE(config.IsReplicatorError(message));
    }
    // 0 and 12 are the nearest keys outside the range 1 to 11, and -1 covers a negative key.
    for (int key : {0, 12, -1}) {
        // Written as try and catch instead of EXPECT_THROW because the text of the exception is
        // checked as well as its type.
        try {
            config.PredefinedMessage(key);
            ADD_FAILURE() << "key " << key << " should throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// Key 0 starts as a copy of predefined message 2 and key 1 as a success code. Key 2 has no entry
// until someone sets it, so reading it earlier throws.
TEST_F(ConfigFixture, NodeMessagesStartWithStoppedAndSuccess) {
    EXPECT_EQ(static_cast<std::error_code>(config.NodeMessage(0)),
              errc::ReplicatorErrc::ReplicationStopped);
    const auto success = static_cast<std::error_code>(config.NodeMessage(1));
    EXPECT_EQ(success.value(), 0);
    EXPECT_EQ(ReadBody<ProtocolErrorCode>(config.NodeMessage(1)).flags, 0);
    EXPECT_THROW(config.NodeMessage(2), std::out_of_range);
    // Without a cached node a code 7 is only stored.
    config.SetNodeMessage(2, Message::FromErrorCode(errc::ReplicatorErrc::ConnectionIdChanged, 0));
    EXPECT_EQ(static_cast<std::error_code>(config.NodeMessage(2)),
              errc::ReplicatorErrc::ConnectionIdChanged);
    EXPECT_TRUE(log.Texts().empty());
}

// The answer depends on the message type and the category, not on the value of the code. Code 13
// counts although no predefined message exists for it.
TEST_F(ConfigFixture, IsReplicatorErrorOnlyForReplicatorCodes) {
    struct Case {
        const char* name;
        Message message;
        bool expected;
    };
    // The last two cases never reach the category test: TARGET_BYE has another message type, and
    // the empty message must be refused before its header is read.
    const Case cases[] = {
        {"replicator 13", Message::FromErrorCode(errc::ReplicatorErrc::DataLossDetected, 0), true},
        {"gate 1", Message::FromErrorCode(errc::GateErrc::TargetNotRecognized, 0), false},
        {"generic 22", Message::FromErrorCode(std::make_error_code(std::errc::invalid_argument), 0),
         false},
        {"success", Message::FromErrorCode({}, 0), false},
        {"TARGET_BYE", BuildTargetByePadded(1, 0, 0), false},
        {"no views", Message(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config.IsReplicatorError(c.message), c.expected) << c.name;
    }
}

// The steps run on one configuration, so each starts from the state the previous one left.
// Reordering or removing a step changes what the later ones should give.
TEST_F(ConfigFixture, ReplicationStateMovesOnlyAroundItsCycle) {
    using S = ReplicationState;
    // For an accepted step the state afterwards equals the one asked for; for a refused step it is
    // the state from before, and the line still names the one asked for.
    struct Step {
        S next;
        S after;
        const char* line;
    };
    // Starting at ENABLED, the table goes once round through DISABLING, DISABLED and ENABLING and
    // back to ENABLED, with refused jumps tried on the way. Going straight from ENABLED to
    // DISABLED is refused because the intermediate state may not be skipped.
    const Step steps[] = {
        {S::ENABLED, S::ENABLED,
         "[ReplicatorConfig::ReplicationState] Disallowed state change, ignoring it: ENABLED -> "
         "ENABLED"},
        {S::DISABLED, S::ENABLED,
         "[ReplicatorConfig::ReplicationState] Disallowed state change, ignoring it: ENABLED -> "
         "DISABLED"},
        {S::DISABLING, S::DISABLING, "[ReplicatorConfig::ReplicationState] ENABLED -> DISABLING"},
        {S::ENABLING, S::DISABLING,
         "[ReplicatorConfig::ReplicationState] Disallowed state change, ignoring it: DISABLING -> "
         "ENABLING"},
        {S::DISABLED, S::DISABLED, "[ReplicatorConfig::ReplicationState] DISABLING -> DISABLED"},
        {S::ENABLED, S::DISABLED,
         "[ReplicatorConfig::ReplicationState] Disallowed state change, ignoring it: DISABLED -> "
         "ENABLED"},
        {S::ENABLING, S::ENABLING, "[ReplicatorConfig::ReplicationState] DISABLED -> ENABLING"},
        {S::ENABLED, S::ENABLED, "[ReplicatorConfig::ReplicationState] ENABLING -> ENABLED"},
    };
    for (const Step& step : steps) {
        // Cleared before each step so that the comparison below proves exactly one line per
        // request, whether it was accepted or refused.
        log.Clear();
        config.SetReplicationState(step.next);
        EXPECT_EQ(config.ReplicationState(), step.after) << step.line;
        EXPECT_EQ(log.Texts(kLogInfo), std::vector<std::string>{step.line});
    }
    // Setting the state never asks the replicator for a state change.
    EXPECT_FALSE(config.StateChangeRequired());
}

// The selector k picks predefined message 2 * k + 2: 1 gives code 4, disabled, and 0 gives code 2,
// stopped. With 5 the key is 12, one past the last message, which throws.
TEST_F(ConfigFixture, LastErrorTakesStoppedOrDisabled) {
    config.SetLastError(1);
    EXPECT_EQ(config.LastError(), errc::ReplicatorErrc::ReplicationDisabled);
    config.SetLastError(0);
    EXPECT_EQ(config.LastError(), errc::ReplicatorErrc::ReplicationStopped);
    // A selector beyond the predefined messages changes nothing.
    EXPECT_THROW(config.SetLastError(5), std::out_of_range);
    // The lookup throws before the assignment, so the error stored by the previous call survives.
    EXPECT_EQ(config.LastError(), errc::ReplicatorErrc::ReplicationStopped);
}

// Looks at the raw lines, because Texts() gives them without the id in front and a missing tag
// would go unnoticed in the other tests.
TEST_F(ConfigFixture, EveryLineCarriesTheReplicationId) {
    config.SetReplicationState(ReplicationState::DISABLING);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              "[" + kId + "] [ReplicatorConfig::ReplicationState] ENABLED -> DISABLING");
    EXPECT_EQ(lines[0].level, kLogInfo);
}

// Shows that the pacing limit and the state's stored value move together, and that only a real
// change is logged.
TEST_F(ConfigFixture, ThrottlingFollowsTheStateValue) {
    // Taken once, before the change. The same object must show the new limit later, since whoever
    // already holds it does not ask the configuration again.
    const auto throttling = config.Throttling();
    ASSERT_NE(throttling, nullptr);
    EXPECT_EQ(throttling->Limit(), 0);
    config.ReplicatorState()->Throttling(4096);
    EXPECT_EQ(throttling->Limit(), 4096);
    EXPECT_EQ(config.ReplicatorState()->ThrottlingValue()->Load().value, 4096u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"[ReplicatorConfig::Throttling] 0 -> 4096"});
    log.Clear();
    // Repeating a value must stay silent; the stress test below relies on this when it demands
    // that both ends of each logged change differ.
    config.ReplicatorState()->Throttling(4096);
    EXPECT_TRUE(log.Texts().empty()) << "the same value logs nothing";
}

// A coordinator that records what reaches it.
class RecordingCoordinator final : public events::ICoordinator {
public:
    // One list for several methods, so the order of calls across them can be compared, not just
    // their number.
    std::vector<std::string> calls;
    // Filled by onErrorOccurred alone. It keeps where an error came from; the exception details
    // and the time are dropped.
    std::vector<events::ErrorOrigin> errors;

    void requireDiskTargetConfig(const std::string& path, RequireConfigReason) override {
        calls.push_back("requireDiskTargetConfig " + path);
    }
    // Hands back an empty owner, so the recorder holds nothing for the caller to release.
    events::EventOwner requireDiskSourceConfig(const std::string& id,
                                               RequireConfigReason) override {
        calls.push_back("requireDiskSourceConfig " + id);
        return {};
    }
    events::EventOwner requireDiskSourceProxyConfig(const std::string& id,
                                                    RequireConfigReason) override {
        calls.push_back("requireDiskSourceProxyConfig " + id);
        return {};
    }
    events::EventOwner requireDiskTargetProxyConfig(const std::string& id,
                                                    RequireConfigReason) override {
        calls.push_back("requireDiskTargetProxyConfig " + id);
        return {};
    }
    // The overrides with empty bodies leave no trace in the call list, so a test that expected one
    // of them would have to record it first.
    void requireTargetQuota(const std::string&, std::uint64_t) override {}
    void onRestorePointCreated(const Uuid&, const std::string&, Datetime) override {}
    void onVmConfigSaveComplete(const std::string&, const Uuid&) override {}
    void onSwitchSourceProxyComplete(const std::string&, const std::string&) override {}
    void sourceHostConfigure(const std::string&, const std::string&) override {}
    void onFirstSyncCompleted(const std::string&, FirstSyncState) override {}
    void onErrorOccurred(const ExceptionInfo&, Datetime,
                         const events::ErrorOrigin& where) override {
        calls.push_back("onErrorOccurred");
        errors.push_back(where);
    }
    void onBlockDeviceNotification(const std::string&) override {}
    void onNetworkDeviceNotification(const std::string&) override {}
};

// The guest role's coordinator client reports to the coordinator it was made over, as the daemon's
// source replicator; each call makes a client of its own.
TEST_F(ConfigFixture, CoordinatorClientReportsAsTheDaemonSourceReplicator) {
    // Held as a shared pointer because the client's settings take shared ownership of the
    // coordinator, while the test still needs it to read the recorded calls.
    const auto coordinator = std::make_shared<RecordingCoordinator>();
    const auto client = config.CreateCoordinatorClient(coordinator);
    ASSERT_NE(client, nullptr);
    EXPECT_NE(config.CreateCoordinatorClient(coordinator), client);
    client->requireDiskSourceProxyConfig(kId, RequireConfigReason::CONNECTION_ESTABLISHED);
    client->requireDiskSourceConfig(kId, RequireConfigReason::CONNECTION_ESTABLISHED);
    // The client is given only a code, a context and an id. The node and component that arrive in
    // the coordinator's error origin are added on the way, from the settings the configuration
    // made the client with.
    client->onErrorOccurred(make_error_code(errc::ReplicatorErrc::ReplicationReset), "context",
                            kId);
    // Comparing the whole list shows that each call was passed on once and in order, and that
    // creating the two clients called nothing.
    EXPECT_EQ(coordinator->calls,
              (std::vector<std::string>{"requireDiskSourceProxyConfig " + kId,
                                        "requireDiskSourceConfig " + kId, "onErrorOccurred"}));
    ASSERT_EQ(coordinator->errors.size(), 1u);
    EXPECT_EQ(coordinator->errors[0].node, VyrNode::DAEMON);
    EXPECT_EQ(coordinator->errors[0].component, VyrComponent::SOURCE_REPLICATOR);
    EXPECT_EQ(std::get<std::string>(coordinator->errors[0].subject), kId);
}

// Concurrent throttling changes: each is whole (comparison, log line, cell, pacing limit), so the
// log lines chain (each change starts where the one before ended) and the cell and the limit that
// sockets obey both end at the value of the last line.
TEST(ReplicatorThrottlingStressTest, ConcurrentChangesKeepCellLimitAndLogTogether) {
    // The log and the configuration are locals declared before the threads, which use them by
    // reference; joining the threads below ends that use before either goes away.
    testing::ReplicatorTestLog log(kId);
    ReplicatorConfig config(kId, log.Logger(), [] { return std::set<std::string>(); });
    const auto state = config.ReplicatorState();
    constexpr int kThreads = 4;
    constexpr std::uint64_t kRounds = 3000;
    // Counts the threads that have arrived. None begins its changes until the count reaches
    // kThreads; otherwise the first could finish before the last is created and nothing would
    // overlap.
    std::atomic<int> ready{0};
    // Set by a thread that gives up waiting. The result is only recorded here and asserted after
    // the join, because leaving the test while a thread is joinable would end the process.
    std::atomic<bool> late{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run; the other locals are shared by reference.
        threads.emplace_back([&, t] {
            // Start together, so that the changes overlap.
            ready.fetch_add(1);
            // Bounds the wait, so that a thread that never starts makes the test fail instead of
            // hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (ready.load() < kThreads) {
                if (std::chrono::steady_clock::now() > deadline) {
                    late.store(true);
                    return;
                }
                std::this_thread::yield();
            }
            for (std::uint64_t i = 0; i < kRounds; ++i) {
                // Values run from 1 to 5. Thread 0 asks for 1, 4, 2, 5, 3 and then repeats, so its
                // neighbouring requests differ. Zero never occurs, so the starting value does not
                // come back.
                state->Throttling(1 + (i * 3 + static_cast<std::uint64_t>(t)) % 5);
            }
        });
    }
    // All log lines, the cell and the limit are read only after this join, when no change can
    // still be under way.
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_FALSE(late.load()) << "the threads did not all start within 20 s";
    const std::string prefix = "[ReplicatorConfig::Throttling] ";
    // A new configuration starts with throttling 0, so the first logged change must begin there.
    std::uint64_t current = 0;
    std::size_t changes = 0;
    for (const std::string& text : log.Texts(kLogInfo)) {
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        // Requires both numbers to be read; a line mixed from two threads would normally fail here
        // or at the prefix test above.
        ASSERT_EQ(std::sscanf(text.c_str() + prefix.size(), "%" SCNu64 " -> %" SCNu64, &from, &to),
                  2)
            << text;
        // After "0 -> 4" the next line must start with 4. A line starting with anything else means
        // two threads compared against the same old value, or logged in another order than they
        // stored.
        ASSERT_EQ(from, current) << "change " << changes << " does not start where the last ended";
        ASSERT_NE(from, to) << text;
        current = to;
        ++changes;
    }
    // The loop above checks nothing when the log is empty, so the presence of changes is asserted
    // separately.
    EXPECT_GT(changes, 0u);
    // The value of the last line must be in both places. If the cell and the limit were written
    // outside one common step, one thread's value could end in the cell and another's in the
    // limit.
    EXPECT_EQ(state->ThrottlingValue()->Load().value, current);
    EXPECT_EQ(config.Throttling()->Limit(), static_cast<std::int64_t>(current));
}

// The next node's request to wipe the address list: which record, which codes, and that a record
// handed out before is never changed.
TEST_F(ConfigFixture, NodeMessageWipesTheAddressesOfTheDialledNode) {
    // One row of the table: how to prepare the configuration, which key and code arrive, and what
    // should follow. The last field names the record expected to lose its addresses and is null
    // when nothing should be wiped.
    struct Case {
        const char* name;
        std::function<void(ReplicatorConfig&)> setup;
        int key;
        std::error_code code;
        bool wiped;
        const char* which;
    };
    const auto daemon = [](ReplicatorConfig& c) {
        c.SourceDaemon(Daemon({"10.1.1.1:3260", "10.1.1.2:3260"}));
    };
    // Serves both proxy roles, as the configuration accepts this record type for either; the role
    // comes from the method it is passed to.
    const auto proxyRecord = [](std::vector<std::string> addresses) {
        auto record = std::make_shared<SourceProxyConfig>();
        record->enabled = true;
        record->node = {"conn-p", std::move(addresses), "", 15000, 0};
        return record;
    };
    const auto proxy = [&](ReplicatorConfig& c) {
        c.SourceProxy(proxyRecord({"10.1.1.1:3260", "10.1.1.2:3260"}));
    };
    const auto target = [&](ReplicatorConfig& c) {
        c.TargetProxy(proxyRecord({"10.1.1.1:3260", "10.1.1.2:3260"}));
    };
    // A daemon record left from an earlier role, then local mode (this host's address): the node
    // dialled is the target proxy's.
    const auto localAfterDaemon = [&](ReplicatorConfig& c) {
        c.SourceDaemon(Daemon({"10.9.9.9:3260"}));
        c.SourceProxy(proxyRecord({"10.0.0.5:3260"}));
        target(c);
    };
    // Both roles are present here, and the daemon record wins. The target proxy has a different
    // address, so dialling or wiping the wrong record would show in the warning text.
    const auto targetAfterDaemon = [&](ReplicatorConfig& c) {
        c.SourceDaemon(Daemon({"10.1.1.1:3260", "10.1.1.2:3260"}));
        c.TargetProxy(proxyRecord({"10.9.9.9:3260"}));
    };
    // A wipe needs key 2 together with the replicator code for reset or for a changed connection
    // id. The last rows each break one condition; generic 11 has the same number as the
    // replicator's reset code, which proves that the category counts too.
    const Case cases[] = {
        {"daemon, reset", daemon, 2, errc::ReplicatorErrc::ReplicationReset, true, "SOURCE daemon"},
        {"daemon, connection id", daemon, 2, errc::ReplicatorErrc::ConnectionIdChanged, true,
         "SOURCE daemon"},
        {"source proxy, reset", proxy, 2, errc::ReplicatorErrc::ReplicationReset, true,
         "SOURCE proxy"},
        {"target proxy alone", target, 2, errc::ReplicatorErrc::ReplicationReset, true,
         "TARGET proxy"},
        {"local mode with an earlier daemon record", localAfterDaemon, 2,
         errc::ReplicatorErrc::ConnectionIdChanged, true, "TARGET proxy"},
        {"daemon with the target role added", targetAfterDaemon, 2,
         errc::ReplicatorErrc::ReplicationReset, true, "SOURCE daemon"},
        {"daemon, enabled", daemon, 2, errc::ReplicatorErrc::ReplicationEnabled, false, nullptr},
        {"daemon, key 1", daemon, 1, errc::ReplicatorErrc::ReplicationReset, false, nullptr},
        {"daemon, generic 11", daemon, 2, std::error_code(11, std::generic_category()), false,
         nullptr},
    };
    for (const Case& c : cases) {
        // A new log and configuration for each row keep roles, records and the cached node of one
        // case out of the next.
        testing::ReplicatorTestLog caseLog(kId);
        ReplicatorConfig subject(kId, caseLog.Logger(),
                                 [] { return std::set<std::string>{"10.0.0.5"}; });
        c.setup(subject);
        // Needed for more than the comparison: this call makes the configuration cache its next
        // node. Without a cached node the message below would only be stored and no address would
        // be wiped.
        const auto before = subject.NextNode();
        ASSERT_NE(before, nullptr) << c.name;
        // The three records before, by the name the warning gives them.
        const auto records = [&] {
            return std::map<std::string, const NodeAddress*>{
                {"SOURCE daemon", subject.SourceDaemonConfiguration()
                                      ? &subject.SourceDaemonConfiguration()->node
                                      : nullptr},
                {"SOURCE proxy", subject.SourceProxyConfiguration()
                                     ? &subject.SourceProxyConfiguration()->node
                                     : nullptr},
                {"TARGET proxy", subject.TargetProxyConfiguration()
                                     ? &subject.TargetProxyConfiguration()->node
                                     : nullptr}};
        };
        // Keep the records alive, so that their addresses can be compared after the reset.
        const auto keep =
            std::make_tuple(subject.SourceDaemonConfiguration(), subject.SourceProxyConfiguration(),
                            subject.TargetProxyConfiguration());
        // Holds raw pointers into the records. They stay usable after the wipe only because of the
        // shared pointers kept above, which also stop a new record from being placed at an old
        // one's address.
        const auto recordsBefore = records();
        // The addresses are copied, not pointed to, so clearing a list in place would be noticed.
        std::map<std::string, std::vector<std::string>> addressesBefore;
        for (const auto& [name, node] : recordsBefore) {
            if (node != nullptr) {
                addressesBefore[name] = node->addresses;
            }
        }
        // Drops what the setup logged, so that the warnings counted further down come from the
        // node message alone.
        caseLog.Clear();

        subject.SetNodeMessage(c.key, Message::FromErrorCode(c.code, 0));

        // The message is stored in each case, whether or not it also causes a wipe.
        const auto stored = static_cast<std::error_code>(subject.NodeMessage(c.key));
        EXPECT_EQ(stored.value(), c.code.value()) << c.name;
        EXPECT_STREQ(stored.category().name(), c.code.category().name()) << c.name;
        const auto after = subject.NextNode();
        ASSERT_NE(after, nullptr) << c.name;
        if (!c.wiped) {
            // Pointer equality: the cached node is handed out again and not rebuilt with the same
            // content.
            EXPECT_EQ(after, before) << c.name << ": the cache stays";
            EXPECT_TRUE(caseLog.Texts(kLogWarning).empty()) << c.name;
            continue;
        }
        // The cached node was dropped, so this one was built afterwards from the emptied record
        // and has no addresses to dial.
        EXPECT_NE(after, before) << c.name;
        EXPECT_TRUE(after->addresses.empty()) << c.name;
        EXPECT_EQ(before->addresses.size(), 2u)
            << c.name << ": a node handed out keeps its addresses";
        // Only the record of the node dialled is replaced, by one without addresses; the records
        // handed out before keep theirs.
        const auto recordsAfter = records();
        // Goes through all three records, not just the wiped one, so that a change to a record of
        // another role is caught.
        for (const auto& [name, node] : recordsBefore) {
            if (node == nullptr) {
                EXPECT_EQ(recordsAfter.at(name), nullptr) << c.name << ": " << name;
                continue;
            }
            // Holds for the wiped record too: the old object keeps its list because the wipe works
            // on a copy.
            EXPECT_EQ(node->addresses, addressesBefore[name]) << c.name << ": " << name;
            const NodeAddress* now = recordsAfter.at(name);
            if (name == c.which) {
                // A different pointer proves that the record was replaced, and the connection id
                // below that the rest was copied along.
                EXPECT_NE(now, node) << c.name << ": " << name;
                EXPECT_TRUE(now->addresses.empty()) << c.name << ": " << name;
                EXPECT_EQ(now->connectionId, node->connectionId) << "only the list goes";
            } else {
                EXPECT_EQ(now, node) << c.name << ": " << name << " is not the dialled node";
            }
        }
        const auto warnings = caseLog.Texts(kLogWarning);
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        // The addresses in the warning are the ones from before the wipe, so the line must be
        // written while the old node is still cached. A reset code ends it with "(replicator 11)".
        EXPECT_EQ(warnings[0], std::string("[ReplicatorConfig::Node] IP list has been reset for ") +
                                   c.which + ": next node { 10.1.1.1:3260,10.1.1.2:3260 } sent \"" +
                                   c.code.message() + "\" (replicator " +
                                   std::to_string(c.code.value()) + ")");
    }
}

}  // namespace
}  // namespace replicator_config_test
}  // namespace vyr
