#include "async/interruption-context.h"

#include <mutex>
#include <optional>

#include "threading/runtime-log.h"
#include "threading/thread-id.h"

namespace vyr::futures::detail {

InterruptionContext::~InterruptionContext() = default;

void InterruptionContext::Interrupt() noexcept {
    mLock.lock();
    if (mInterrupted.exchange(true, std::memory_order_acq_rel)) {
        mLock.unlock();
        return;
    }
    mInterruptingThread.store(CurrentThreadId(), std::memory_order_relaxed);
    // New subscriptions no longer link (they run at once), so the list only shrinks from here on.
    while (InterruptionSubscription* node = mHead) {
        mHead = node->mNext;
        if (mHead != nullptr) {
            mHead->mLink = &mHead;
        }
        node->mLink = nullptr;
        node->mNext = nullptr;
        const bool more = mHead != nullptr;
        mLock.unlock();

        bool gone = false;
        node->mGone = &gone;
        try {
            node->mCallback();
        } catch (...) {
            rtlog::WriteWithChain(rtlog::kError, "[Task] Interruption callback failed", std::current_exception());
        }
        if (!gone) {
            node->mGone = nullptr;
            node->mFinished.store(true, std::memory_order_release);
        }
        if (!more) {
            return;
        }
        mLock.lock();
    }
    mLock.unlock();
}

InterruptionSubscription::InterruptionSubscription(InterruptionContext* context, Function<void()> callback)
    : mCallback(std::move(callback)) {
    if (context == nullptr) {
        return;
    }
    context->mLock.lock();
    if (context->mInterrupted.load(std::memory_order_relaxed)) {
        context->mLock.unlock();
        mFinished.store(true, std::memory_order_relaxed);
        mCallback();
        return;
    }
    mNext = context->mHead;
    if (mNext != nullptr) {
        mNext->mLink = &mNext;
    }
    mLink = &context->mHead;
    context->mHead = this;
    mContext = context;
    intrusive_ptr_add_ref(context);
    context->mLock.unlock();
}

InterruptionSubscription::~InterruptionSubscription() {
    InterruptionContext* context = mContext;
    if (context == nullptr) {
        return;
    }
    context->mLock.lock();
    if (mLink != nullptr) {
        *mLink = mNext;
        if (mNext != nullptr) {
            mNext->mLink = mLink;
        }
        mLink = nullptr;
        mNext = nullptr;
        context->mLock.unlock();
    } else {
        context->mLock.unlock();
        // Interrupt has taken this node: its callback is running or has run.
        if (context->mInterruptingThread.load(std::memory_order_relaxed) == CurrentThreadId()) {
            // Destroyed from inside the callback (or code it called), or after it on the same thread.
            if (mGone != nullptr) {
                *mGone = true;
            }
        } else {
            while (!mFinished.load(std::memory_order_acquire)) {
                CpuRelax();
            }
        }
    }
    mCallback = nullptr;
    intrusive_ptr_release(context);
}

namespace {

class ChildInterruptionContext final : public InterruptionContext {
public:
    ChildInterruptionContext(InterruptionContext* parent, std::string_view name)
        : mName(name), mParentSubscription(parent, [this]() { OnParentInterrupted(); }) {}

private:
    void OnParentInterrupted() noexcept {
        // Work woken by this child's callbacks may drop the child's last reference on this thread; holding
        // one keeps the child alive until its callbacks have run. When the count is already zero, the child
        // is being destroyed on another thread, which waits for this callback to finish.
        const bool held = TryAddRef();
        if (!mName.empty()) {
            rtlog::Format(rtlog::kVerbose, "[Task] Interrupting task '%1%'...", mName);
        }
        Interrupt();
        if (held) {
            intrusive_ptr_release(this);
        }
    }

    std::string_view mName;
    // Declared last so that it is destroyed first: the parent cannot reach this child once it is gone.
    InterruptionSubscription mParentSubscription;
};

}  // namespace

InterruptionContextRef MakeInterruptionContext() { return InterruptionContextRef(new InterruptionContext()); }

InterruptionContextRef MakeChildInterruptionContext(const InterruptionContextRef& parent, std::string_view name) {
    return InterruptionContextRef(new ChildInterruptionContext(parent.get(), name));
}

InterruptionContextRef NewNamedInterruptionContext(const InterruptionContextRef& parent, std::string_view name) {
    if (!parent) {
        return MakeInterruptionContext();
    }
    return MakeChildInterruptionContext(parent, name);
}

InterruptionContextRef NewInterruptionContext(const InterruptionContextRef& parent) {
    return NewNamedInterruptionContext(parent, {});
}

}  // namespace vyr::futures::detail
