// Producers and long-poll readers on one storage from many threads, with real timers: adds (plain,
// unique and owned), withdrawals, selections and waits race with the expiry runs and the deadline
// timer. Every wait must complete by its deadline or an add, none by the storage's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "events/event-storage.h"
#include "events/test-support.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/sys-timer.h"
#include "threading/test-log-capture.h"
#include "threading/test-wait.h"

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;
using namespace std::chrono_literals;

// The process-wide logger at WARNING for the scope: the storage's VERBOSE lines would fill memory
// here.
class QuietLog {
public:
    // The capture installs the process's logger set-up first, so that there is a front end to put
    // back.
    QuietLog() : mSaved((vyr::testing::CapturedLog(), GetGlobalLoggerFrontend())) {
        GetGlobalLoggerFrontend() = std::make_shared<FormatLogger>(
            std::make_shared<LoggerFrontendStaticConfig>(
                kLogWarning, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
            backend);
    }
    ~QuietLog() { GetGlobalLoggerFrontend() = mSaved; }

    const std::shared_ptr<MemoryLoggerBackend> backend = std::make_shared<MemoryLoggerBackend>();

private:
    std::shared_ptr<FormatLogger> mSaved;
};

struct Counters {
    std::atomic<std::uint64_t> issued{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> interrupted{0};
    std::atomic<std::uint64_t> outOfOrder{0};
    std::atomic<std::uint64_t> added{0};
};

// One long poll; its continuation checks the selection and, now and then, polls again from inside
// the fulfilment.
void Poll(const std::shared_ptr<EventStorage>& storage, Counters& counters, std::uint64_t after,
          std::uint64_t count, bool again) {
    counters.issued.fetch_add(1);
    std::weak_ptr<EventStorage> weak = storage;
    testing::Watch(storage->GetEvents(1, after, count),
                   [weak, &counters, after, count, again](const testing::Outcome& outcome) {
                       const EventList& list = outcome.events;
                       if (outcome.interrupted) {
                           counters.interrupted.fetch_add(1);
                       }
                       std::uint64_t previous = after;
                       for (const EventPtr& event : list) {
                           if (event->id <= previous) {
                               counters.outOfOrder.fetch_add(1);
                           }
                           previous = event->id;
                       }
                       if (count != 0 && list.size() > count) {
                           counters.outOfOrder.fetch_add(1);
                       }
                       if (again) {
                           if (const auto self = weak.lock()) {
                               Poll(self, counters, previous, count, false);
                           }
                       }
                       // Counted last, after a chained poll was counted as issued.
                       counters.completed.fetch_add(1);
                   });
}

TEST(EventStorageStressTest, ProducersAndLongPollsOnEightThreads) {
    QuietLog quiet;
    auto service = std::make_shared<AsioService>();
    AsioThreadPool timerThread(service, 1);
    auto config = std::make_shared<testing::TestStorageConfig>(64, 1s);
    auto storage = EventStorage::Create(config, std::make_shared<sys::AsioTimerFactory>(*service));
    storage->StartExpirationTimer(20ms);

    Counters counters;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::deque<EventOwner> owners;
            while (!stop.load()) {
                const unsigned op = random() % 8;
                const std::uint64_t latest = counters.added.load();
                switch (op) {
                    case 0:
                        storage->Add(cc::RequireTargetQuotaRequest{"d", "q", random()}, false,
                                     Datetime::Now());
                        counters.added.fetch_add(1);
                        break;
                    case 1:
                        storage->Add(
                            cc::RequireDiskTargetConfigRequest{std::to_string(random() % 5), "d",
                                                               RequireConfigReason::NO_CONFIG},
                            true, Datetime::Now());
                        counters.added.fetch_add(1);
                        break;
                    case 2:
                        owners.push_back(storage->AddOwn(
                            cc::RequireDiskSourceConfigRequest{
                                std::to_string(random() % 5), "d",
                                RequireConfigReason::CONNECTION_LOST},
                            true, Datetime::Now()));
                        counters.added.fetch_add(1);
                        break;
                    case 3:
                        if (!owners.empty()) {
                            owners.pop_front();
                        }
                        break;
                    case 4:
                    case 5:
                        // After the latest id: mostly a real wait.
                        Poll(storage, counters, latest + random() % 3, random() % 3,
                             random() % 2 == 0);
                        break;
                    case 6:
                        storage->TakePending(latest > 10 ? latest - 10 : 0, random() % 4);
                        break;
                    default:
                        storage->HasEventsAfter(latest);
                        std::this_thread::yield();
                        break;
                }
            }
        });
    }
    std::this_thread::sleep_for(2s);  // the length of the run, not a wait for an outcome
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_GT(counters.issued.load(), 0u);
    ASSERT_GT(counters.added.load(), 0u);
    // Every wait ends within its 1 s deadline (a chained poll within 2 s); the limit only guards a
    // hang.
    const bool all = vyr::testing::SpinUntil(
        [&] { return counters.completed.load() == counters.issued.load(); });
    EXPECT_TRUE(all) << counters.completed.load() << " of " << counters.issued.load()
                     << " polls completed";
    EXPECT_EQ(counters.interrupted.load(), 0u);
    EXPECT_EQ(counters.outOfOrder.load(), 0u);
    EXPECT_LE(storage->TakePending(0, 0).size(), 64u);
    EXPECT_TRUE(quiet.backend->Lines().empty());  // no warnings: no expiry run failed
    storage.reset();
    timerThread.Stop();
}

}  // namespace
}  // namespace vyr::events
