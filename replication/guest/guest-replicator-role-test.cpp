/*
 * Checks the microsnapshot defaults by role number, then a complete guest role built by the
 * harness. The role tests look at which components are present or null, at the defaults the
 * constructor left in the configuration, and at two links between components: memory to metrics,
 * and memory limit to forward stream. The last one drives real traffic through the receiver
 * stream, so it covers the builder and the queue as well.
 */
#include "replication/guest/guest-replicator-role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/exception.h"
#include "replication/forward-stream-test-support.h"
#include "replication/forward-stream.h"
#include "replication/guest/guest-replicator-test-support.h"
#include "replication/metrics-test-recorder.h"
#include "replication/microsnapshot-settings.h"
#include "replication/replicator-metrics.h"
#include "replication/traffic-allocator.h"

namespace vyr {
namespace {

TEST(MicrosnapshotSettingsTest, DefaultsByRole) {
    struct Case {
        std::uint32_t role;
        std::uint32_t newDataPercent;
        std::uint32_t newDataMiB;
    };
    // Roles 1 and 2 differ from 0 and 3 in the new-data values alone: 90 percent and 256 MiB
    // against zeros.
    for (const Case& c : {Case{0, 0, 0}, Case{1, 90, 256}, Case{2, 90, 256}, Case{3, 0, 0}}) {
        const MicrosnapshotSettings s = MicrosnapshotSettings::GetDefault(c.role);
        EXPECT_EQ(s.messageDataMiB, 1u) << c.role;
        EXPECT_EQ(s.metaEntryMiB, 0u) << c.role;
        EXPECT_EQ(s.maxPackets, 128u) << c.role;
        EXPECT_EQ(s.spareLimit, 50u) << c.role;
        EXPECT_EQ(s.newDataPercent, c.newDataPercent) << c.role;
        EXPECT_EQ(s.newDataMiB, c.newDataMiB) << c.role;
    }
    for (const std::uint32_t role : {4u, 100u, 0xFFFFFFFFu}) {
        try {
            MicrosnapshotSettings::GetDefault(role);
            ADD_FAILURE() << "role " << role << " has no defaults";
        } catch (const RuntimeException& error) {
            EXPECT_NE(std::string(error.what()).find("Role not found"), std::string::npos);
        }
    }
}

class GuestReplicatorRoleTest : public ::testing::Test {
protected:
    // The harness must stay declared before the role: the role's initialiser uses it, and reverse
    // destruction then releases the role first.
    testing::GuestReplicatorHarness h;
    std::shared_ptr<IReplicatorRole> role = h.roles->CreateRole(h.config);
};

TEST_F(GuestReplicatorRoleTest, HandsOutTheComponentsOfADaemonRole) {
    EXPECT_EQ(h.roles->RoleId(), IReplicatorRoles::Id::Guest);
    // The number matters as well as the name, because the role's constructor casts this id to
    // choose its microsnapshot defaults.
    EXPECT_EQ(static_cast<std::uint32_t>(h.roles->RoleId()), 2u);
    EXPECT_TRUE(role->IsDaemon());
    EXPECT_EQ(role->Config(), h.config);
    EXPECT_FALSE(role->SourceFilter());
    EXPECT_FALSE(role->TransmitterComponent());
    EXPECT_FALSE(role->DisableComponent());
    EXPECT_TRUE(role->GetCoordinatorClient());
    EXPECT_TRUE(role->Connectors());
    EXPECT_TRUE(role->Streams());
    EXPECT_TRUE(role->Metrics());
    EXPECT_FALSE(role->Authenticator()->Authenticate(Message()));

    // The forward stream is the confirmations; the backward stream and the receiver stream are
    // distinct streams; index 1 holds nothing.
    EXPECT_TRUE(std::dynamic_pointer_cast<ForwardStream>(role->Confirmations()));
    const auto receivers = role->ReceiverStreams();
    ASSERT_TRUE(receivers[0]);
    EXPECT_FALSE(receivers[1]);
    EXPECT_NE(receivers[0], role->Backward());
    const auto clients = role->Clients();
    EXPECT_TRUE(clients[0]);
    EXPECT_FALSE(clients[1]);
    const auto first = role->MicrosnapshotAllocators();
    const auto second = role->MicrosnapshotAllocators();
    // Both pairs are alive at once, so different addresses prove two objects and not one address
    // used again.
    ASSERT_TRUE(first[0] && second[0]);
    EXPECT_NE(first[0], second[0]);
    EXPECT_FALSE(first[1]);
}

TEST_F(GuestReplicatorRoleTest, WritesTheGuestMicrosnapshotDefaultsIntoTheConfiguration) {
    const MicrosnapshotSettings s = ReadMicrosnapshotSettings(*h.config);
    EXPECT_EQ((std::vector<std::uint32_t>{s.messageDataMiB, s.metaEntryMiB, s.maxPackets,
                                          s.spareLimit, s.newDataPercent, s.newDataMiB}),
              (std::vector<std::uint32_t>{1, 0, 128, 50, 90, 256}));
}

// The replicator's memory counts its bytes in the metrics' counter (its reserve buffer from the
// start), and the tree shows that counter.
TEST_F(GuestReplicatorRoleTest, MemoryIsCountedInTheReplicatorMetrics) {
    auto metrics = std::dynamic_pointer_cast<ReplicatorMetrics>(role->Metrics());
    ASSERT_TRUE(metrics);
    // The expected line below contains this exact number, so nothing may allocate or free counted
    // memory before the tree is walked.
    const std::uint64_t used = metrics->GetAllocatedMemory()->load();
    EXPECT_GT(used, 0u) << "the reserve buffer is counted";
    testing::MetricsRecorder recorder;
    // The registry is reached through a shared instance and may list more than this replicator,
    // hence the search for one full line with the replicator's name.
    metrics::Registry::Instance().forEachChild(recorder);
    const std::string line = std::string("replicators/") + h.config->Name() +
                             "/buffer_alloc/memory/used=" + std::to_string(used);
    EXPECT_NE(std::find(recorder.lines.begin(), recorder.lines.end(), line), recorder.lines.end())
        << line;
}

// The forward stream hears the memory limit: when the limit is exceeded the microsnapshot being
// built is ended and queued, so a reader of the receiver stream gets it without an explicit end.
TEST_F(GuestReplicatorRoleTest, TheForwardStreamHearsTheMemoryLimit) {
    const auto stream = role->ReceiverStreams()[0];
    // Two packets are far below the default of 128 per microsnapshot, so it stays open. The
    // builder absorbs the writes and they succeed although nothing can be read yet.
    for (std::uint64_t packet = 1; packet <= 2; ++packet) {
        EXPECT_FALSE(testing::WriteAsync(*stream, testing::TransactionOf({packet}))->Get("write"));
    }
    auto read = testing::ReadAsync(*stream);
    // The read is still waiting here, which shows that the later message comes from the limit
    // change and not from the writes.
    EXPECT_FALSE(read->Ready());
    // The reserve buffer has counted against the limit since construction, so tiny limits are
    // exceeded at once, without a new allocation.
    h.limit->SetLimits(0, 1, 1);
    const Message message = read->Get("microsnapshot cut by the memory limit");
    EXPECT_EQ(MessageHeader::Type(message), protocol::TARGET_TAKE_MICROSNAPSHOT);
    h.limit->SetLimits(192ull << 20, 256ull << 20, 256ull << 20);
}

}  // namespace
}  // namespace vyr
