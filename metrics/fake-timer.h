#pragma once
// For tests: timers that fire only when the test says so, and a factory that keeps every timer it
// made.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "threading/sys-timer.h"

namespace vyr::metrics::testing {

class FakeTimer final : public sys::Timer {
public:
    void set(std::int64_t duration, std::function<void(std::error_code)> callback) override {
        std::lock_guard lock(mMutex);
        mDuration = duration;
        mCallback = std::move(callback);
        ++mSets;
    }

    // Drops the pending callback, as a cancelled wait whose aborted completion does nothing.
    void Cancel() override {
        std::function<void(std::error_code)> dropped;
        std::lock_guard lock(mMutex);
        dropped = std::move(mCallback);
        mCallback = nullptr;
        ++mCancels;
    }

    // Runs the pending callback as an expiry; returns whether one was pending.
    bool Fire() {
        std::function<void(std::error_code)> callback;
        {
            std::lock_guard lock(mMutex);
            callback = std::move(mCallback);
            mCallback = nullptr;
        }
        if (!callback) {
            return false;
        }
        callback(std::error_code());
        return true;
    }

    bool Pending() const {
        std::lock_guard lock(mMutex);
        return static_cast<bool>(mCallback);
    }
    std::int64_t Duration() const {
        std::lock_guard lock(mMutex);
        return mDuration;
    }
    int Sets() const {
        std::lock_guard lock(mMutex);
        return mSets;
    }
    int Cancels() const {
        std::lock_guard lock(mMutex);
        return mCancels;
    }

private:
    mutable std::mutex mMutex;
    std::function<void(std::error_code)> mCallback;
    std::int64_t mDuration = 0;
    int mSets = 0;
    int mCancels = 0;
};

class FakeTimerFactory final : public sys::TimerFactory {
public:
    std::shared_ptr<sys::Timer> Create() override {
        auto timer = std::make_shared<FakeTimer>();
        std::lock_guard lock(mMutex);
        mTimers.push_back(timer);
        return timer;
    }

    std::vector<std::shared_ptr<FakeTimer>> Timers() const {
        std::lock_guard lock(mMutex);
        return mTimers;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<FakeTimer>> mTimers;
};

}  // namespace vyr::metrics::testing
