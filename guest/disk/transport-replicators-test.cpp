// The transport replicators: the socket settings taken from the service configuration, and two
// replications getting two replicators over the same roles and I/O services.
#include "guest/disk/transport-replicators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "buffers/buffer-limit.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/source-proxy-connector.h"
#include "replication/guest/guest-replicator-test-support.h"
#include "replication/replicator-io-context.h"
#include "replication/replicator.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "transport/async-socket-config.h"

namespace vyr::guest {
namespace transport_replicators_test {
namespace {

using service::config::ServiceConfig;

// Every case starts and ends with the process-wide configuration at its defaults.
class TransportReplicatorsTest : public ::testing::Test {
protected:
    TransportReplicatorsTest() { ServiceConfig::Instance()->Set(VyrGuestContracts::MakeDefaultConfig()); }
    // Restoring in the destructor also covers a case that a failed ASSERT ends early.
    ~TransportReplicatorsTest() override {
        ServiceConfig::Instance()->Set(VyrGuestContracts::MakeDefaultConfig());
    }
};

// Checks the default configuration first, then a table of changed ones. The values in the table
// differ from the defaults for the send buffer and no-delay, so a setting that is not read shows
// up.
TEST_F(TransportReplicatorsTest, SocketSettingsComeFromTheConfiguration) {
    AsioService service;
    {
        auto config = MakeReplicatorSocketConfig(*ServiceConfig::Instance(), service);
        EXPECT_EQ(config->MaxChunk(), 0u);
        EXPECT_EQ(config->SendBufferSize(), 0);
        EXPECT_EQ(config->ReceiveBufferSize(), 0);
        EXPECT_EQ(config->LogLevel(), 3);
        EXPECT_TRUE(config->NonBlocking());
        EXPECT_FALSE(config->NoDelay());
        // The cast gives access to the two times. It has to be an ASSERT below, since the pointer
        // is dereferenced right after.
        auto keepAlive = std::dynamic_pointer_cast<KeepAlive>(config->KeepAlive());
        ASSERT_NE(keepAlive, nullptr);
        EXPECT_EQ(keepAlive->IdleSeconds(), 60);
        EXPECT_EQ(keepAlive->IntervalSeconds(), 5);
    }
    struct Case {
        const char* name;
        std::uint32_t idle;
        std::uint32_t interval;
        bool keepAlive;
    };
    // Keep-alive needs both times: a zero in either one must leave the socket configuration
    // without it.
    const Case cases[] = {
        {"no idle time", 0, 5, false},
        {"no retry interval", 60, 0, false},
        {"both set", 30, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets all five values that MakeReplicatorSocketConfig reads, so no case depends on the
        // one before it.
        VyrGuestContracts::Config changes;
        changes.TcpKeepAliveTimeInSecs = c.idle;
        changes.TcpKeepAliveIntervalInSecs = c.interval;
        // The send size is non-zero and the receive size zero, so swapping the two would fail the
        // checks below.
        changes.TcpOutgoingSendBuffer = 65536;
        changes.TcpOutgoingRecvBuffer = 0;
        changes.TcpOutgoingNoDelay = true;
        ServiceConfig::Instance()->Set(changes);
        auto config = MakeReplicatorSocketConfig(*ServiceConfig::Instance(), service);
        EXPECT_EQ(config->SendBufferSize(), 65536);
        EXPECT_EQ(config->ReceiveBufferSize(), 0);
        EXPECT_TRUE(config->NoDelay());
        EXPECT_EQ(config->KeepAlive() != nullptr, c.keepAlive);
    }
}

// Lifetimes matter here: the replicators and their transport live in the inner scope and must be
// gone before the pool is taken down, because the pool's thread ends only when its service has no
// more work.
TEST_F(TransportReplicatorsTest, EachReplicationGetsItsOwnReplicatorOverSharedParts) {
    auto mainService = std::make_shared<AsioService>();
    auto secondService = std::make_shared<AsioService>();
    // Only the main service gets a thread; this test makes no pool for the second one.
    auto pool = std::make_unique<AsioThreadPool>(mainService, 1);
    auto owner = std::make_shared<::vyr::testing::RecordingOwner>();
    ::vyr::testing::ReplicatorTestLog log("transport-replicators");
    {
        // The transport gets its own references to both services, which the checks below compare
        // by pointer: index 0 is the main service and index 1 the second.
        auto transport = std::make_shared<TransportReplicators>(
            *ServiceConfig::Instance(), mainService, secondService,
            std::make_shared<::vyr::testing::CountingCoordinator>(),
            std::make_shared<BufferLimit>(0, 64ull << 20, 0, nullptr, "transport-test", true),
            std::make_shared<TlsCiphers>(TlsCiphers{kDefaultTlsCipherList, {}}));
        EXPECT_EQ(transport->IoContext()->Service(0), mainService);
        EXPECT_EQ(transport->IoContext()->Service(1), secondService);

        // Replication ids are two GUIDs joined by '_': the source disk and the target.
        const std::string idA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";
        // Differs from `idA` in the last digit of both GUIDs, so a mixed-up name is noticed
        // whichever half it comes from.
        const std::string idB = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1_11223344-5566-7788-99aa-bbccddeeff01";
        std::shared_ptr<Replicator> first = transport->CreateReplicator(idA, owner, log.Logger());
        std::shared_ptr<Replicator> second = transport->CreateReplicator(idB, owner, log.Logger());
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(first->Name(), idA);
        EXPECT_EQ(second->Name(), idB);
        // Not started: neither has a source-daemon configuration yet.
        EXPECT_EQ(first->DaemonManagement().SourceDaemonConfiguration(), nullptr);
        // Each disk side allocates its traffic buffers from its own replicator's memory.
        ASSERT_NE(first->TrafficAllocator(), nullptr);
        // Distinct allocators keep one replication's buffers apart from another's, although both
        // draw on the same BufferLimit.
        EXPECT_NE(first->TrafficAllocator(), second->TrafficAllocator());

        // What the pool gets for a new replication: the replicator and its allocator.
        TransportReplicatorParts parts = MakeTransportMaker(transport)(idA, owner);
        ASSERT_NE(parts.replicator, nullptr);
        EXPECT_EQ(parts.replicator->Name(), idA);
        EXPECT_NE(parts.trafficAllocator, nullptr);
        EXPECT_NE(parts.trafficAllocator, first->TrafficAllocator());
    }
    // Creating and destroying replicators that were never started must not ask the owner for
    // anything.
    EXPECT_TRUE(owner->Calls().empty());
    // The threads end once the replicators' implementations have let go of the service.
    auto joined = std::async(std::launch::async, [&pool] { pool.reset(); });
    if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the I/O thread still had work 30 s after the replicators went";
        // Stopping the service lets the pending reset finish. The wait after it is needed because
        // the lambda refers to the local `pool`.
        mainService->Stop();
        joined.wait();
    }
}

}  // namespace
}  // namespace transport_replicators_test
}  // namespace vyr::guest
