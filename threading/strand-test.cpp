#include "threading/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-wait.h"

namespace vyr {
namespace {

// Work deferred onto an idle strand by a running handler of the context (as a socket's completion
// hands its outcome to a stream's strand) waits for that handler and then runs on its thread, even
// with another thread of the context idle the whole time; it keeps the strand's order.
TEST(StrandTest, DeferredWorkRunsOnTheDeferringThreadAfterItsHandler) {
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 2);
    Strand strand(*service);
    std::mutex mutex;
    std::vector<int> order;
    std::thread::id handlerThread;
    std::thread::id deferredThread;
    std::atomic<bool> handlerReturned{false};
    bool ranAfterHandler = false;
    std::promise<void> done;
    service->Post(detail::MakeCallableHolder<>([&] {
        handlerThread = std::this_thread::get_id();
        strand.Defer([&] {
            deferredThread = std::this_thread::get_id();
            ranAfterHandler = handlerReturned.load();
            std::lock_guard lock(mutex);
            order.push_back(2);
        });
        strand.Post([&] {
            std::lock_guard lock(mutex);
            order.push_back(3);
            done.set_value();
        });
        // Time enough for the idle thread to take anything queued for the whole context.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        order.push_back(1);
        handlerReturned = true;
    }));
    ASSERT_TRUE(testing::ReadyWithin(done.get_future())) << "the strand's work never ran";
    ASSERT_TRUE(testing::SpinUntil([&] { return handlerReturned.load(); }));
    EXPECT_TRUE(ranAfterHandler);
    EXPECT_EQ(deferredThread, handlerThread);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// From a thread outside the context, Defer is a post: the work runs on the context, in the
// strand's order, never inside the call.
TEST(StrandTest, DeferFromOutsideTheContextIsAPost) {
    auto service = std::make_shared<AsioService>();
    Strand strand(*service);
    std::vector<int> order;
    strand.Post([&] { order.push_back(1); });
    strand.Defer([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()) << "deferred work ran inside the call";
    AsioThreadPool pool(service, 2);
    ASSERT_TRUE(testing::SpinUntil([&] {
        std::promise<void> flushed;
        strand.Post([&] { flushed.set_value(); });
        flushed.get_future().wait();
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vyr
