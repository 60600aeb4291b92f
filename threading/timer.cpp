/*
 * Runs one timed wait at a time on a Boost.Asio timer, with a mutex around the calls that arm or
 * cancel it. Wait either posts the handler straight to the context or sets a new expiry and queues
 * the handler; Cancel, a later positive Wait or the timer's destruction ends what is pending with
 * operation_aborted.
 */
#include "threading/timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

#include "threading/runtime-log.h"

namespace vyr {

struct Timer::Impl {
    explicit Impl(boost::asio::io_context& context) : context(context), timer(context) {}

    boost::asio::io_context& context;
    // Boost.Asio timers are not safe for concurrent use; callers may arm and cancel from any
    // thread.
    std::mutex mutex;
    boost::asio::steady_timer timer;
};

namespace {

using SteadyTimer = boost::asio::steady_timer;

// The limit is compared in milliseconds before any conversion: INT64_MAX ms multiplied into a
// finer clock unit would overflow and could give an expiry in the past.
SteadyTimer::time_point SaturatingExpiry(std::int64_t milliseconds) {
    const SteadyTimer::time_point now = SteadyTimer::clock_type::now();
    const std::int64_t maxRemainingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTimer::time_point::max() - now)
            .count();
    if (milliseconds >= maxRemainingMs) {
        return SteadyTimer::time_point::max();
    }
    return now + std::chrono::duration_cast<SteadyTimer::duration>(
                     std::chrono::milliseconds(milliseconds));
}

}  // namespace

Timer::Timer(IAsioService& service) : mImpl(std::make_unique<Impl>(service.io_context())) {
}

Timer::~Timer() = default;

void Timer::Wait(std::int64_t milliseconds, detail::CallableHolderPtr<std::error_code> handler) {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (milliseconds <= 0) {
        // A wait of 0 leaves the expiry and any pending wait alone.
        boost::asio::post(mImpl->context,
                          [handler = std::move(handler)]() { (*handler)(std::error_code()); });
        return;
    }
    // Setting the expiry cancels a wait still pending.
    mImpl->timer.expires_at(SaturatingExpiry(milliseconds));
    // Asio never calls the handler from inside async_wait, so it runs without this call's lock and
    // may call Wait or Cancel itself.
    mImpl->timer.async_wait([handler = std::move(handler)](const boost::system::error_code& error) {
        (*handler)(static_cast<std::error_code>(error));
    });
}

void Timer::Cancel() {
    try {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->timer.cancel();
    } catch (...) {
        // A failed cancel is logged here and not passed on to the caller.
        rtlog::WriteWithChain(rtlog::kError, "[Timer::Cancel]", std::current_exception());
    }
}

}  // namespace vyr
