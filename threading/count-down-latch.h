#pragma once
// CountDownLatch: a count of pieces of work still running, with blocking waits until it reaches zero. The
// count is raised before the work starts (no mutex needed) and counted down under the mutex as each piece
// ends. Counting below zero is a programming error and ends the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vyr {

class CountDownLatch {
public:
    explicit CountDownLatch(std::size_t count = 0) noexcept : mCount(count) {}

    CountDownLatch(const CountDownLatch&) = delete;
    CountDownLatch& operator=(const CountDownLatch&) = delete;

    void CountUp(std::size_t n = 1) noexcept { mCount.fetch_add(n, std::memory_order_relaxed); }
    void CountDown();
    std::size_t Count() const noexcept { return mCount.load(std::memory_order_acquire); }

    // Blocks until the count is zero.
    void Wait();
    // Blocks until the count is zero or `milliseconds` have passed (0 or less: returns at once). Returns
    // whether the count reached zero.
    bool WaitFor(std::int64_t milliseconds);

private:
    std::mutex mMutex;
    std::condition_variable mZero;
    std::atomic<std::size_t> mCount;
};

// Counts a latch down once when destroyed (unless moved from).
class CountDownGuard {
public:
    explicit CountDownGuard(CountDownLatch* latch) noexcept : mLatch(latch) {}
    CountDownGuard(CountDownGuard&& other) noexcept : mLatch(other.mLatch) { other.mLatch = nullptr; }
    CountDownGuard& operator=(CountDownGuard&&) = delete;
    CountDownGuard(const CountDownGuard&) = delete;
    CountDownGuard& operator=(const CountDownGuard&) = delete;
    ~CountDownGuard() {
        if (mLatch != nullptr) {
            mLatch->CountDown();
        }
    }

private:
    CountDownLatch* mLatch;
};

}  // namespace vyr
