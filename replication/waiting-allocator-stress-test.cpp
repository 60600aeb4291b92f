// Eight threads allocate random sizes through one waiting allocator under a 64 MiB limit, holding
// each buffer for a random number of further requests. Small sizes are heap buffers; large ones
// are charged to the limit without heap storage (the heap adds nothing to the waiting logic but
// time). A thread whose request has to wait gives
// back what it holds first, so that waiting threads never hold the memory they wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "buffers/default-buffers.h"
#include "replication/waiting-allocator.h"
#include "threading/asio-thread-pool.h"

namespace vyr {
namespace {

// Equals 65536. The test's two size distributions split at this same constant, so 65535 is the
// largest heap request and 65536 the smallest one that is only charged.
constexpr std::uint64_t kHeapBelow = 64 << 10;

class MixedBuffers final : public IBuffers {
public:
    // The initialiser copies the pointer into mLimit before moving it into mHeap. This depends on
    // mLimit being declared first, since members are initialised in declaration order.
    explicit MixedBuffers(std::shared_ptr<IBufferLimit> limit)
        : mLimit(limit), mHeap(std::make_shared<DefaultBuffers>(std::move(limit), nullptr)) {}

    std::shared_ptr<IBuffer> Create(const Blob& blob) override { return mHeap->Create(blob); }
    std::shared_ptr<IBuffer> Create(std::uint64_t size) override {
        if (size < kHeapBelow) {
            return mHeap->Create(size);
        }
        // The reservation moves into the buffer, so the charge is tied to the buffer's lifetime.
        // The Blob stays empty, so callers may check the length but must not touch the bytes.
        IBufferLimit::Reservation reservation = mLimit->Allocate(size);
        if (!reservation.Granted()) {
            return nullptr;
        }
        return std::make_shared<Buffer>(std::move(reservation), Blob());
    }
    void Subscribe(std::weak_ptr<IBufferNotifications> listener) override {
        mLimit->Subscribe(std::move(listener));
    }

private:
    std::shared_ptr<IBufferLimit> mLimit;
    std::shared_ptr<IBuffers> mHeap;
};

TEST(WaitingAllocatorStressTest, EveryRequestCompletesAndUsageNeverPassesHigh) {
    constexpr std::uint64_t kHigh = 64ull << 20;
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 100000;
    // Must stay below kHigh: a larger request could not be granted even with every buffer given
    // back.
    constexpr std::uint64_t kMaxRequest = 4ull << 20;
    constexpr int kMaxHeld = 16;  // up to 64 MiB per thread: far more than the limit in all

    auto service = std::make_shared<AsioService>();
    // With kHigh at 64 MiB the three thresholds are 32, 64 and 48 MiB.
    auto limit =
        std::make_shared<BufferLimit>(kHigh / 2, kHigh, kHigh * 3 / 4, nullptr, "Stress", false);
    std::shared_ptr<IBuffers> source = std::make_shared<MixedBuffers>(limit);
    auto allocator = std::make_unique<WaitingAllocator>(
        *service, source, std::weak_ptr<WaitingAllocator::Recorder>(), 0, false);

    std::atomic<std::uint64_t> peak{0};
    std::atomic<long> completed{0};
    std::atomic<long> waited{0};
    std::atomic<int> failures{0};
    std::atomic<int> stuck{0};
    {
        AsioThreadPool pool(service, 2);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                std::mt19937_64 random(4321 + t);
                std::uniform_int_distribution<std::uint64_t> small(1, kHeapBelow - 1);
                std::uniform_int_distribution<std::uint64_t> large(kHeapBelow, kMaxRequest);
                // Keeping about 12 buffers, half of them large at roughly 2 MiB each, comes to
                // some 12 MiB per thread and 96 MiB for eight, which is what pushes the load past
                // the limit.
                std::uniform_int_distribution<int> holds(kMaxHeld / 2, kMaxHeld);
                std::deque<IBuffer::Type> held;
                for (int i = 0; i < kRequestsPerThread && stuck.load() == 0; ++i) {
                    const std::uint64_t size = (i % 2 == 0) ? small(random) : large(random);
                    // Shared with the handler, so a completion arriving after this thread has
                    // timed out and returned still finds a live promise.
                    auto outcome = std::make_shared<std::promise<IBuffer::Allocation>>();
                    std::future<IBuffer::Allocation> ready = outcome->get_future();
                    allocator->Allocate(size, IAllocator::Handler([outcome](IBuffer::Allocation a) {
                                            outcome->set_value(std::move(a));
                                        }));
                    if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                        waited.fetch_add(1, std::memory_order_relaxed);
                        held.clear();
                        // The time limit turns a deadlock into a test failure; the other threads
                        // see stuck and leave their loops too.
                        if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                            stuck.fetch_add(1);
                            ADD_FAILURE() << "a request of " << size << " bytes never completed";
                            return;
                        }
                    }
                    IBuffer::Allocation got = ready.get();
                    if (got.error || got.view.length != size) {
                        failures.fetch_add(1);
                        continue;
                    }
                    // Sampled while this thread still holds its new buffer, so the grant just made
                    // is included.
                    const std::uint64_t usage = limit->Usage();
                    std::uint64_t seen = peak.load(std::memory_order_relaxed);
                    // A failed exchange reloads seen. If usage is 50, peak was 40 and another
                    // thread stores 55 first, seen becomes 55 and the loop ends without lowering
                    // the peak.
                    while (usage > seen && !peak.compare_exchange_weak(seen, usage)) {
                    }
                    completed.fetch_add(1, std::memory_order_relaxed);
                    held.push_back(std::move(got.view));
                    const int keep = holds(random);
                    // The bound is redrawn for each request: with 14 held and 9 drawn, the five
                    // oldest go.
                    while (held.size() > static_cast<std::size_t>(keep)) {
                        held.pop_front();
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Destroyed only after the joins, because the threads use it by reference, and before the
        // service stops.
        allocator.reset();
        service->Stop();
    }
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(completed.load(), static_cast<long>(kThreads) * kRequestsPerThread);
    // Guards against a run that passes without ever exercising the waiting path.
    EXPECT_GT(waited.load(), 0) << "the load never made a request wait";
    EXPECT_LE(peak.load(), kHigh);
    // The threads' buffers and the allocator are gone by now, so any remainder would be a leaked
    // charge.
    EXPECT_EQ(limit->Usage(), 0u);
}

}  // namespace
}  // namespace vyr
