#pragma once
// Stopwatch: measures elapsed steady-clock time in nanoseconds.
#include <chrono>
#include <cstdint>

namespace vyr {

class Stopwatch {
public:
    // A stopwatch started now.
    static Stopwatch StartNew() noexcept {
        Stopwatch watch;
        watch.Start();
        return watch;
    }

    // A running stopwatch that started at `startNs` on the steady clock (see Now).
    static Stopwatch StartedAt(std::int64_t startNs) noexcept {
        Stopwatch watch;
        watch.mStart = startNs;
        watch.mStop = startNs;
        watch.mStopped = false;
        return watch;
    }

    // The steady clock, in nanoseconds.
    static std::int64_t Now() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void Start() noexcept {
        mStart = Now();
        mStop = mStart;
        mStopped = false;
    }

    void Stop() noexcept {
        if (!mStopped) {
            mStop = Now();
            mStopped = true;
        }
    }

    // Nanoseconds from the start to the stop, or to now while running.
    std::int64_t ElapsedNs() const noexcept { return (mStopped ? mStop : Now()) - mStart; }
    std::int64_t ElapsedMs() const noexcept { return ElapsedNs() / 1'000'000; }
    bool Stopped() const noexcept { return mStopped; }

private:
    std::int64_t mStart = 0;
    std::int64_t mStop = 0;
    bool mStopped = true;
};

}  // namespace vyr
