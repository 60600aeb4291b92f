#include "common/ioc-container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyr {
namespace {

class IThing {
public:
    virtual ~IThing() = default;
    virtual int Value() const = 0;
};

class Thing final : public IThing {
public:
    explicit Thing(int value) : mValue(value) {}
    int Value() const override { return mValue; }

private:
    int mValue;
};

struct Consumer {
    std::shared_ptr<IThing> thing;
};

TEST(IocContainerTest, InstancesAreResolvedByInterface) {
    IocContainer container;
    EXPECT_FALSE(container.IsRegistered<IThing>());
    EXPECT_EQ(container.TryResolve<IThing>(), nullptr);
    EXPECT_THROW(container.Resolve<IThing>(), RuntimeException);
    auto thing = std::make_shared<Thing>(7);
    container.RegisterInstance<IThing>(thing);
    EXPECT_EQ(container.Resolve<IThing>(), thing);
    // A later registration replaces the earlier one.
    container.RegisterInstance<IThing>(std::make_shared<Thing>(8));
    EXPECT_EQ(container.Resolve<IThing>()->Value(), 8);
}

TEST(IocContainerTest, ConcurrentFirstResolutionsBuildOnce) {
    constexpr int kThreads = 4;
    IocContainer container;
    container.RegisterInstance<IThing>(std::make_shared<Thing>(3));
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int builds = 0;
    container.RegisterFactory<Consumer>([&](IocContainer& c) {
        std::unique_lock lock(mutex);
        ++builds;
        changed.notify_all();
        // Hold the first build open until every thread has asked for the type and, when the container lets
        // them, until they have all entered the factory too. A container that builds once leaves the others
        // waiting for this build, and the wait ends by its time limit.
        changed.wait(lock, [&] { return arrived == kThreads; });
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return builds == kThreads; });
        return std::make_shared<Consumer>(Consumer{c.Resolve<IThing>()});
    });
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Consumer>> results(kThreads);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            {
                std::lock_guard lock(mutex);
                ++arrived;
                changed.notify_all();
            }
            results[i] = container.Resolve<Consumer>();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, results[0]);
    }
    EXPECT_EQ(results[0]->thing->Value(), 3);
    EXPECT_EQ(builds, 1);
    // Later resolutions keep the instance.
    EXPECT_EQ(container.Resolve<Consumer>(), results[0]);
    EXPECT_EQ(builds, 1);
}

TEST(IocContainerTest, AFailedBuildIsTriedAgainAndASelfResolvingFactoryThrows) {
    IocContainer container;
    int builds = 0;
    container.RegisterFactory<IThing>([&](IocContainer&) -> std::shared_ptr<IThing> {
        if (++builds == 1) {
            throw std::runtime_error("not yet");
        }
        return std::make_shared<Thing>(9);
    });
    EXPECT_THROW(container.Resolve<IThing>(), std::runtime_error);
    EXPECT_EQ(container.Resolve<IThing>()->Value(), 9);
    EXPECT_EQ(builds, 2);

    container.RegisterFactory<Consumer>([](IocContainer& c) {
        auto inner = c.Resolve<Consumer>();
        return std::make_shared<Consumer>(Consumer{inner->thing});
    });
    EXPECT_THROW(container.Resolve<Consumer>(), RuntimeException);
}

TEST(IocContainerTest, GlobalSlot) {
    auto saved = GetGlobalIocContainer();
    GetGlobalIocContainer().reset();
    EXPECT_EQ(IocResolve<IThing>(), nullptr);
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<IThing>(std::make_shared<Thing>(5));
    GetGlobalIocContainer() = container;
    EXPECT_EQ(IocResolve<IThing>()->Value(), 5);
    EXPECT_EQ(IocResolve<Consumer>(), nullptr);
    GetGlobalIocContainer() = saved;
}

}  // namespace
}  // namespace vyr
