#pragma once
// Bounded waits for tests: an outcome that never comes fails the test with a message instead of
// hanging it.
#include <chrono>
#include <future>
#include <thread>

namespace vyr::testing {

inline constexpr std::chrono::seconds kTestWaitLimit{30};

// Runs `step` (one round of the work that should lead to `done`) until `done()` holds or `limit`
// has passed; returns whether it held.
template <class Done, class Step>
bool SpinUntil(Done done, Step step, std::chrono::steady_clock::duration limit = kTestWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        step();
        std::this_thread::yield();
    }
    return true;
}

// Waits (yielding) until `done()` holds or `limit` has passed; returns whether it held.
template <class Done>
bool SpinUntil(Done done, std::chrono::steady_clock::duration limit = kTestWaitLimit) {
    return SpinUntil(
        done, [] {}, limit);
}

// Whether `future` became ready within `limit`.
template <class T>
bool ReadyWithin(const std::future<T>& future,
                 std::chrono::steady_clock::duration limit = kTestWaitLimit) {
    return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace vyr::testing
