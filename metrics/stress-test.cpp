// Eight threads register, collect, move and unregister nodes of one tree at once while a ninth
// delivers values late and the collections race their time-outs. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/collector.h"
#include "metrics/fake-timer.h"
#include "metrics/metric-kinds.h"
#include "metrics/registry.h"

namespace vyr::metrics {
namespace {

// Hands its handlers to a delivering thread.
class Deliveries {
public:
    // Called from whichever thread runs a collection. The mutex is released before the
    // notification so that the woken thread does not block on it at once.
    void Push(ReportHandler handler) {
        {
            std::lock_guard lock(mMutex);
            mHandlers.push_back(std::move(handler));
        }
        mChanged.notify_one();
    }

    void Run() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mStop || !mHandlers.empty(); });
            // The wait ended with nothing queued, so Stop was called. As long as handlers are left
            // the loop goes on, and those queued before the stop are still delivered.
            if (mHandlers.empty()) {
                return;
            }
            ReportHandler handler = std::move(mHandlers.front());
            mHandlers.pop_front();
            // Delivering can complete a collection and run its callback, so it happens without the
            // mutex, and workers can push meanwhile.
            lock.unlock();
            handler.Deliver(Value(std::uint64_t{1}));
            lock.lock();
        }
    }

    void Stop() {
        {
            // Setting the flag under the mutex keeps Run from missing it between checking its
            // condition and going to sleep.
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mChanged.notify_one();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<ReportHandler> mHandlers;
    bool mStop = false;
};

// Returns from report without a value and leaves the handler to the delivering thread, so a
// collection that includes this metric stays open until then or until its time-out.
class LateMetric final : public Metric {
public:
    explicit LateMetric(Deliveries& deliveries) : mDeliveries(deliveries) {}
    void report(ReportHandler handler) override { mDeliveries.Push(std::move(handler)); }

private:
    Deliveries& mDeliveries;
};

TEST(MetricsStress, EightThreadsRegisterCollectAndUnregister) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    Registry registry;
    Deliveries deliveries;
    std::thread deliverer([&] { deliveries.Run(); });
    registry.checkIn({"general"}, "uptime", std::make_shared<Uptime>());

    std::atomic<int> completions{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const std::string mine = std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = std::to_string(round);
                // Lives for one round only; its destructor takes both metrics out of the tree,
                // possibly while other threads are still collecting them.
                RegistryBranch branch({"stress", mine, name}, registry);
                branch.Add("late", std::make_shared<LateMetric>(deliveries));
                branch.Add("now", std::make_shared<ConstValueMetric>(Value(std::uint64_t(round))));
                registry.checkIn({"flat", mine}, name, std::make_shared<AllocatedMemory>(round));

                auto timer = std::make_shared<testing::FakeTimer>();
                // Captured by value in the callback, since the callback may run after this round
                // has ended.
                auto calls = std::make_shared<std::atomic<int>>(0);
                // Even rounds collect the whole tree, including nodes other threads are adding and
                // removing; odd rounds collect only this thread's own branch.
                Collector::Create({round % 2 == 0 ? "*" : "stress:" + mine}, timer)
                    ->asyncCollect(
                        registry,
                        [&, calls](Collector::Result&& result) {
                            // fetch_add returns the old count, so the first call sees 0 and a
                            // repeated one is counted as a duplicate.
                            if (calls->fetch_add(1) != 0) {
                                duplicates.fetch_add(1);
                            }
                            completions.fetch_add(1);
                            result.clear();
                        },
                        Ticks(1000));
                // Rounds 0, 3, 6 and so on up to 147, which is 50 of the 150 per thread.
                if (round % 3 == 0) {
                    timer->Fire();  // races the deliverer
                }
                registry.moveNode({"flat", mine}, {"moved", mine}, name);
                registry.checkOut({"moved", mine}, name);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    // Collections not timed out by their workers finish once the deliverer has drained; bounded
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (completions.load() < kThreads * kRounds && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    deliveries.Stop();
    // Must come before the end of the test, because the thread uses `deliveries` by reference.
    deliverer.join();
    // 8 * 150 = 1200. A repeated callback raises this count too and could hide a missing one,
    // which is why duplicates are checked separately.
    EXPECT_EQ(completions.load(), kThreads * kRounds) << "collections that never completed";
    EXPECT_EQ(duplicates.load(), 0);

    // Every branch and moved node is gone; only the groups remain.
    const auto result =
        Collector::Create({"stress|moved|flat"}, std::make_shared<testing::FakeTimer>())
            ->collect(registry, Ticks(1000));
    // The top level holds the three named groups, the next one a group per worker thread, and
    // those must be empty.
    for (const auto& [top, node] : result) {
        for (const auto& [thread, group] : *node.children) {
            EXPECT_TRUE(group.children->empty()) << top << "/" << thread;
        }
    }
}

}  // namespace
}  // namespace vyr::metrics
