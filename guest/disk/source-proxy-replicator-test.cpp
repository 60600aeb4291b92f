// The source proxy connector against the replicator core's own transport replicator (the guest
// role over loopback sockets, no next node listening): the configuration it applies and the streams
// it opens.
#include <gtest/gtest.h>

#include <memory>

#include "guest/disk/source-proxy-connector.h"
#include "replication/guest/guest-replicator-test-support.h"
#include "threading/inline-executor.h"

namespace vyr::guest {
namespace source_proxy_replicator_test {
namespace {

TEST(SourceProxyWithTheReplicator, TwoConnectsInARowConfigureTheReplicatorOnceAndOpenTwoStreams) {
    ::vyr::testing::GuestReplicatorHarness harness;
    auto replicator =
        std::make_shared<Replicator>(harness.config, harness.service, harness.roles, harness.owner);
    {
        // Nothing listens on the discard port: the replicator keeps trying in the background.
        SourceProxyConnector connector(MakeGuestReplicatorConnection("conn-9", {"127.0.0.1:9"}),
                                       nullptr, AsSourceDaemonReplicator(replicator));
        std::unique_ptr<ITargetConnection> first;
        std::unique_ptr<ITargetConnection> second;
        RunTaskAndWait(MakeTaskContext(InlineExecutor::Instance(), "connect"),
                       [&]() -> AsyncTask<Unit> {
                           first = co_await connector.Connect();
                           // The replicator serves one client at a time: the first says goodbye.
                           first.reset();
                           second = co_await connector.Connect();
                       });
        EXPECT_NE(second, nullptr);
        EXPECT_EQ(harness.Count("[Replicator::SourceDaemon] Setting source daemon config"), 1u);
        const auto current = replicator->DaemonManagement().SourceDaemonConfiguration();
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->name, replicator->Name());
        EXPECT_TRUE(current->enabled);
        EXPECT_EQ(current->node, MakeGuestReplicatorConnection("conn-9", {"127.0.0.1:9"}));
    }
    replicator.reset();
    EXPECT_TRUE(harness.WaitForLine("[Replicator::~Replicator]")) << "the replicator never ended";
}

}  // namespace
}  // namespace source_proxy_replicator_test
}  // namespace vyr::guest
