/*
 * Keeps one flag and one waiter pointer under a spin lock, so a signal either wakes the suspended
 * coroutine or stays for the next wait. Suspend tests the flag and registers the waiter in one
 * locked step, so no Set slips between them. A woken waiter lowers the flag itself in
 * await_resume.
 */
#include "async/async-mpsc-event.h"

#include <mutex>

#include "common/assert.h"

namespace vyr {

AsyncMpscEvent::~AsyncMpscEvent() { VYR_ASSERT(!mWaiter); }

void AsyncMpscEvent::AssertNoWaiter() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    VYR_ASSERT(!mWaiter);
}

void AsyncMpscEvent::Set() noexcept {
    detail::Waiter waiter;
    {
        std::lock_guard<SpinLock> lock(mLock);
        if (mSignalled) {
            return;
        }
        // Stays true until the woken waiter resumes, so a second Set in between returns early and
        // merges with this one.
        mSignalled = true;
        if (mWaiter == nullptr) {
            return;
        }
        waiter = mWaiter->mWaiter;
        mWaiter = nullptr;
    }
    // The waiter cannot run before this call, so its record is still valid; the event may be gone after.
    waiter.Wake();
}

bool AsyncMpscEvent::IsSet() const noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    return mSignalled;
}

bool AsyncMpscEvent::TryConsume() noexcept {
    std::lock_guard<SpinLock> lock(mLock);
    if (mSignalled) {
        mSignalled = false;
        return true;
    }
    return false;
}

bool AsyncMpscEvent::Awaiter::Suspend(detail::Waiter waiter, bool interruptible) {
    if (interruptible && waiter.context->interruption) {
        mSubscription.reset();
        // Subscribed before taking mLock, which the callback's Set needs too. An interruption
        // arriving before the check below leaves the flag set, so the wait ends without
        // suspending.
        mSubscription.emplace(waiter.context->interruption.get(), [this]() {
            mInterrupted = true;
            mEvent.Set();
        });
    }
    std::lock_guard<SpinLock> lock(mEvent.mLock);
    VYR_ASSERT(!mEvent.mWaiter);
    if (mEvent.mSignalled) {
        mEvent.mSignalled = false;
        return false;
    }
    mWaiter = waiter;
    mEvent.mWaiter = this;
    return true;
}

void AsyncMpscEvent::Awaiter::await_resume() {
    // Unsubscribed before the flag is cleared, as a later callback would signal the event again.
    mSubscription.reset();
    {
        std::lock_guard<SpinLock> lock(mEvent.mLock);
        mEvent.mSignalled = false;
    }
    if (mInterrupted) {
        ThrowInterrupt();
    }
}

}  // namespace vyr
