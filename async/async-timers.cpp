/*
 * Implements millisecond waits for coroutines on top of Asio steady timers. Wait computes a
 * clamped expiry, arms a timer of its own and suspends in WaitAwaiter, whose completion handler
 * wakes the task. An interruption does not wake the task directly: it cancels the timer, and the
 * handler then reports operation_aborted, which await_resume turns into Interrupt.
 */
#include "async/async-timers.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "threading/runtime-log.h"

namespace vyr {
namespace {

using SteadyTimer = boost::asio::steady_timer;

// now + milliseconds, saturating at the clock's range instead of wrapping around.
SteadyTimer::time_point SaturatingExpiry(std::uint64_t milliseconds) {
    using Ns = std::chrono::nanoseconds;
    const std::int64_t now = std::chrono::duration_cast<Ns>(SteadyTimer::clock_type::now().time_since_epoch()).count();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t expiry = 0;
    constexpr std::uint64_t kNsPerMs = 1'000'000;
    // Tested before multiplying, because the unsigned product could wrap unnoticed. The largest
    // count that passes is 9'223'372'036'854 ms.
    if (milliseconds > static_cast<std::uint64_t>(max) / kNsPerMs) {
        expiry = max;
    } else {
        const std::int64_t add = static_cast<std::int64_t>(milliseconds * kNsPerMs);
        // Each operand fits, but the sum may not: 9'223'372'036'854 ms leaves only 775'807 ns
        // below max, so a clock reading of 5 s overflows and the expiry becomes max.
        if (__builtin_add_overflow(now, add, &expiry)) {
            expiry = now < 0 ? min : max;
        }
    }
    return SteadyTimer::time_point(std::chrono::duration_cast<SteadyTimer::duration>(Ns(expiry)));
}

// One wait: the completion handler and the suspend step race through the atomic state; exactly one of them
// schedules the resumption.
class WaitAwaiter {
public:
    enum State : int { kStarting = 0, kSuspended = 1, kCompleted = 2 };

    explicit WaitAwaiter(SteadyTimer& timer) noexcept : mTimer(timer) {}
    WaitAwaiter(const WaitAwaiter&) = delete;
    WaitAwaiter& operator=(const WaitAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) {
        mWaiter = detail::Waiter::Of(coroutine);
        // The wait must start before the subscription, since cancel() only ends waits already
        // pending; an interruption arriving in between would otherwise be lost and the task would
        // sleep its full time.
        mTimer.async_wait(boost::asio::bind_executor(
            mTimer.get_executor(), [this](const boost::system::error_code& error) { OnCompleted(error); }));
        if (mWaiter.context->interruption) {
            mSubscription.emplace(mWaiter.context->interruption.get(), [this]() {
                try {
                    mTimer.cancel();
                } catch (...) {
                    rtlog::WriteWithChain(rtlog::kError, "[AsyncAsioTimer::Wait]", std::current_exception());
                }
            });
        }
        // If the handler came first, it saw kStarting and left the wake-up to this step. Otherwise
        // the handler does the waking, and the awaiter may be gone right after this exchange, so
        // no member may be touched.
        if (mState.exchange(kSuspended, std::memory_order_acq_rel) == kCompleted) {
            mSubscription.reset();
            mWaiter.Wake();
        }
    }

    void await_resume() {
        if (mError) {
            if (mError == boost::asio::error::operation_aborted) {
                ThrowInterrupt();
            }
            throw std::system_error(static_cast<std::error_code>(mError));
        }
        mSubscription.reset();
    }

private:
    void OnCompleted(const boost::system::error_code& error) {
        // Stored before the exchange, which publishes it to the thread that resumes the task.
        mError = error;
        if (mState.exchange(kCompleted, std::memory_order_acq_rel) == kSuspended) {
            // Unsubscribing comes before Wake, because the resumed task may destroy the timer that
            // the interruption callback cancels.
            mSubscription.reset();
            mWaiter.Wake();
        }
    }

    SteadyTimer& mTimer;
    std::atomic<int> mState{kStarting};
    detail::Waiter mWaiter;
    std::optional<InterruptionSubscription> mSubscription;
    boost::system::error_code mError;
};

class AsyncAsioTimer final : public IAsyncTimer {
public:
    explicit AsyncAsioTimer(boost::asio::any_io_executor executor) : mExecutor(std::move(executor)) {}

    // Each call keeps its own timer in the coroutine frame. With a shared one, expires_at() in a
    // second wait would cancel the first, which would then throw Interrupt.
    AsyncTask<Unit> Wait(std::uint64_t milliseconds) override {
        SteadyTimer timer(mExecutor);
        timer.expires_at(SaturatingExpiry(milliseconds));
        co_await WaitAwaiter(timer);
    }

private:
    boost::asio::any_io_executor mExecutor;
};

}  // namespace

std::unique_ptr<IAsyncTimer> AsyncAsioTimers::Create() {
    return std::make_unique<AsyncAsioTimer>(mContext.get_executor());
}

}  // namespace vyr
