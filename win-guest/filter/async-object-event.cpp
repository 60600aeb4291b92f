/*
 * Lets a coroutine wait for an event by watching its descriptor for readability on an I/O context.
 * WaitSignalled awaits a ReadableAwaiter, which starts the wait, subscribes to interruption and
 * then settles with the completion handler, through one atomic state, who resumes the task. An
 * interrupt only cancels the wait, so it comes back along the same completion path as an aborted
 * operation, which await_resume turns into the exception.
 */
#include "win-guest/filter/async-object-event.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <system_error>

#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "common/exception.h"
#include "threading/runtime-log.h"

namespace vyr::win_guest {

struct AsyncObjectEvent::Impl {
    Impl(boost::asio::io_context& context, platform::Event e)
        : event(std::move(e)), descriptor(context) {}

    platform::Event event;
    // Watches a duplicate of the event's descriptor, so that closing either never closes the
    // other's.
    boost::asio::posix::stream_descriptor descriptor;
};

// One wait: the completion handler and the suspend step race through the atomic state; exactly one
// of them schedules the resumption.
class AsyncObjectEvent::ReadableAwaiter {
public:
    enum State : int { kStarting = 0, kSuspended = 1, kCompleted = 2 };

    explicit ReadableAwaiter(boost::asio::posix::stream_descriptor& descriptor) noexcept
        : mDescriptor(descriptor) {}
    ReadableAwaiter(const ReadableAwaiter&) = delete;
    ReadableAwaiter& operator=(const ReadableAwaiter&) = delete;

    // Even an event that is already signalled goes through the I/O context, so the context must be
    // running for a wait to end.
    bool await_ready() const noexcept { return false; }

    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) {
        mWaiter = detail::Waiter::Of(coroutine);
        mDescriptor.async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            boost::asio::bind_executor(
                mDescriptor.get_executor(),
                [this](const boost::system::error_code& error) { OnCompleted(error); }));
        // Subscribing comes after async_wait so that a cancel has a pending wait to act on; a
        // cancel that came first would leave the later wait running.
        if (mWaiter.context->interruption) {
            mSubscription.emplace(mWaiter.context->interruption.get(), [this]() {
                try {
                    mDescriptor.cancel();
                } catch (...) {
                    rtlog::WriteWithChain(rtlog::kError, "[AsyncObjectEvent::Wait]",
                                          std::current_exception());
                }
            });
        }
        // Whichever side exchanges second wakes the task. If the handler came first it saw
        // kStarting and left the wake-up to this branch. Otherwise the handler may resume the
        // coroutine at once, so no member may be touched after this exchange returns kStarting.
        if (mState.exchange(kSuspended, std::memory_order_acq_rel) == kCompleted) {
            mSubscription.reset();
            mWaiter.Wake();
        }
    }

    void await_resume() {
        mSubscription.reset();
        if (mError) {
            // Interruption and the destructor both cancel the descriptor, so both arrive as
            // operation_aborted.
            if (mError == boost::asio::error::operation_aborted) {
                ThrowInterrupt();
            }
            VYR_THROW_SYSTEM(static_cast<std::error_code>(mError),
                             "Failed to wait for event to become ready");
        }
    }

private:
    void OnCompleted(const boost::system::error_code& error) {
        // Stored before the exchange, whose release ordering makes the error visible to the side
        // that sees kCompleted.
        mError = error;
        if (mState.exchange(kCompleted, std::memory_order_acq_rel) == kSuspended) {
            mSubscription.reset();
            mWaiter.Wake();
        }
    }

    boost::asio::posix::stream_descriptor& mDescriptor;
    std::atomic<int> mState{kStarting};
    detail::Waiter mWaiter;
    std::optional<InterruptionSubscription> mSubscription;
    boost::system::error_code mError;
};

AsyncObjectEvent::AsyncObjectEvent(boost::asio::io_context& context, platform::Event event)
    : mImpl(std::make_unique<Impl>(context, std::move(event))) {
    const int fd = ::dup(mImpl->event.Fd());
    if (fd < 0) {
        VYR_THROW_SYSTEM(std::error_code(errno, std::generic_category()), "Failed to watch event");
    }
    mImpl->descriptor.assign(fd);
}

AsyncObjectEvent::~AsyncObjectEvent() {
    // The error_code overloads keep the destructor from throwing.
    boost::system::error_code ignored;
    mImpl->descriptor.cancel(ignored);
    mImpl->descriptor.close(ignored);
}

const platform::Event& AsyncObjectEvent::Event() const noexcept {
    return mImpl->event;
}

AsyncTask<Unit> AsyncObjectEvent::WaitSignalled() {
    co_await ReadableAwaiter(mImpl->descriptor);
}

}  // namespace vyr::win_guest
