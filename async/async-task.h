#pragma once
// AsyncTask<T>: a lazily started coroutine with one result. Calling a coroutine function that returns a
// task allocates its frame and binds it to the calling thread's current task context; nothing of the body
// runs until the task is awaited. Awaiting a task of the same context transfers control to it directly on
// the same thread; when it ends, control transfers straight back to the awaiting coroutine.
//
// A task with a context of its own (RunInContext) instead runs through its own context's executor, and the
// awaiting task continues through its own executor when it ends.
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/async-context.h"
#include "async/futures/result.h"
#include "async/unit.h"
#include "common/assert.h"

namespace vyr {

template <class T = Unit>
class AsyncTask;

// Destroys the frame a handle points to (awaited frames kept by an awaiter).
class CoroutineFrameOwner {
public:
    CoroutineFrameOwner() noexcept = default;
    explicit CoroutineFrameOwner(std::coroutine_handle<> frame) noexcept : mFrame(frame) {}
    CoroutineFrameOwner(CoroutineFrameOwner&& other) noexcept : mFrame(std::exchange(other.mFrame, {})) {}
    CoroutineFrameOwner& operator=(CoroutineFrameOwner&& other) noexcept {
        if (this != &other) {
            Reset();
            mFrame = std::exchange(other.mFrame, {});
        }
        return *this;
    }
    ~CoroutineFrameOwner() { Reset(); }

    void Reset() noexcept {
        if (mFrame) {
            std::exchange(mFrame, {}).destroy();
        }
    }

private:
    std::coroutine_handle<> mFrame;
};

namespace detail {

// The result of a task of T: nothing yet, a value, or an exception.
template <class T>
class TaskResultStorage {
public:
    template <class U = T>
    void return_value(U&& value) {
        mResult.template emplace<1>(std::forward<U>(value));
    }
    void unhandled_exception() noexcept { mResult.template emplace<2>(std::current_exception()); }

    T TakeResult() {
        switch (mResult.index()) {
            case 1:
                return std::move(std::get<1>(mResult));
            case 2:
                std::rethrow_exception(std::get<2>(mResult));
            default:
                futures::ThrowNoResult();
        }
    }

private:
    std::variant<std::monostate, T, std::exception_ptr> mResult;
};

// A task of Unit keeps only its failure; an empty pointer means success.
template <>
class TaskResultStorage<Unit> {
public:
    void return_void() noexcept {}
    void unhandled_exception() noexcept { mError = std::current_exception(); }

    Unit TakeResult() {
        if (mError) {
            std::rethrow_exception(mError);
        }
        return Unit{};
    }

private:
    std::exception_ptr mError;
};

// Transfers control to the stored continuation (taking it out of the promise), or back to whoever resumed
// the frame when there is none. The frame stays suspended at its end until its owner destroys it.
struct SymmetricFinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
        std::coroutine_handle<> next = std::exchange(self.promise().mContinuation, {});
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <class T>
class AsyncTaskPromise : public TaskResultStorage<T> {
public:
    // Binds the task to the current context; throws the "no task context found" error outside a task.
    AsyncTaskPromise() : mContext(&AsyncContext::Current()) {}

    AsyncTask<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    SymmetricFinalAwaiter final_suspend() const noexcept { return {}; }

    AsyncContext* Context() const noexcept { return mContext; }
    void SetContext(AsyncContext* context) noexcept { mContext = context; }

    AsyncContext* mContext;
    std::coroutine_handle<> mContinuation;
};

}  // namespace detail

template <class T>
class [[nodiscard]] AsyncTask {
public:
    using ValueType = T;
    using promise_type = detail::AsyncTaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    AsyncTask() noexcept = default;
    explicit AsyncTask(Handle frame) noexcept : mFrame(frame) {}
    AsyncTask(AsyncTask&& other) noexcept : mFrame(std::exchange(other.mFrame, {})) {}
    AsyncTask& operator=(AsyncTask&& other) noexcept {
        if (this != &other) {
            Reset();
            mFrame = std::exchange(other.mFrame, {});
        }
        return *this;
    }
    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;
    ~AsyncTask() { Reset(); }

    bool Valid() const noexcept { return static_cast<bool>(mFrame); }

    // Awaits a task of the awaiting task's own context (asserted).
    class Awaiter {
    public:
        explicit Awaiter(Handle frame) noexcept : mFrame(frame), mOwner(frame) {}

        bool await_ready() const noexcept { return false; }

        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            VYR_ASSERT(self.promise().Context() == mFrame.promise().Context());
            mFrame.promise().mContinuation = self;
            return mFrame;
        }

        T await_resume() {
            CoroutineFrameOwner owner = std::move(mOwner);
            return mFrame.promise().TakeResult();
        }

    protected:
        Handle mFrame;
        CoroutineFrameOwner mOwner;
    };

    // Awaits a task created in another context as part of the awaiting task: the awaited frame takes over
    // the awaiting frame's context.
    class InheritingAwaiter : public Awaiter {
    public:
        using Awaiter::Awaiter;

        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            this->mFrame.promise().SetContext(self.promise().Context());
            this->mFrame.promise().mContinuation = self;
            return this->mFrame;
        }
    };

    Awaiter operator co_await() && noexcept { return Awaiter(std::exchange(mFrame, {})); }
    InheritingAwaiter Inheriting() && noexcept { return InheritingAwaiter(std::exchange(mFrame, {})); }

private:
    void Reset() noexcept {
        if (mFrame) {
            std::exchange(mFrame, {}).destroy();
        }
    }

    Handle mFrame;
};

template <class T>
AsyncTask<T> detail::AsyncTaskPromise<T>::get_return_object() noexcept {
    return AsyncTask<T>(AsyncTask<T>::Handle::from_promise(*this));
}

// ---------------------------------------------------------------------------------------------------------
// Tasks with a context of their own.

template <class T>
class ScheduledTask;

namespace detail {

template <class T>
class ScheduledTaskPromise : public TaskResultStorage<T> {
public:
    // The first argument of the coroutine is the task's own context; the frame takes it over.
    template <class... Rest>
    explicit ScheduledTaskPromise(AsyncContextPtr& context, Rest&...) noexcept : mContext(std::move(context)) {}

    ScheduledTask<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }

    // Hands the awaiting coroutine back to its own executor.
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<ScheduledTaskPromise> self) noexcept {
            ScheduledTaskPromise& promise = self.promise();
            std::coroutine_handle<> next = std::exchange(promise.mContinuation, {});
            AsyncContext* nextContext = std::exchange(promise.mContinuationContext, nullptr);
            // The continuation may destroy this frame at once on another thread: nothing of it is touched
            // after this call.
            if (next) {
                ScheduleTaskResumption(next, *nextContext);
            }
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }

    AsyncContext* Context() const noexcept { return mContext.get(); }

    AsyncContextPtr mContext;
    std::coroutine_handle<> mContinuation;
    AsyncContext* mContinuationContext = nullptr;
};

}  // namespace detail

template <class T>
class [[nodiscard]] ScheduledTask {
public:
    using promise_type = detail::ScheduledTaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit ScheduledTask(Handle frame) noexcept : mFrame(frame) {}
    ScheduledTask(ScheduledTask&& other) noexcept : mFrame(std::exchange(other.mFrame, {})) {}
    ScheduledTask& operator=(ScheduledTask&&) = delete;
    ScheduledTask(const ScheduledTask&) = delete;
    ~ScheduledTask() {
        if (mFrame) {
            mFrame.destroy();
        }
    }

    class ScheduledAwaiter {
    public:
        explicit ScheduledAwaiter(Handle frame) noexcept : mFrame(frame), mOwner(frame) {}

        bool await_ready() const noexcept { return false; }

        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> self) noexcept {
            promise_type& promise = mFrame.promise();
            promise.mContinuation = self;
            promise.mContinuationContext = self.promise().Context();
            ScheduleTaskResumption(mFrame, *promise.Context());
        }

        T await_resume() {
            CoroutineFrameOwner owner = std::move(mOwner);
            return mFrame.promise().TakeResult();
        }

    private:
        Handle mFrame;
        CoroutineFrameOwner mOwner;
    };

    ScheduledAwaiter operator co_await() && noexcept { return ScheduledAwaiter(std::exchange(mFrame, {})); }

private:
    Handle mFrame;
};

template <class T>
ScheduledTask<T> detail::ScheduledTaskPromise<T>::get_return_object() noexcept {
    return ScheduledTask<T>(ScheduledTask<T>::Handle::from_promise(*this));
}

template <class F>
using TaskResultOf = typename std::invoke_result_t<F&>::ValueType;

namespace detail {

// A task factory behind an interface, for the coroutines below that keep the caller's factory until their
// task is made. Their frames hold this pointer instead of the factory: a factory's type (a lambda, a local
// class) has no linkage, and outside the main file (in a unity group) GCC's -Wsubobject-linkage rejects a
// frame with a member of such a type. One frame body then also serves every factory of one task type.
template <class R>
class TaskFactory {
public:
    virtual ~TaskFactory() = default;
    virtual R Make() = 0;
};

template <class R, class F>
class TaskFactoryOf final : public TaskFactory<R> {
public:
    explicit TaskFactoryOf(F&& factory) : mFactory(std::move(factory)) {}
    R Make() override { return mFactory(); }

private:
    F mFactory;
};

template <class F>
using FactoryTaskOf = std::invoke_result_t<F&>;

template <class F>
std::unique_ptr<TaskFactory<FactoryTaskOf<F>>> EraseTaskFactory(F factory) {
    return std::make_unique<TaskFactoryOf<FactoryTaskOf<F>, F>>(std::move(factory));
}

template <class T, class R>
ScheduledTask<T> RunInContextBody(AsyncContextPtr /*context*/, std::unique_ptr<TaskFactory<R>> factory) {
    if constexpr (std::is_same_v<T, Unit>) {
        co_await factory->Make();
    } else {
        co_return co_await factory->Make();
    }
}

}  // namespace detail

// A task that runs the task made by `factory` (called inside the new context, on its executor) and is
// awaited from another task: the awaiting task continues on its own executor afterwards. An empty context
// (allocation failure) throws std::bad_alloc.
template <class F>
ScheduledTask<TaskResultOf<F>> RunInContext(AsyncContextPtr context, F factory) {
    if (!context) {
        throw std::bad_alloc();
    }
    return detail::RunInContextBody<TaskResultOf<F>>(std::move(context),
                                                     detail::EraseTaskFactory(std::move(factory)));
}

// ---------------------------------------------------------------------------------------------------------
// Detached tasks.

namespace detail {

// The wrapper of a detached task: owns the task's context, is started through the context's executor and
// at its end frees its context and its frame (it never suspends there).
struct DetachedTask {
    struct promise_type {
        template <class... Rest>
        explicit promise_type(AsyncContextPtr& context, Rest&...) noexcept : mContext(std::move(context)) {}

        DetachedTask get_return_object() noexcept {
            return DetachedTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() noexcept {}
        // The body catches everything itself.
        void unhandled_exception() noexcept { std::terminate(); }

        AsyncContext* Context() const noexcept { return mContext.get(); }

        AsyncContextPtr mContext;
    };

    std::coroutine_handle<promise_type> frame;
};

template <class R>
DetachedTask DetachedBody(AsyncContextPtr /*context*/, std::unique_ptr<TaskFactory<R>> factory) {
    try {
        co_await factory->Make();
    } catch (...) {
        LogUnhandledTaskError(AsyncContext::Current());
    }
}

// What a blocking wait learns of its task. The waiting thread owns it and keeps it until `finished` is set
// under the mutex; the task touches it for the last time while holding that mutex.
struct BlockingOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::exception_ptr error;
};

template <class R>
DetachedTask BlockingBody(AsyncContextPtr /*context*/, std::unique_ptr<TaskFactory<R>> factory,
                          BlockingOutcome* outcome) {
    std::exception_ptr error;
    try {
        co_await factory->Make();
    } catch (...) {
        error = std::current_exception();
    }
    // The error is handed over whole: from here on the waiting thread holds its only reference, so the
    // exception is read and freed by that thread alone.
    std::lock_guard lock(outcome->mutex);
    outcome->error = std::move(error);
    outcome->finished = true;
    outcome->changed.notify_one();
}

inline void StartDetached(DetachedTask task) noexcept {
    ScheduleTaskResumption(task.frame, *task.frame.promise().Context());
}

}  // namespace detail

// Starts the task made by `factory` in `context` (called on the context's executor, never inside this
// call). Its error, unless it is the interruption of a cancelled task, is logged.
template <class F>
void LaunchDetached(AsyncContextPtr context, F factory) {
    if (!context) {
        throw std::bad_alloc();
    }
    detail::StartDetached(
        detail::DetachedBody(std::move(context), detail::EraseTaskFactory(std::move(factory))));
}

// For a thread outside the task system: runs the task made by `factory` in `context` and blocks until it
// has ended; its exception is rethrown here. Must not be called from a thread that the context's executor
// needs to run the task.
template <class F>
void RunTaskAndWait(AsyncContextPtr context, F factory) {
    if (!context) {
        throw std::bad_alloc();
    }
    detail::BlockingOutcome outcome;
    detail::StartDetached(
        detail::BlockingBody(std::move(context), detail::EraseTaskFactory(std::move(factory)), &outcome));
    std::unique_lock lock(outcome.mutex);
    outcome.changed.wait(lock, [&] { return outcome.finished; });
    if (outcome.error) {
        std::rethrow_exception(std::move(outcome.error));
    }
}

}  // namespace vyr
