#pragma once
// For tests of the event code and its users: a clock that moves only when told, callback timers
// that run on that clock, fixed storage limits, a probe that records how a future completed, and
// the fixtures that put a storage and a coordinator on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <vector>

#include "async/futures/promise.h"
#include "async/interrupt.h"
#include "common/datetime.h"
#include "common/uuid.h"
#include "events/coordinator.h"
#include "events/event-storage.h"
#include "threading/sys-timer.h"
#include "threading/test-log-capture.h"

namespace vyr::events::testing {

// 2025-03-01T13:05:09Z: a start far from the epoch, so times before it are valid too.
inline constexpr std::int64_t kFakeStart = 1740834309LL * Datetime::kTicksPerSecond;

class FakeClock {
public:
    explicit FakeClock(std::int64_t start = kFakeStart) : mTicks(start) {}

    Datetime Now() const { return {mTicks.load()}; }
    void Set(std::int64_t ticks) { mTicks.store(ticks); }
    void Advance(std::chrono::milliseconds step) {
        mTicks.fetch_add(step.count() * Datetime::kTicksPerMillisecond);
    }
    // A clock function for the code under test; the FakeClock must outlive its users.
    std::function<Datetime()> Function() {
        return [this] { return Now(); };
    }

private:
    std::atomic<std::int64_t> mTicks;
};

// Timers that behave as the real callback timers do, on a FakeClock: a wait is cut down to whole
// milliseconds; arming again or cancelling ends the pending wait, whose callback then runs with
// operation-canceled at the next Advance or RunDue (never inside set or Cancel). Callbacks run on
// the thread that advances.
class FakeTimerFactory final : public sys::TimerFactory {
public:
    explicit FakeTimerFactory(FakeClock& clock) : mShared(std::make_shared<Shared>(clock)) {}

    std::shared_ptr<sys::Timer> Create() override { return std::make_shared<Timer>(mShared); }

    // Moves the clock forward by `step`, stopping at each deadline on the way to run its callback
    // there.
    void Advance(std::chrono::milliseconds step) {
        const std::int64_t target =
            mShared->clock.Now().ticks + step.count() * Datetime::kTicksPerMillisecond;
        RunUntil(target);
        mShared->clock.Set(std::max(target, mShared->clock.Now().ticks));
    }
    // Runs the callbacks of ended waits and of waits due now.
    void RunDue() { RunUntil(mShared->clock.Now().ticks); }

    // Waits armed and not yet ended.
    std::size_t Pending() const {
        std::lock_guard lock(mShared->mutex);
        return static_cast<std::size_t>(
            std::count_if(mShared->waits.begin(), mShared->waits.end(),
                          [](const Wait& wait) { return !wait.canceled; }));
    }
    // How many times any timer was armed.
    std::uint64_t Sets() const {
        std::lock_guard lock(mShared->mutex);
        return mShared->sets;
    }

private:
    struct Wait {
        std::uint64_t timer;
        std::uint64_t sequence;
        std::int64_t deadline;
        bool canceled;
        std::function<void(std::error_code)> callback;
    };
    struct Shared {
        explicit Shared(FakeClock& fakeClock) : clock(fakeClock) {}
        FakeClock& clock;
        mutable std::mutex mutex;
        std::vector<Wait> waits;
        std::uint64_t nextTimer = 0;
        std::uint64_t sequence = 0;
        std::uint64_t sets = 0;

        // Marks the timer's pending wait as ended. Mutex held.
        void End(std::uint64_t timer) {
            for (Wait& wait : waits) {
                if (wait.timer == timer) {
                    wait.canceled = true;
                }
            }
        }
    };

    class Timer final : public sys::Timer {
    public:
        explicit Timer(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {
            std::lock_guard lock(mShared->mutex);
            mId = mShared->nextTimer++;
        }
        ~Timer() override { Cancel(); }

        void set(std::int64_t duration, std::function<void(std::error_code)> callback) override {
            std::lock_guard lock(mShared->mutex);
            mShared->End(mId);
            const std::int64_t milliseconds =
                std::max<std::int64_t>(duration / Datetime::kTicksPerMillisecond, 0);
            mShared->waits.push_back(
                Wait{mId, mShared->sequence++,
                     mShared->clock.Now().ticks + milliseconds * Datetime::kTicksPerMillisecond,
                     false, std::move(callback)});
            ++mShared->sets;
        }
        void Cancel() override {
            std::lock_guard lock(mShared->mutex);
            mShared->End(mId);
        }

    private:
        std::shared_ptr<Shared> mShared;
        std::uint64_t mId = 0;
    };

    void RunUntil(std::int64_t target) {
        for (;;) {
            Wait next;
            {
                std::lock_guard lock(mShared->mutex);
                // Ended waits first, then the earliest deadline; ties in arming order.
                auto best = mShared->waits.end();
                for (auto it = mShared->waits.begin(); it != mShared->waits.end(); ++it) {
                    if (!it->canceled && it->deadline > target) {
                        continue;
                    }
                    if (best == mShared->waits.end() ||
                        std::make_tuple(!it->canceled, it->deadline, it->sequence) <
                            std::make_tuple(!best->canceled, best->deadline, best->sequence)) {
                        best = it;
                    }
                }
                if (best == mShared->waits.end()) {
                    return;
                }
                next = std::move(*best);
                mShared->waits.erase(best);
                if (!next.canceled && next.deadline > mShared->clock.Now().ticks) {
                    mShared->clock.Set(next.deadline);
                }
            }
            next.callback(next.canceled ? std::make_error_code(std::errc::operation_canceled)
                                        : std::error_code());
        }
    }

    std::shared_ptr<Shared> mShared;
};

// Limits that a test sets; GetCount can be made to fail.
class TestStorageConfig final : public IEventStorageConfig {
public:
    explicit TestStorageConfig(std::uint32_t count = 1000,
                               std::chrono::seconds ttl = std::chrono::seconds(86400))
        : mCount(count), mTtl(ttl.count()) {}

    std::uint32_t GetCount() const override {
        if (mFail.load()) {
            throw std::runtime_error("count is not set");
        }
        return mCount.load();
    }
    std::chrono::seconds GetTtl() const override { return std::chrono::seconds(mTtl.load()); }

    void SetCount(std::uint32_t count) { mCount.store(count); }
    void SetTtl(std::chrono::seconds ttl) { mTtl.store(ttl.count()); }
    void FailCount(bool fail) { mFail.store(fail); }

private:
    std::atomic<std::uint32_t> mCount;
    std::atomic<std::int64_t> mTtl;
    std::atomic<bool> mFail{false};
};

// How one future completed, recorded by its continuation (which runs on the completing thread when
// the future was made on a thread without an executor).
struct Outcome {
    std::atomic<bool> done{false};
    bool interrupted = false;
    EventList events;
};

// Records how `future` completes; `then` runs in the continuation after the outcome is recorded and
// before it is marked done.
inline std::shared_ptr<Outcome> Watch(futures::Future<EventList> future,
                                      std::function<void(const Outcome&)> then = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    futures::detail::CoreBase::SetCallback(
        future.Core(), [outcome, then = std::move(then)](futures::detail::CoreBase* core,
                                                         IExecutor*, std::exception_ptr* error) {
            auto& result = static_cast<futures::detail::Core<EventList>*>(core)->GetResult();
            if (error != nullptr && *error) {
                outcome->interrupted = IsInterruption(*error);
            } else {
                try {
                    outcome->events = result.Take();
                } catch (...) {
                    outcome->interrupted = IsInterruption(std::current_exception());
                }
            }
            if (then) {
                then(*outcome);
            }
            outcome->done.store(true);
        });
    return outcome;
}

// The ids of `events`, in order.
inline std::vector<std::uint64_t> Ids(const EventList& events) {
    std::vector<std::uint64_t> ids;
    for (const EventPtr& event : events) {
        ids.push_back(event->id);
    }
    return ids;
}

using Id = std::vector<std::uint64_t>;

inline const Uuid kDisk = Uuid::Parse("0c4d1f1e-7a57-4d2b-9c1e-2f0d6c0b9a11");

// A storage on a FakeClock with its fake timers and settable limits. The process log is captured
// before the members are built (their construction may log) and cleared before each test.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override { vyr::testing::ClearLog(); }

    const bool logInstalled = (vyr::testing::CapturedLog(), true);
    FakeClock clock;
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(clock);
    std::shared_ptr<TestStorageConfig> config = std::make_shared<TestStorageConfig>();
    std::shared_ptr<EventStorage> storage = EventStorage::Create(config, timers, clock.Function());
};

// StorageTest with the coordinator of component "guest-1" over its storage.
class CoordinatorStorageTest : public StorageTest {
protected:
    std::shared_ptr<Coordinator> coordinator =
        std::make_shared<Coordinator>(storage, "guest-1", clock.Function());
};

}  // namespace vyr::events::testing
