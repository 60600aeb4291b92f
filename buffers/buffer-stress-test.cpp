// Eight threads reserve and release random sizes under a 64 MiB limit: small sizes as heap buffers
// through a limited source, large ones as bare reservations (the heap adds nothing to the limit's
// logic but time).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "buffers/default-buffers.h"

namespace vyr {
namespace {

// The counters are atomic because the callbacks arrive on whichever worker thread is delivering.
class CountingListener final : public IBufferNotifications {
public:
    void MemoryStateChanged(const Notification& n) override {
        changes.fetch_add(1, std::memory_order_relaxed);
        if (n.state == State::Exceeded) {
            exceeded.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::atomic<int> changes{0};
    std::atomic<int> exceeded{0};
};

TEST(BufferStressTest, EveryReservationCompletesAndUsageNeverPassesHigh) {
    constexpr std::uint64_t kHigh = 64ull << 20;
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 20000;
    constexpr std::uint64_t kHeapBelow = 64 << 10;
    constexpr std::uint64_t kMaxRequest = 4ull << 20;
    constexpr std::size_t kHeldPerThread =
        4;  // up to 16 MiB per thread: 128 MiB wanted, 64 MiB allowed

    // The marks are low 32 MiB, notify 48 MiB and high 64 MiB.
    auto limit =
        std::make_shared<BufferLimit>(kHigh / 2, kHigh, kHigh * 3 / 4, nullptr, "Stress", false);
    auto counter = std::make_shared<IBufferLimit::Counter>(0);
    auto source = std::make_shared<DefaultBuffers>(limit, counter);
    auto listener = std::make_shared<CountingListener>();
    source->Subscribe(listener);

    std::atomic<std::uint64_t> peak{0};
    std::atomic<int> completed{0};
    std::atomic<int> stuck{0};
    std::atomic<long> refusals{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // all threads press on the limit at the same time
            // A fixed seed per thread repeats the random sequence from run to run, though the
            // interleaving of threads still varies.
            std::mt19937_64 random(1234 + t);
            std::uniform_int_distribution<std::uint64_t> small(1, kHeapBelow - 1);
            std::uniform_int_distribution<std::uint64_t> large(kHeapBelow, kMaxRequest);
            // A shared_ptr<void> keeps the deleter of the original type, so heap buffers and bare
            // reservations sit in one queue and both give their bytes back when dropped.
            std::deque<std::shared_ptr<void>> held;
            for (int i = 0; i < kRequestsPerThread; ++i) {
                // About one request in four is small and takes the heap path.
                const std::uint64_t size = (random() & 3) == 0 ? small(random) : large(random);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                std::shared_ptr<void> buffer;
                auto attempt = [&]() -> std::shared_ptr<void> {
                    if (size < kHeapBelow) {
                        std::shared_ptr<IBuffer> heap = source->Create(size);
                        if (heap) {
                            // Touching the first and last byte checks that the storage spans the
                            // whole size; sizes start at 1, so size - 1 cannot wrap.
                            heap->Data()[0] = static_cast<std::uint8_t>(i);
                            heap->Data()[size - 1] = static_cast<std::uint8_t>(i);
                        }
                        return heap;
                    }
                    // Charges the same counter as the source does, so the final check for 0 covers
                    // both paths.
                    auto reservation =
                        std::make_shared<IBufferLimit::Reservation>(limit->Allocate(size, counter));
                    return reservation->Granted() ? reservation : nullptr;
                };
                while (!(buffer = attempt())) {
                    refusals.fetch_add(1, std::memory_order_relaxed);
                    // A refused thread gives up its oldest buffer before retrying. If threads only
                    // waited while holding bytes, all of them could block each other for good.
                    if (!held.empty()) {
                        held.pop_front();
                    } else {
                        std::this_thread::yield();
                    }
                    if (std::chrono::steady_clock::now() > deadline) {
                        stuck.fetch_add(1);
                        // Leaving the lambda destroys the held buffers, so the other threads can
                        // go on.
                        return;
                    }
                }
                std::uint64_t now = limit->Usage();
                std::uint64_t seen = peak.load();
                // A failed exchange loads the current peak into seen, so the loop ends once this
                // value is stored or another thread has recorded one at least as high.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                completed.fetch_add(1, std::memory_order_relaxed);
                held.push_back(std::move(buffer));
                if (held.size() > kHeldPerThread) {
                    held.pop_front();
                }
            }
        });
    }
    for (auto& thread : threads) {
        // Each thread's held buffers die with its lambda, so after the joins all bytes are back
        // and all queued changes are delivered; the checks below rely on both.
        thread.join();
    }
    ASSERT_EQ(stuck.load(), 0) << "a reservation found no room for 20 s";
    EXPECT_EQ(completed.load(), kThreads * kRequestsPerThread);
    EXPECT_LE(peak.load(), kHigh);
    EXPECT_EQ(limit->Usage(), 0u);
    EXPECT_EQ(counter->load(), 0u);
    EXPECT_GT(refusals.load(), 0) << "the load must actually press against the limit";
    EXPECT_GT(listener->exceeded.load(), 0);
    // The last release brings usage to 0, which is below low, so the state must have returned to
    // Available.
    EXPECT_EQ(limit->GetState(), IBufferNotifications::State::Available);
}

}  // namespace
}  // namespace vyr
