#pragma once
// Cooperative cancellation. Every task context carries an interruption context; interrupting it runs the
// callbacks that the task's current waits registered, so that the waiting coroutine wakes and ends its wait
// with Interrupt. Contexts form a tree: a child is interrupted when its parent is. Interruption is never
// undone.
//
// Callbacks run on the interrupting thread, outside the context's lock, one after the other, newest
// subscription first. Destroying a subscription while its callback runs on another thread waits for the
// callback to return; destroying it from inside its own callback is allowed.
#include <atomic>
#include <cstdint>
#include <string_view>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "threading/function.h"
#include "threading/spin-lock.h"

namespace vyr::futures::detail {

class InterruptionSubscription;

class InterruptionContext {
public:
    InterruptionContext() noexcept = default;
    virtual ~InterruptionContext();
    InterruptionContext(const InterruptionContext&) = delete;
    InterruptionContext& operator=(const InterruptionContext&) = delete;

    // Interrupts the context once; later calls do nothing.
    void Interrupt() noexcept;
    bool IsInterrupted() const noexcept { return mInterrupted.load(std::memory_order_acquire); }

    friend void intrusive_ptr_add_ref(InterruptionContext* context) noexcept {
        context->mRefs.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(InterruptionContext* context) noexcept {
        if (context->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete context;
        }
    }

protected:
    // Takes a reference unless the count has already dropped to zero.
    bool TryAddRef() noexcept {
        std::uint32_t refs = mRefs.load(std::memory_order_relaxed);
        while (refs != 0) {
            if (mRefs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

private:
    friend class InterruptionSubscription;

    std::atomic<std::uint32_t> mRefs{0};
    SpinLock mLock;
    std::atomic<bool> mInterrupted{false};
    InterruptionSubscription* mHead = nullptr;  // guarded by mLock
    std::atomic<std::uint32_t> mInterruptingThread{0};
};

using InterruptionContextRef = boost::intrusive_ptr<InterruptionContext>;

// A callback registered on a context for as long as the subscription exists. With an empty context the
// callback never runs; on a context already interrupted it runs at once, inside the constructor.
class InterruptionSubscription {
public:
    InterruptionSubscription(InterruptionContext* context, Function<void()> callback);
    ~InterruptionSubscription();
    InterruptionSubscription(const InterruptionSubscription&) = delete;
    InterruptionSubscription& operator=(const InterruptionSubscription&) = delete;

private:
    friend class InterruptionContext;

    InterruptionContext* mContext = nullptr;  // a reference is held while set
    InterruptionSubscription* mNext = nullptr;
    InterruptionSubscription** mLink = nullptr;  // empty while not linked
    bool* mGone = nullptr;                       // set by the interrupting thread while the callback runs
    std::atomic<bool> mFinished{false};
    Function<void()> mCallback;
};

// A new root context.
InterruptionContextRef MakeInterruptionContext();
// A new context interrupted whenever `parent` is; `name` (kept as a view: it must outlive the context) is
// logged when the parent's interruption reaches it; an empty name logs nothing.
InterruptionContextRef MakeChildInterruptionContext(const InterruptionContextRef& parent, std::string_view name);

// A named child of `parent`, or a root context when `parent` is empty.
InterruptionContextRef NewNamedInterruptionContext(const InterruptionContextRef& parent, std::string_view name);
// An unnamed child of `parent`, or a root context when `parent` is empty.
InterruptionContextRef NewInterruptionContext(const InterruptionContextRef& parent);

}  // namespace vyr::futures::detail

namespace vyr {
using futures::detail::InterruptionContext;
using futures::detail::InterruptionContextRef;
using futures::detail::InterruptionSubscription;
}  // namespace vyr
