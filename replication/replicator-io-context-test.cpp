/*
 * Covers lookup by key, the empty pointer for an absent key, and executors that are new on each
 * call yet share the service under key 0.
 */
#include "replication/replicator-io-context.h"

#include <gtest/gtest.h>

#include "threading/asio-service.h"
#include "threading/executor.h"

namespace vyr {
namespace {

TEST(ReplicatorIoContextTest, ServicesByKeyFirstOfADuplicateKeyKept) {
    auto a = std::make_shared<AsioService>();
    auto b = std::make_shared<AsioService>();
    auto c = std::make_shared<AsioService>();
    // Key 1 comes twice, b before c, so its lookup must give b. Key 0 stands second in the list,
    // which shows that position does not matter.
    const ReplicatorIoContext context({{1, b}, {0, a}, {1, c}});
    EXPECT_EQ(context.Service(0), a);
    EXPECT_EQ(context.Service(), a);
    EXPECT_EQ(context.Service(1), b);
    EXPECT_EQ(context.Service(2), nullptr);
}

TEST(ReplicatorIoContextTest, PairConstructorAndFreshExecutors) {
    auto a = std::make_shared<AsioService>();
    auto b = std::make_shared<AsioService>();
    // Raw pointers are taken first because the constructor moves from a and b, which leaves both
    // empty.
    const IAsioService* first = a.get();
    const IAsioService* second = b.get();
    const ReplicatorIoContext context(std::move(a), std::move(b));
    EXPECT_EQ(context.Service().get(), first);
    EXPECT_EQ(context.Service(1).get(), second);
    EXPECT_EQ(context.Service(2), nullptr);

    const auto one = context.Executor();
    const auto two = context.Executor();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);

    // Both executors post onto the default service.
    int ran = 0;
    one->Post([&] { ++ran; }, "first");
    two->Post([&] { ++ran; }, "second");
    context.Service()->RunOne();
    context.Service()->RunOne();
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace vyr
