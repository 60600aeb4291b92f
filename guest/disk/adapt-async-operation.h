#pragma once
// Awaits an operation that answers through a completion handler: `T result = co_await
// AdaptAsyncOperation<T>(start)`, where `start(handler)` starts the operation and the handler takes
// the values that make a T. T is std::error_code, Message, or a pair of Message and a stream.
//
// Three things race to finish the wait, and only the first acts: the handler's call; the
// interruption of the awaiting task, which finishes it as if the operation had answered the generic
// code 105 (operation cancelled); and the destruction of the handler uncalled (the operation dropped
// it, or `start` threw), which finishes it with the generic code 4 (interrupted). A failure of
// `start` is logged at level 1 with the awaiting task's name. The awaiting coroutine is resumed
// through its executor once `start` has returned and the wait is finished, whichever comes last.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "async/async-context.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "common/generic-errc.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "transport/message.h"

namespace vyr::guest {

namespace adapt_detail {

// The result that stands for an operation finished with `code` without its answer.
template <class T>
T StandIn(const std::error_code& code) {
    if constexpr (std::is_same_v<T, std::error_code>) {
        return code;
    } else if constexpr (std::is_same_v<T, Message>) {
        return Message::FromErrorCode(code, 0);
    } else {
        return T{Message::FromErrorCode(code, 0), {}};
    }
}

template <class T>
class State {
public:
    explicit State(detail::Waiter waiter) noexcept : mWaiter(waiter) {}

    // Keeps `value` when nothing finished the wait before; returns whether it did.
    bool Finish(T value) {
        if (mDone.exchange(true, std::memory_order_acq_rel)) {
            return false;
        }
        mResult.emplace(std::move(value));
        Arrive();
        return true;
    }

    // One of the two parties (the start call and the finish) is through; the last one resumes the
    // awaiting coroutine. Nothing may touch the awaiter after its own call of this.
    void Arrive() noexcept {
        if (mParties.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            mWaiter.Wake();
        }
    }

    bool Done() const noexcept { return mDone.load(std::memory_order_acquire); }
    T Take() { return std::move(*mResult); }

private:
    detail::Waiter mWaiter;
    std::atomic<bool> mDone{false};
    std::atomic<int> mParties{2};
    std::optional<T> mResult;
};

// The operation's handler: finishes the wait with its values, or with code 4 when it is destroyed
// uncalled.
template <class T>
class Completer {
public:
    explicit Completer(std::shared_ptr<State<T>> state) noexcept : mState(std::move(state)) {}
    Completer(Completer&& other) noexcept : mState(std::move(other.mState)) {}
    Completer& operator=(Completer&&) = delete;
    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;
    ~Completer() {
        if (mState) {
            mState->Finish(StandIn<T>(make_error_code(GenericErrc::Interrupted)));
        }
    }

    template <class... A>
    void operator()(A&&... values) {
        std::shared_ptr<State<T>> state = std::move(mState);
        if (state) {
            state->Finish(T{std::forward<A>(values)...});
        }
    }

private:
    std::shared_ptr<State<T>> mState;
};

}  // namespace adapt_detail

// Starts an operation with the handler it is given. A named object, not a temporary, so that a
// lambda's type does not become part of the awaiting coroutine's frame.
template <class T>
using StartOperation = std::function<void(adapt_detail::Completer<T>)>;

template <class T>
class AdaptAsyncOperationAwaiter {
public:
    explicit AdaptAsyncOperationAwaiter(StartOperation<T> start) : mStart(std::move(start)) {}
    // Only before the wait has begun.
    AdaptAsyncOperationAwaiter(AdaptAsyncOperationAwaiter&& other) noexcept
        : mStart(std::move(other.mStart)) {}
    AdaptAsyncOperationAwaiter(const AdaptAsyncOperationAwaiter&) = delete;
    AdaptAsyncOperationAwaiter& operator=(const AdaptAsyncOperationAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) {
        AsyncContext* context = coroutine.promise().Context();
        mState = std::make_shared<adapt_detail::State<T>>(detail::Waiter::Of(coroutine));
        adapt_detail::State<T>* state = mState.get();
        // On a context already interrupted the callback runs here and the operation is not started.
        mSubscription.emplace(context->interruption.get(), [state] {
            state->Finish(adapt_detail::StandIn<T>(make_error_code(GenericErrc::OperationCanceled)));
        });
        if (!state->Done()) {
            try {
                mStart(adapt_detail::Completer<T>(mState));
            } catch (...) {
                LogException(GetLoggerFrontend(), 1, std::current_exception(),
                             "[AdaptAsyncOperation] Failed to start " + std::string(context->name) +
                                 "(" + std::to_string(context->id) + ")");
            }
        }
        // The handler keeps its own reference to the state; this one (the awaiter's) keeps it for
        // await_resume.
        state->Arrive();
    }

    T await_resume() {
        mSubscription.reset();
        return mState->Take();
    }

private:
    StartOperation<T> mStart;
    std::shared_ptr<adapt_detail::State<T>> mState;
    std::optional<InterruptionSubscription> mSubscription;
};

template <class T>
AdaptAsyncOperationAwaiter<T> AdaptAsyncOperation(StartOperation<T> start) {
    return AdaptAsyncOperationAwaiter<T>(std::move(start));
}

}  // namespace vyr::guest
