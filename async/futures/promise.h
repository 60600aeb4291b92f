#pragma once
// Promise<T> and Future<T>: a one-shot hand-over of a value (or an error) from a producer to a task that
// awaits it. A promise dropped without a value completes its future with Interrupt. The awaiting task
// resumes on its own executor.
#include <coroutine>
#include <utility>

#include "async/async-context.h"
#include "async/futures/core.h"
#include "async/interrupt.h"
#include "async/waiter.h"

namespace vyr::futures {

template <class T>
class Future;

template <class T>
class Promise {
public:
    // A pending core bound to the calling thread's current future context.
    Promise() : mCore(new detail::Core<T>(GetThisFutureContext())) {}
    Promise(Promise&&) noexcept = default;
    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            Abandon();
            mCore = std::move(other.mCore);
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() { Abandon(); }

    bool Valid() const noexcept { return static_cast<bool>(mCore); }

    // The future of this promise (another reference to the same core).
    Future<T> GetFuture() const;

    // Completes the future; the promise becomes empty. `callerExecutor`: the executor the calling thread
    // runs on (null when none): a continuation of that same executor then runs inline.
    void SetValue(T value, IExecutor* callerExecutor = nullptr) {
        Complete(detail::Result<T>::FromValue(std::move(value)), callerExecutor);
    }
    void SetException(std::exception_ptr error, IExecutor* callerExecutor = nullptr) {
        Complete(detail::Result<T>::FromException(std::move(error)), callerExecutor);
    }

private:
    void Complete(detail::Result<T> result, IExecutor* callerExecutor) {
        VYR_ASSERT(mCore && "Promise is valid");
        boost::intrusive_ptr<detail::Core<T>> core = std::move(mCore);
        detail::Core<T>::SetResult(core.get(), std::move(result), callerExecutor, true);
    }

    void Abandon() noexcept {
        if (mCore) {
            boost::intrusive_ptr<detail::Core<T>> core = std::move(mCore);
            detail::Core<T>::SetResult(core.get(), detail::Result<T>::FromException(std::make_exception_ptr(Interrupt())),
                                       nullptr, false);
        }
    }

    boost::intrusive_ptr<detail::Core<T>> mCore;
};

template <class T>
class Future {
public:
    Future() noexcept = default;
    explicit Future(boost::intrusive_ptr<detail::Core<T>> core) noexcept : mCore(std::move(core)) {}

    bool Valid() const noexcept { return static_cast<bool>(mCore); }
    detail::Core<T>* Core() const noexcept { return mCore.get(); }

    class Awaiter {
    public:
        explicit Awaiter(boost::intrusive_ptr<detail::Core<T>> core) noexcept : mCore(std::move(core)) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;

        bool await_ready() const noexcept { return false; }

        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> coroutine) {
            VYR_ASSERT(mCore && "Future is valid");
            const vyr::detail::Waiter waiter = vyr::detail::Waiter::Of(coroutine);
            AsyncContext& task = *waiter.context;
            // The continuation runs in a future context that mirrors the awaiting task.
            FutureContextRef saved =
                ExchangeThisFutureContext(MakeFutureContext(task.executor, task.name, task.id, task.interruption));
            detail::CoreBase* core = mCore.get();
            Awaiter* self = this;
            detail::CoreBase::SetCallback(core, [self, waiter](detail::CoreBase* done, IExecutor*, std::exception_ptr* error) {
                if (error != nullptr && *error) {
                    self->mResult = detail::Result<T>::FromException(*error);
                } else {
                    self->mResult = std::move(static_cast<detail::Core<T>*>(done)->GetResult());
                }
                self->mCore.reset();
                waiter.Wake();
            });
            // The task may already be running on another thread: nothing of this awaiter is touched here.
            ExchangeThisFutureContext(std::move(saved));
        }

        T await_resume() { return mResult.Take(); }

    private:
        boost::intrusive_ptr<detail::Core<T>> mCore;
        detail::Result<T> mResult;
    };

    Awaiter operator co_await() && noexcept { return Awaiter(std::move(mCore)); }

private:
    boost::intrusive_ptr<detail::Core<T>> mCore;
};

template <class T>
Future<T> Promise<T>::GetFuture() const {
    VYR_ASSERT(mCore && "Promise is valid");
    return Future<T>(mCore);
}

// A future that is already complete with `value`, bound to the calling thread's current future context.
template <class T>
Future<T> MakeReadyFuture(T value) {
    return Future<T>(detail::MakeCore<T>(GetThisFutureContext(), detail::Result<T>::FromValue(std::move(value))));
}

}  // namespace vyr::futures
