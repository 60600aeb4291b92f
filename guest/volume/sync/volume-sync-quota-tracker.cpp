/*
 * Shares a fixed byte budget among coroutines, suspending those that find it exhausted. Acquire
 * awaits a Waiter, which either takes quota on the spot or links itself into an intrusive list;
 * Release refills the budget, grants from the head of that list and wakes whoever it served. One
 * spin lock guards the budget, the list and the waiter flags. Waiters are queued only while
 * nothing is available and Release drains until one side runs out, so free quota and a queue never
 * coexist outside the lock.
 */
#include "guest/volume/sync/volume-sync-quota-tracker.h"

#include <algorithm>
#include <mutex>

#include "async/interrupt.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

VolumeSyncQuotaTracker::VolumeSyncQuotaTracker(std::uint64_t total) noexcept
    : mTotal(total), mAvailable(total) {
}

VolumeSyncQuotaTracker::~VolumeSyncQuotaTracker() {
    std::lock_guard lock(mLock);
    for (Waiter* waiter = mFirst; waiter != nullptr;) {
        Waiter* next = waiter->mNext;
        waiter->mNext = waiter->mPrev = nullptr;
        waiter->mQueued = false;
        waiter = next;
    }
    mFirst = mLast = nullptr;
}

void VolumeSyncQuotaTracker::GrantLocked(Waiter& waiter) noexcept {
    // A partial grant is normal: with 8 bytes left, requests for 5 and then 6 receive 5 and 3.
    waiter.mGranted = std::min(waiter.mRequested, mAvailable);
    mAvailable -= waiter.mGranted;
}

bool VolumeSyncQuotaTracker::Waiter::await_ready() noexcept {
    std::lock_guard lock(mTracker.mLock);
    // Free quota implies an empty queue, so taking it here overtakes nobody. This path makes no
    // subscription, so an interruption goes unnoticed when quota is free.
    if (mTracker.mAvailable == 0) {
        return false;
    }
    mTracker.GrantLocked(*this);
    return true;
}

bool VolumeSyncQuotaTracker::Waiter::Suspend(detail::Waiter waiter) {
    mWaiter = waiter;
    // Subscribed before queueing, so that an interruption can never miss a queued waiter; on a
    // context already interrupted the callback runs here and marks the waiter at once.
    if (waiter.context->interruption) {
        mSubscription.emplace(waiter.context->interruption.get(),
                              [this] { mTracker.OnInterrupted(*this); });
    }
    std::lock_guard lock(mTracker.mLock);
    if (mInterrupted) {
        return false;
    }
    // Checked again because a release may have come since await_ready; queueing now would sleep
    // beside free quota. Returning false resumes the coroutine at once.
    if (mTracker.mAvailable > 0) {
        mTracker.GrantLocked(*this);
        return false;
    }
    mPrev = mTracker.mLast;
    (mPrev != nullptr ? mPrev->mNext : mTracker.mFirst) = this;
    mTracker.mLast = this;
    mQueued = true;
    return true;
}

std::uint64_t VolumeSyncQuotaTracker::Waiter::await_resume() {
    mSubscription.reset();
    if (mInterrupted) {
        // A release may have granted quota before the interruption came; handing it back through
        // Release also serves the next waiters.
        if (mGranted != 0) {
            mTracker.Release(std::exchange(mGranted, 0));
        }
        ThrowInterrupt();
    }
    return mGranted;
}

void VolumeSyncQuotaTracker::OnInterrupted(Waiter& waiter) noexcept {
    bool wake = false;
    {
        std::lock_guard lock(mLock);
        waiter.mInterrupted = true;
        // Release clears the flag under the same lock, so exactly one side unlinks and wakes a
        // waiter.
        if (waiter.mQueued) {
            (waiter.mPrev != nullptr ? waiter.mPrev->mNext : mFirst) = waiter.mNext;
            (waiter.mNext != nullptr ? waiter.mNext->mPrev : mLast) = waiter.mPrev;
            waiter.mNext = waiter.mPrev = nullptr;
            waiter.mQueued = false;
            wake = true;
        }
    }
    // A waiter already granted is woken by the release that granted it.
    if (wake) {
        waiter.mWaiter.Wake();
    }
}

AsyncTask<std::uint64_t> VolumeSyncQuotaTracker::Acquire(std::uint64_t requested) {
    // The Waiter lives in this coroutine's frame until the await ends, which keeps the list's
    // pointers to it valid.
    co_return co_await Waiter(*this, requested);
}

void VolumeSyncQuotaTracker::Release(std::uint64_t bytes) noexcept {
    Waiter* granted = nullptr;
    Waiter* grantedLast = nullptr;
    std::uint64_t surplus = 0;
    std::uint64_t inUse = 0;
    {
        std::lock_guard lock(mLock);
        inUse = mTotal - mAvailable;
        // With a total of 100 and 30 in use, releasing 50 restores 100 and leaves a surplus of 20.
        if (bytes > inUse) {
            surplus = bytes - inUse;
            mAvailable = mTotal;
        } else {
            mAvailable += bytes;
        }
        while (mFirst != nullptr && mAvailable > 0) {
            Waiter* waiter = mFirst;
            mFirst = waiter->mNext;
            (mFirst != nullptr ? mFirst->mPrev : mLast) = nullptr;
            waiter->mNext = waiter->mPrev = nullptr;
            waiter->mQueued = false;
            GrantLocked(*waiter);
            (grantedLast != nullptr ? grantedLast->mNext : granted) = waiter;
            grantedLast = waiter;
        }
    }
    // Each waiter resumes on its own executor; it may be gone as soon as it was woken, so its link
    // is read first.
    while (granted != nullptr) {
        Waiter* next = std::exchange(granted->mNext, nullptr);
        granted->mWaiter.Wake();
        granted = next;
    }
    if (surplus != 0) {
        GetLoggerFrontend().LogFormat(
            1,
            "[VolumeSyncQuotaTracker] Release of %1% bytes exceeds the %2% bytes in use; %3% bytes "
            "ignored, the limit stays %4%",
            bytes, inUse, surplus, mTotal);
    }
}

std::uint64_t VolumeSyncQuotaTracker::GetUsedBytes() const noexcept {
    std::lock_guard lock(mLock);
    // Counts quota from the moment of the grant, even if its waiter has yet to resume.
    return mTotal - mAvailable;
}

AsyncTask<std::uint64_t> DummyVolumeSyncQuotaTracker::Acquire(std::uint64_t requested) {
    co_return requested;
}

std::shared_ptr<IVolumeSyncQuotaTracker> MakeVolumeSyncQuotaTracker(std::uint64_t windowBytes) {
    // A real tracker with a total of 0 would never have quota to grant, leaving every acquirer
    // waiting.
    if (windowBytes == 0) {
        return std::make_shared<DummyVolumeSyncQuotaTracker>();
    }
    return std::make_shared<VolumeSyncQuotaTracker>(windowBytes);
}

}  // namespace vyr::guest
