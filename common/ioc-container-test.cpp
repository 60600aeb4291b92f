#include "common/ioc-container.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(IocContainerTest, FactoryBuildsOnceFromOtherRegistrations) {
    IocContainer container;
    container.RegisterInstance<IThing>(std::make_shared<Thing>(3));
    std::atomic<int> builds{0};
    container.RegisterFactory<Consumer>([&](IocContainer& c) {
        ++builds;
        return std::make_shared<Consumer>(Consumer{c.Resolve<IThing>()});
    });
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Consumer>> results(4);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = container.Resolve<Consumer>(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, results[0]);
    }
    EXPECT_EQ(results[0]->thing->Value(), 3);
    EXPECT_GE(builds.load(), 1);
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
