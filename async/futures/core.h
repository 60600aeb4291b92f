#pragma once
// The shared state of a future: a continuation and a result meet here; whichever arrives second dispatches
// the continuation, exactly once. The continuation runs on the executor of the core's future context
// (posted when the completing thread runs elsewhere or the core asks to always post), or inline through a
// per-thread trampoline that runs continuations one after another, never nested.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "async/futures/result.h"
#include "async/futures/this-future.h"
#include "common/assert.h"
#include "threading/executor.h"
#include "threading/function.h"
#include "threading/spin-lock.h"

namespace vyr::futures::detail {

// The assertion texts of unexpected core states; other values give a formatted text (per-thread buffer).
const char* FutureStateErrorText(unsigned state) noexcept;

class CoreBase {
public:
    enum State : std::uint8_t { kEmpty = 0, kCallbackSet = 1, kForwarded = 2, kComplete = 3 };

    // (the core, the executor it runs on or null, the dispatch error or null)
    using Continuation = Function<void(CoreBase*, IExecutor*, std::exception_ptr*)>;

    explicit CoreBase(FutureContextRef context, State state) noexcept
        : mState(state), mContext(std::move(context)) {}
    virtual ~CoreBase() = default;
    CoreBase(const CoreBase&) = delete;
    CoreBase& operator=(const CoreBase&) = delete;

    // Stores the continuation; dispatches it at once when the result is already there.
    static void SetCallback(CoreBase* core, Continuation continuation);
    // Runs the continuation on the right executor (see above). `callerExecutor`: the executor the calling
    // thread runs on, or null.
    static void DispatchCallback(CoreBase* core, IExecutor* callerExecutor) noexcept;
    // Takes the continuation out of the core and calls it; does nothing when it was taken already.
    static void InvokeCallback(CoreBase* core, IExecutor* executor, std::exception_ptr* error) noexcept;

    void SetPostAlways(bool postAlways) noexcept { mPostAlways = postAlways; }
    const FutureContextRef& Context() const noexcept { return mContext; }
    State GetState() const noexcept;

    friend void intrusive_ptr_add_ref(CoreBase* core) noexcept { core->mRefs.fetch_add(1, std::memory_order_relaxed); }
    friend void intrusive_ptr_release(CoreBase* core) noexcept {
        if (core->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete core;
        }
    }

    // The per-thread inline trampoline's list hook.
    CoreBase* mInlineNext = nullptr;
    bool mInlineLinked = false;

protected:
    friend class DispatchGuard;
    // Drops one hold on the dispatch count; the last one runs a continuation nobody ran with Interrupt.
    static void DropDispatchHold(CoreBase* core) noexcept;

    std::atomic<std::uint32_t> mRefs{0};
    mutable SpinLock mLock;
    State mState;
    std::atomic<std::uint8_t> mDispatchCount{0};
    bool mPostAlways = false;
    FutureContextRef mContext;
    Continuation mContinuation;
};

using CoreRef = boost::intrusive_ptr<CoreBase>;

template <class T>
class Core final : public CoreBase {
public:
    // A pending core.
    explicit Core(FutureContextRef context) noexcept : CoreBase(std::move(context), kEmpty) {}
    // A ready core.
    Core(FutureContextRef context, Result<T> result) noexcept
        : CoreBase(std::move(context), kComplete), mResult(std::move(result)) {}

    // Stores the result and dispatches a waiting continuation. A second result is dropped when `strict` is
    // clear (a racing completer) and an assertion failure when it is set.
    static void SetResult(Core* core, Result<T> result, IExecutor* callerExecutor, bool strict) {
        bool dispatch = false;
        {
            std::unique_lock<SpinLock> lock(core->mLock);
            switch (core->mState) {
                case kEmpty:
                    core->mResult = std::move(result);
                    core->mState = kComplete;
                    break;
                case kCallbackSet:
                    core->mResult = std::move(result);
                    core->mState = kComplete;
                    dispatch = true;
                    break;
                case kComplete:
                    if (!strict) {
                        return;
                    }
                    [[fallthrough]];
                default: {
                    const unsigned state = core->mState;
                    lock.unlock();
                    AssertWithMessage(FutureStateErrorText(state), __FILE__, __LINE__);
                }
            }
        }
        if (dispatch) {
            DispatchCallback(core, callerExecutor);
        }
    }

    // The result; only read once the core is complete (the state never changes after that).
    Result<T>& GetResult() noexcept { return mResult; }

private:
    Result<T> mResult;
};

// A ready core bound to `context`, with one reference.
template <class T>
boost::intrusive_ptr<Core<T>> MakeCore(FutureContextRef context, Result<T> result) {
    return boost::intrusive_ptr<Core<T>>(new Core<T>(std::move(context), std::move(result)));
}

// The inline trampoline: runs `core`'s continuation now, or after the one this thread is running.
class CoreInlineExecutor {
public:
    static void Run(CoreBase* core) noexcept;
};

}  // namespace vyr::futures::detail
