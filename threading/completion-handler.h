#pragma once
// CompletionHandler<A...>: a move-only, single-use callback over a reference-counted callable. Calling it
// passes the values and releases the callable, so it can be called at most once; an empty handler holds no
// callable. UnsafeStdCallbackGuard makes sure a (std::error_code) handler is called exactly once: by its
// owner, or with a default code when the guard is dropped uncalled.
#include <atomic>
#include <system_error>
#include <utility>

#include "common/assert.h"
#include "threading/callable-holder.h"

namespace vyr {

template <class... A>
class CompletionHandler {
public:
    CompletionHandler() noexcept = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CompletionHandler>>>
    explicit CompletionHandler(F&& callable)
        : mHolder(detail::MakeCallableHolder<A...>(std::forward<F>(callable))) {}

    CompletionHandler(CompletionHandler&&) noexcept = default;
    CompletionHandler& operator=(CompletionHandler&&) noexcept = default;
    CompletionHandler(const CompletionHandler&) = delete;
    CompletionHandler& operator=(const CompletionHandler&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(mHolder); }

    // Calls the callable once and releases it. Calling an empty handler does nothing.
    void operator()(A... args) {
        detail::CallableHolderPtr<A...> holder = std::move(mHolder);
        if (holder) {
            (*holder)(std::forward<A>(args)...);
        }
    }

private:
    detail::CallableHolderPtr<A...> mHolder;
};

class UnsafeStdCallbackGuard {
public:
    explicit UnsafeStdCallbackGuard(CompletionHandler<std::error_code> handler,
                                    std::error_code defaultCode = {}) noexcept
        : mHandler(std::move(handler)), mDefault(defaultCode) {}

    UnsafeStdCallbackGuard(UnsafeStdCallbackGuard&& other) noexcept
        : mHandler(std::move(other.mHandler)),
          mInvoked(other.mInvoked.exchange(true)),
          mDefault(other.mDefault) {}

    UnsafeStdCallbackGuard& operator=(UnsafeStdCallbackGuard&&) = delete;
    UnsafeStdCallbackGuard(const UnsafeStdCallbackGuard&) = delete;
    UnsafeStdCallbackGuard& operator=(const UnsafeStdCallbackGuard&) = delete;

    ~UnsafeStdCallbackGuard() {
        if (!mInvoked.exchange(true)) {
            mHandler(mDefault);
        }
    }

    void operator()(std::error_code code) {
        VYR_ASSERT(!mInvoked.exchange(true));
        mHandler(code);
    }

private:
    CompletionHandler<std::error_code> mHandler;
    std::atomic<bool> mInvoked{false};
    std::error_code mDefault;
};

}  // namespace vyr
