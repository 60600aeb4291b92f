/*
 * Checks how long a socket's pair of metrics states stays published. Without a registry the
 * factory gives no pair; with one, it registers the pair on creation and unregisters it when the
 * last owner lets go. One test uses a registry that records its calls, another the real socket
 * registry, read back through a collector. The factory and the pair's deleter keep only a raw
 * pointer to the registry, so each test declares the registry before the pair and thereby destroys
 * it later.
 */
#include "transport/socket-metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/fake-timer.h"
#include "metrics/sockets.h"

namespace vyr {
namespace {

// Records every call the factory makes, with a copy of the record it was given.
class RecordingSockets final : public metrics::ISocketMetrics {
public:
    void registerSocket(const metrics::SocketInfo& info) override { added.push_back(info); }
    void unregisterSocket(const metrics::SocketInfo& info) override { removed.push_back(info); }

    std::vector<metrics::SocketInfo> added;
    std::vector<metrics::SocketInfo> removed;
};

TEST(SocketMetrics, WithoutARegistryNoStatesAreMade) {
    SocketMetrics factory(nullptr);
    EXPECT_EQ(factory.CreateState(false, "127.0.0.1:1", "127.0.0.1:2", 10, 20), nullptr);
}

TEST(SocketMetrics, ThePairIsRegisteredWhileHeldAndUnregisteredOnceWithTheSameRecord) {
    struct Case {
        const char* name;
        bool accepted;
        std::int32_t send, receive;
        std::uint8_t direction;
        std::uint32_t sendSize, receiveSize;
    };
    // In the last row both -1 and 0 come out as 0: the factory publishes a size only when it is
    // above zero, so a negative one does not wrap round to a huge unsigned number.
    const Case cases[] = {
        {"connected", false, 65536, 131072, metrics::kSocketOut, 65536, 131072},
        {"accepted", true, 4096, 8192, metrics::kSocketIn, 4096, 8192},
        {"sizes the system did not report", false, -1, 0, metrics::kSocketOut, 0, 0},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so that the counts of calls below start from zero.
        RecordingSockets registry;
        SocketMetrics factory(&registry);
        auto pair =
            factory.CreateState(c.accepted, "10.0.0.1:5000", "10.0.0.2:80", c.send, c.receive);
        ASSERT_NE(pair, nullptr) << c.name;
        ASSERT_EQ(registry.added.size(), 1u) << c.name;
        // The reference stays valid to the end of the case, because nothing is added to the vector
        // after this registration.
        const metrics::SocketInfo& added = registry.added[0];
        EXPECT_EQ(added.direction, c.direction) << c.name;
        EXPECT_EQ(added.local, "10.0.0.1:5000") << c.name;
        EXPECT_EQ(added.remote, "10.0.0.2:80") << c.name;
        EXPECT_EQ(added.sendSize, c.sendSize) << c.name;
        EXPECT_EQ(added.receiveSize, c.receiveSize) << c.name;
        ASSERT_NE((*pair)[0], nullptr) << c.name;
        ASSERT_NE((*pair)[1], (*pair)[0]) << c.name << ": reads and writes have their own state";
        EXPECT_EQ(added.read, (*pair)[0]) << c.name;
        EXPECT_EQ(added.write, (*pair)[1]) << c.name;

        // Dropping the first of two owners takes the count from 2 to 1 and must not run the
        // deleter. Dropping the second runs it before reset returns, so the removal can be checked
        // at once without waiting.
        auto copy = pair;
        pair.reset();
        EXPECT_TRUE(registry.removed.empty()) << c.name << ": another owner still holds the pair";
        copy.reset();
        ASSERT_EQ(registry.removed.size(), 1u) << c.name;
        EXPECT_EQ(registry.removed[0].direction, c.direction) << c.name;
        EXPECT_EQ(registry.removed[0].local, added.local) << c.name;
        EXPECT_EQ(registry.removed[0].remote, added.remote) << c.name;
        EXPECT_EQ(registry.removed[0].sendSize, added.sendSize) << c.name;
        EXPECT_EQ(registry.removed[0].read, added.read) << c.name;
    }
}

TEST(SocketMetrics, TheSocketRegistryPublishesTheSocketWhileItsPairLives) {
    metrics::Registry registry;
    metrics::Sockets sockets(registry);
    SocketMetrics factory(&sockets);
    const auto collect = [&] {
        return metrics::Collector::Create({"*"}, std::make_shared<metrics::testing::FakeTimer>())
            ->collect(registry, metrics::Ticks(1000));
    };
    // A missing node makes at() throw and fails the test, so "out" must still exist after the last
    // socket has gone, only with no children.
    const auto outNames = [](const metrics::Collector::Result& result) {
        std::vector<std::string> names;
        const auto& out = *result.at("sockets").children->at("out").children;
        for (const auto& [name, node] : out) {
            names.push_back(name);
        }
        return names;
    };

    auto pair = factory.CreateState(false, "127.0.0.1:5000", "127.0.0.1:80", 100, 200);
    ASSERT_NE(pair, nullptr);
    (*pair)[1]->Begin(4096);
    (*pair)[1]->End(4096);
    const auto held = collect();
    EXPECT_EQ(outNames(held), std::vector<std::string>{"127.0.0.1:5000|127.0.0.1:80"});
    const auto& buffers = *held.at("sockets").children->at("buffers").children;
    // With a single socket registered, the published figure is just its own send size, the 100
    // passed to CreateState; after the release it must fall back to 0.
    EXPECT_EQ(std::get<metrics::kUnsigned>(*buffers.at("send").value), 100u);

    pair.reset();
    const auto released = collect();
    EXPECT_EQ(outNames(released), std::vector<std::string>{});
    const auto& after = *released.at("sockets").children->at("buffers").children;
    EXPECT_EQ(std::get<metrics::kUnsigned>(*after.at("send").value), 0u);
}

}  // namespace
}  // namespace vyr
