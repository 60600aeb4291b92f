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

constexpr int kResolvers = 4;

// Resolves Consumer from kResolvers threads at once, through a factory that makes a Consumer of the
// registered IThing, or nothing when `empty`. Returns the number of builds; `results` gets each
// thread's resolution.
int ResolveConcurrently(IocContainer& container, bool empty,
                        std::vector<std::shared_ptr<Consumer>>& results) {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int builds = 0;
    container.RegisterFactory<Consumer>([&](IocContainer& c) -> std::shared_ptr<Consumer> {
        std::unique_lock lock(mutex);
        ++builds;
        changed.notify_all();
        // Hold the first build open until every thread has asked for the type and, when the container lets
        // them, until they have all entered the factory too. A container that builds once leaves the others
        // waiting for this build, and the wait ends by its time limit.
        changed.wait(lock, [&] { return arrived == kResolvers; });
        changed.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return builds == kResolvers; });
        if (empty) {
            return nullptr;
        }
        return std::make_shared<Consumer>(Consumer{c.Resolve<IThing>()});
    });
    std::vector<std::thread> threads;
    results.assign(kResolvers, nullptr);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            {
                std::lock_guard lock(mutex);
                ++arrived;
                changed.notify_all();
            }
            results[i] = container.TryResolve<Consumer>();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::lock_guard lock(mutex);
    return builds;
}

TEST(IocContainerTest, ConcurrentFirstResolutionsBuildOnce) {
    IocContainer container;
    container.RegisterInstance<IThing>(std::make_shared<Thing>(3));
    std::vector<std::shared_ptr<Consumer>> results;
    EXPECT_EQ(ResolveConcurrently(container, false, results), 1);
    for (const auto& result : results) {
        EXPECT_EQ(result, results[0]);
    }
    ASSERT_NE(results[0], nullptr);
    EXPECT_EQ(results[0]->thing->Value(), 3);
    // Later resolutions keep the instance.
    EXPECT_EQ(container.Resolve<Consumer>(), results[0]);
}

// A factory that builds nothing has still built: the threads that waited for it get nothing too,
// instead of running it again.
TEST(IocContainerTest, AFactoryThatBuildsNothingRunsOnce) {
    IocContainer container;
    std::vector<std::shared_ptr<Consumer>> results;
    EXPECT_EQ(ResolveConcurrently(container, true, results), 1);
    for (const auto& result : results) {
        EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(container.TryResolve<Consumer>(), nullptr);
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
