#pragma once
// Fakes for the service control tests: a control source fed by the test, a reporter that records the
// status trace, and a guest service that records its calls.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "win-guest/service/guest-service-win-svc.h"
#include "win-guest/service/service-dispatcher.h"
#include "win-guest/service/service-status.h"

namespace vyr::win_daemon::testing {

// Controls pushed by the test; Wait blocks until one is pushed or Wake is called.
class FakeControlSource final : public IControlSource {
public:
    void Push(std::uint32_t control) {
        std::lock_guard lock(mMutex);
        mControls.push_back(control);
        mChanged.notify_all();
    }
    std::optional<std::uint32_t> Wait() override {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [this] { return !mControls.empty() || mWakes > 0; });
        ++mWaitsReturned;
        mChanged.notify_all();
        if (mWakes > 0) {
            --mWakes;
            return std::nullopt;
        }
        const std::uint32_t control = mControls.front();
        mControls.pop_front();
        ++mDelivered;
        return control;
    }
    void Wake() override {
        std::lock_guard lock(mMutex);
        ++mWakes;
        mChanged.notify_all();
    }
    // Blocks until `count` controls have left the source.
    void WaitDelivered(int count) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mDelivered >= count; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::uint32_t> mControls;
    int mWakes = 0;
    int mDelivered = 0;
    int mWaitsReturned = 0;
};

class RecordingReporter final : public IServiceStatusReporter {
public:
    void Report(const ServiceStatus& status) override {
        std::lock_guard lock(mMutex);
        mTrace.push_back(status);
        mChanged.notify_all();
    }
    std::vector<ServiceStatus> Trace() const {
        std::lock_guard lock(mMutex);
        return mTrace;
    }
    // Blocks until a status of `state` has been reported.
    void WaitFor(std::uint32_t state) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] {
            for (const ServiceStatus& status : mTrace) {
                if (status.currentState == state) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<ServiceStatus> mTrace;
};

// Records "start", "start-end", "stop" with the calling thread; Start may be held by the test.
class FakeGuestService final : public IGuestService {
public:
    void Start() override {
        Record("start");
        {
            std::unique_lock lock(mMutex);
            mChanged.wait(lock, [this] { return !mHoldStart; });
        }
        Record("start-end");
        if (failStart) {
            throw std::runtime_error("port is out of range");
        }
        if (failStartWithNonStandard) {
            throw 42;
        }
    }
    void Stop() override {
        Record("stop");
        stopThread = std::this_thread::get_id();
        if (failStop) {
            throw std::runtime_error("management server did not stop");
        }
    }
    bool ThreadsLeftBehind() const override { return leftThreadsBehind; }
    void HoldStart() {
        std::lock_guard lock(mMutex);
        mHoldStart = true;
    }
    void ReleaseStart() {
        std::lock_guard lock(mMutex);
        mHoldStart = false;
        mChanged.notify_all();
    }
    void WaitForCall(const std::string& call) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] {
            for (const std::string& c : mCalls) {
                if (c == call) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }

    bool failStart = false;
    // Start throws something that is not a std::exception.
    bool failStartWithNonStandard = false;
    bool failStop = false;
    // The stop left threads running inside handlers.
    bool leftThreadsBehind = false;
    std::thread::id stopThread;

private:
    void Record(const std::string& call) {
        std::lock_guard lock(mMutex);
        mCalls.push_back(call);
        mChanged.notify_all();
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mCalls;
    bool mHoldStart = false;
};

inline ServiceStatus StatusOf(std::uint32_t state, std::uint32_t accepted, std::uint32_t exitCode,
                              std::uint32_t checkPoint, std::uint32_t waitHint) {
    ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = accepted;
    status.win32ExitCode = exitCode;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    return status;
}

}  // namespace vyr::win_daemon::testing
