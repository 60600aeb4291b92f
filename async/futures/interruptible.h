#pragma once
// Awaiting a future that the awaiting task's interruption may cut short: `co_await
// Interruptibly(std::move(future))` ends with the future's result, or with Interrupt as soon as the
// task's interruption context is interrupted (at once when it already is). A result that arrives
// after the interruption is dropped; the producer is not told.
#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "async/async-context.h"
#include "async/futures/promise.h"
#include "async/interrupt.h"
#include "async/interruption-context.h"
#include "async/waiter.h"

namespace vyr::futures {

template <class T>
class InterruptibleAwaiter {
public:
    explicit InterruptibleAwaiter(Future<T> future) noexcept : mFuture(std::move(future)) {}
    InterruptibleAwaiter(const InterruptibleAwaiter&) = delete;
    InterruptibleAwaiter& operator=(const InterruptibleAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> coroutine) {
        VYR_ASSERT(mFuture.Valid() && "Future is valid");
        mState = std::make_shared<State>();
        mState->waiter = vyr::detail::Waiter::Of(coroutine);
        AsyncContext& task = *mState->waiter.context;
        // Both callbacks hold the state, not this awaiter: the one that loses the race may run after
        // the task has resumed and the awaiter is gone.
        mState->subscription.emplace(task.interruption.get(), [state = mState] {
            state->Finish(detail::Result<T>::FromException(std::make_exception_ptr(Interrupt())));
        });
        // The state keeps the core until the task is done with it, whenever its callback runs.
        mState->core.reset(mFuture.Core());
        mFuture = Future<T>();
        detail::CoreBase::SetCallback(
            mState->core.get(), [state = mState](detail::CoreBase* done, IExecutor*, std::exception_ptr* error) {
                if (error != nullptr && *error) {
                    state->Finish(detail::Result<T>::FromException(*error));
                } else {
                    state->Finish(std::move(static_cast<detail::Core<T>*>(done)->GetResult()));
                }
            });
        // Registration is over: the task resumes now if the result is there already, else when
        // the winning callback wakes it.
        return !mState->Arrive();
    }

    T await_resume() {
        // Unsubscribing waits for an interruption callback running elsewhere and breaks the cycle
        // between the state and its subscription.
        mState->subscription.reset();
        return mState->result.Take();
    }

private:
    struct State {
        // Stores the first result only; the task is woken by whichever of the result and the end
        // of registration comes second.
        void Finish(detail::Result<T> value) {
            if (claimed.exchange(true, std::memory_order_acq_rel)) {
                return;
            }
            result = std::move(value);
            if (Arrive()) {
                waiter.Wake();
            }
        }
        // True for the second arrival.
        bool Arrive() noexcept { return arrivals.fetch_add(1, std::memory_order_acq_rel) == 1; }

        vyr::detail::Waiter waiter;
        std::atomic<bool> claimed{false};
        std::atomic<int> arrivals{0};
        detail::Result<T> result;
        std::optional<InterruptionSubscription> subscription;
        boost::intrusive_ptr<detail::Core<T>> core;
    };

    Future<T> mFuture;
    std::shared_ptr<State> mState;
};

template <class T>
InterruptibleAwaiter<T> Interruptibly(Future<T> future) noexcept {
    return InterruptibleAwaiter<T>(std::move(future));
}

}  // namespace vyr::futures
