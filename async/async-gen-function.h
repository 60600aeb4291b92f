#pragma once
// AsyncGenFunction<R(A...)>: a coroutine that is called again and again and answers each call. The consumer
// calls `co_await gen(args...)`, which runs the body on the consumer's thread and in the consumer's task
// context until it answers; the result is the answer, or empty once the body has returned without
// answering (the sequence has ended). An exception of the body is rethrown at the call.
//
// Inside the body, `co_await AsyncGenArgs{}` gives the arguments of the first call and
// `auto next = co_yield answer;` answers the current call and gives the arguments of the next one.
#include <coroutine>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "async/async-context.h"
#include "async/async-task.h"

namespace vyr {

// Awaited inside a generator body: the arguments of the current call.
struct AsyncGenArgs {};

template <class Signature>
class AsyncGenFunction;

template <class R, class... A>
class [[nodiscard]] AsyncGenFunction<R(A...)> {
public:
    using Args = std::tuple<A...>;

    class promise_type {
    public:
        // The slot: empty, the consumer's arguments, the body's answer, or the body's exception.
        enum State : int { kEmpty = 0, kArgs = 1, kAnswer = 2, kException = 3 };

        promise_type() : mContext(&AsyncContext::Current()) {}

        AsyncGenFunction get_return_object() noexcept {
            return AsyncGenFunction(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        detail::SymmetricFinalAwaiter final_suspend() const noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { mSlot.template emplace<kException>(std::current_exception()); }

        // Stores `error` as the body's failure, dropping arguments still held.
        void SetException(std::exception_ptr error) noexcept { mSlot.template emplace<kException>(std::move(error)); }

        State GetState() const noexcept { return static_cast<State>(mSlot.index()); }
        AsyncContext* Context() const noexcept { return mContext; }
        void SetContext(AsyncContext* context) noexcept { mContext = context; }

        // Takes the arguments of the current call out of the slot.
        Args TakeArgs() {
            if (GetState() != kArgs) {
                futures::ThrowNoResult();
            }
            Args args = std::move(std::get<kArgs>(mSlot));
            mSlot.template emplace<kEmpty>();
            return args;
        }

        struct ArgsAwaiter {
            promise_type& promise;
            bool await_ready() const noexcept { return true; }
            void await_suspend(std::coroutine_handle<>) const noexcept {}
            Args await_resume() { return promise.TakeArgs(); }
        };

        // Answers the current call and suspends until the next one.
        struct YieldAwaiter {
            promise_type& promise;
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
                std::coroutine_handle<> next = std::exchange(promise.mContinuation, {});
                return next ? next : std::noop_coroutine();
            }
            Args await_resume() { return promise.TakeArgs(); }
        };

        template <class U>
        YieldAwaiter yield_value(U&& answer) {
            mSlot.template emplace<kAnswer>(std::forward<U>(answer));
            return YieldAwaiter{*this};
        }

        ArgsAwaiter await_transform(AsyncGenArgs) noexcept { return ArgsAwaiter{*this}; }
        template <class U>
        U&& await_transform(U&& awaitable) noexcept {
            return std::forward<U>(awaitable);
        }

        AsyncContext* mContext;
        std::coroutine_handle<> mContinuation;
        std::variant<std::monostate, Args, R, std::exception_ptr> mSlot;
    };

    using Handle = std::coroutine_handle<promise_type>;

    AsyncGenFunction() noexcept = default;
    explicit AsyncGenFunction(Handle frame) noexcept : mFrame(frame) {}
    AsyncGenFunction(AsyncGenFunction&& other) noexcept : mFrame(std::exchange(other.mFrame, {})) {}
    AsyncGenFunction& operator=(AsyncGenFunction&& other) noexcept {
        if (this != &other) {
            Reset();
            mFrame = std::exchange(other.mFrame, {});
        }
        return *this;
    }
    AsyncGenFunction(const AsyncGenFunction&) = delete;
    AsyncGenFunction& operator=(const AsyncGenFunction&) = delete;
    ~AsyncGenFunction() { Reset(); }

    // One call: runs the body (inheriting the awaiting task's context) until it answers or ends.
    class CallAwaiter {
    public:
        CallAwaiter(Handle frame, Args args) : mFrame(frame), mArgs(std::move(args)) {}

        bool await_ready() const noexcept { return !mFrame || mFrame.done(); }

        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) {
            promise_type& promise = mFrame.promise();
            promise.mSlot.template emplace<promise_type::kArgs>(std::move(mArgs));
            promise.SetContext(self.promise().Context());
            promise.mContinuation = self;
            return mFrame;
        }

        std::optional<R> await_resume() {
            if (!mFrame) {
                return std::nullopt;
            }
            auto& slot = mFrame.promise().mSlot;
            switch (slot.index()) {
                case promise_type::kAnswer: {
                    std::optional<R> answer(std::move(std::get<promise_type::kAnswer>(slot)));
                    slot.template emplace<promise_type::kEmpty>();
                    return answer;
                }
                case promise_type::kException: {
                    std::exception_ptr error = std::get<promise_type::kException>(slot);
                    slot.template emplace<promise_type::kEmpty>();
                    std::rethrow_exception(error);
                }
                default:
                    // The body returned without answering (arguments it never took are dropped).
                    slot.template emplace<promise_type::kEmpty>();
                    return std::nullopt;
            }
        }

    private:
        Handle mFrame;
        Args mArgs;
    };

    template <class... U>
    CallAwaiter operator()(U&&... args) {
        return CallAwaiter(mFrame, Args(std::forward<U>(args)...));
    }

    // True once the body has returned (or failed).
    bool Done() const noexcept { return !mFrame || mFrame.done(); }

    promise_type& Promise() noexcept { return mFrame.promise(); }

private:
    void Reset() noexcept {
        if (mFrame) {
            std::exchange(mFrame, {}).destroy();
        }
    }

    Handle mFrame;
};

}  // namespace vyr
