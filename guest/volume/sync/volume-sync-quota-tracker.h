#pragma once
// The quota of synchronisation bytes one replicated disk may have on their way to the replica. The
// dirty items collector acquires quota for every item it fills; the quota travels with the item
// (QuotaHolding) and comes back exactly once: when the item is reset or destroyed, or, for an item
// whose data was sent, when the disk's congestion window reports the bytes confirmed or rolled
// back.
//
// Thread-safe: any thread may release; acquirers are tasks, served strictly in arrival order, each
// resumed on its own executor and never inside Release.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "async/async-task.h"
#include "async/interruption-context.h"
#include "async/waiter.h"
#include "threading/spin-lock.h"
#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest {

// A message that carries synchronisation data hands its quota back through the message's
// reservation owner, so a tracker is one.
class IVolumeSyncQuotaTracker : public win_guest::IReservationOwner {
public:
    // Grants up to `requested` bytes, at least 1 unless `requested` is 0: at once when any quota is
    // free (possibly less than asked), otherwise after a release. An interruption of the waiting task
    // gives back what it was granted and throws Interrupt. Only inside a task.
    virtual AsyncTask<std::uint64_t> Acquire(std::uint64_t requested) = 0;
    // Gives `bytes` back and serves waiters. Never more than was acquired: a surplus is logged and
    // dropped, so the limit never rises.
    void Release(std::uint64_t bytes) noexcept override = 0;
    // Bytes granted and not yet given back.
    virtual std::uint64_t GetUsedBytes() const noexcept = 0;
};

// Quota taken from a tracker, given back once: by Release, by destruction, or never when Detach
// hands the amount to someone else's reckoning.
class QuotaHolding {
public:
    QuotaHolding() noexcept = default;
    QuotaHolding(std::shared_ptr<IVolumeSyncQuotaTracker> tracker, std::uint64_t amount) noexcept
        : mTracker(std::move(tracker)), mAmount(amount) {}
    QuotaHolding(QuotaHolding&& other) noexcept
        : mTracker(std::move(other.mTracker)), mAmount(std::exchange(other.mAmount, 0)) {}
    QuotaHolding& operator=(QuotaHolding&& other) noexcept {
        if (this != &other) {
            Release();
            mTracker = std::move(other.mTracker);
            mAmount = std::exchange(other.mAmount, 0);
        }
        return *this;
    }
    QuotaHolding(const QuotaHolding&) = delete;
    QuotaHolding& operator=(const QuotaHolding&) = delete;
    ~QuotaHolding() { Release(); }

    bool Empty() const noexcept { return !mTracker; }
    std::uint64_t Amount() const noexcept { return mAmount; }
    const std::shared_ptr<IVolumeSyncQuotaTracker>& Tracker() const noexcept { return mTracker; }

    // Gives the amount back to the tracker; the holding is then empty.
    void Release() noexcept {
        if (mTracker) {
            std::shared_ptr<IVolumeSyncQuotaTracker> tracker = std::move(mTracker);
            tracker->Release(std::exchange(mAmount, 0));
        }
    }
    // Empties the holding without giving anything back; the caller now answers for the amount.
    std::uint64_t Detach() noexcept {
        mTracker.reset();
        return std::exchange(mAmount, 0);
    }

private:
    std::shared_ptr<IVolumeSyncQuotaTracker> mTracker;
    std::uint64_t mAmount = 0;
};

class VolumeSyncQuotaTracker final : public IVolumeSyncQuotaTracker {
public:
    // `total`: the limit in bytes.
    explicit VolumeSyncQuotaTracker(std::uint64_t total) noexcept;
    // Nobody may be waiting (their tasks hold a reference while they wait).
    ~VolumeSyncQuotaTracker() override;

    AsyncTask<std::uint64_t> Acquire(std::uint64_t requested) override;
    void Release(std::uint64_t bytes) noexcept override;
    std::uint64_t GetUsedBytes() const noexcept override;

    std::uint64_t Total() const noexcept { return mTotal; }

    // One waiting acquirer, linked into the tracker's list while queued. A class of the tracker:
    // the acquiring coroutine's frame holds it.
    class Waiter {
    public:
        Waiter(VolumeSyncQuotaTracker& tracker, std::uint64_t requested) noexcept
            : mTracker(tracker), mRequested(requested) {}
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        bool await_ready() noexcept;
        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> coroutine) {
            return Suspend(detail::Waiter::Of(coroutine));
        }
        std::uint64_t await_resume();

    private:
        friend class VolumeSyncQuotaTracker;
        bool Suspend(detail::Waiter waiter);

        VolumeSyncQuotaTracker& mTracker;
        const std::uint64_t mRequested;
        std::uint64_t mGranted = 0;
        bool mInterrupted = false;  // guarded by the tracker's lock
        bool mQueued = false;       // likewise
        Waiter* mNext = nullptr;
        Waiter* mPrev = nullptr;
        detail::Waiter mWaiter;
        std::optional<InterruptionSubscription> mSubscription;
    };

private:
    // Grants from `mAvailable` to `waiter`; the lock must be held.
    void GrantLocked(Waiter& waiter) noexcept;
    void OnInterrupted(Waiter& waiter) noexcept;

    const std::uint64_t mTotal;
    mutable SpinLock mLock;
    std::uint64_t mAvailable;
    Waiter* mFirst = nullptr;  // guarded by mLock, as is mLast
    Waiter* mLast = nullptr;
};

// The tracker of a disk without a congestion window: every request is granted in full.
class DummyVolumeSyncQuotaTracker final : public IVolumeSyncQuotaTracker {
public:
    AsyncTask<std::uint64_t> Acquire(std::uint64_t requested) override;
    void Release(std::uint64_t) noexcept override {}
    std::uint64_t GetUsedBytes() const noexcept override { return 0; }
};

// The tracker for a disk whose congestion window holds `windowBytes` (0: no window).
std::shared_ptr<IVolumeSyncQuotaTracker> MakeVolumeSyncQuotaTracker(std::uint64_t windowBytes);

}  // namespace vyr::guest
