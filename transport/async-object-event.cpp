/*
 * Waits for the eventfd to become readable through asio and then takes the signal with a read on
 * the resumed task. Suspend and the completion handler can run at the same time on different
 * threads; each exchanges mState once, and whichever comes second wakes the task, so it is woken
 * exactly once. Readiness is only a hint: the read in await_resume decides the result.
 */
#include "transport/async-object-event.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>

#include "async/interrupt.h"
#include "common/error-category.h"
#include "common/exception.h"
#include "threading/runtime-log.h"

namespace vyr {

struct AsyncObjectEvent::Impl {
    Impl(boost::asio::io_context& context, platform::Event owned)
        : event(std::move(owned)), descriptor(context) {
        // The descriptor watches its own copy of the eventfd, so closing it leaves the event alone.
        descriptor.assign(::dup(event.Fd()));
    }

    // Takes the signal if there is one: one read resets the eventfd atomically.
    bool TestAndReset() const {
        // An eventfd read needs room for 8 bytes; the value itself is not used.
        std::uint64_t count = 0;
        for (;;) {
            if (::read(event.Fd(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
                return true;
            }
            // A read broken off by a system signal is retried. Another failure, such as EAGAIN at
            // a count of 0, means there is nothing to take.
            if (errno != EINTR) {
                return false;
            }
        }
    }

    platform::Event event;
    boost::asio::posix::stream_descriptor descriptor;
};

AsyncObjectEvent::AsyncObjectEvent(boost::asio::io_context& context, platform::Event event)
    : mImpl(std::make_unique<Impl>(context, std::move(event))) {
}

AsyncObjectEvent::~AsyncObjectEvent() {
    // The overloads with an error code keep the destructor from throwing.
    boost::system::error_code ignored;
    mImpl->descriptor.cancel(ignored);
    mImpl->descriptor.close(ignored);
}

platform::Event& AsyncObjectEvent::Event() noexcept {
    return mImpl->event;
}

AsyncObjectEvent::ResetAwaitable AsyncObjectEvent::Wait() {
    return ResetAwaitable(*mImpl);
}

void AsyncObjectEvent::ResetAwaitable::Suspend(detail::Waiter waiter) {
    // Stored before async_wait, because the handler may run on another thread before that call
    // returns.
    mWaiter = waiter;
    mImpl.descriptor.async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [this](const boost::system::error_code& error) {
            OnCompleted(error ? ConvertBoostErrorCode(error) : std::error_code());
        });
    if (mWaiter.context->interruption) {
        mSubscription.emplace(mWaiter.context->interruption.get(), [this]() {
            boost::system::error_code ignored;
            mImpl.descriptor.cancel(ignored);
        });
    }
    // If the handler came first, it found kStarting, stored kCompleted and left the waking to this
    // side. Otherwise kSuspended is now stored and the handler wakes the task. Until this exchange
    // the handler must not touch mSubscription, which may still be under construction.
    if (mState.exchange(kSuspended, std::memory_order_acq_rel) == kCompleted) {
        mSubscription.reset();
        mWaiter.Wake();
    }
}

void AsyncObjectEvent::ResetAwaitable::OnCompleted(std::error_code error) {
    // Written before the exchange, whose release order makes it visible to the side that wakes the
    // task.
    mError = error;
    if (mState.exchange(kCompleted, std::memory_order_acq_rel) == kSuspended) {
        // Dropped before Wake, since the resumed task may destroy this object.
        mSubscription.reset();
        mWaiter.Wake();
    }
}

bool AsyncObjectEvent::ResetAwaitable::await_resume() {
    mSubscription.reset();
    // Checked before the read, so a failed wait does not use up a signal.
    if (mError) {
        ThrowErrorCode(mError);
    }
    return mImpl.TestAndReset();
}

void AsyncObjectEvent::ResetAwaitable::ThrowErrorCode(const std::error_code& error) {
    static const std::error_code aborted =
        ConvertBoostErrorCode(boost::asio::error::operation_aborted);
    if (error == aborted) {
        ThrowInterrupt();
    }
    VYR_THROW_SYSTEM(error, "Failed to wait for event to become ready");
}

}  // namespace vyr
