/*
 * Grants byte reservations against a high mark and tells listeners when room runs short or
 * returns. A grant goes from BufferLimit::Allocate through Impl::Reserve into a Reservation, whose
 * Release or destruction sends the bytes back to Impl::Release. The Impl operations that can
 * change the state share one pattern: take the mutex, update usage and state, queue a Delivery,
 * then let DeliverAfter call the listeners with the mutex free. Granted reservations share
 * ownership of the Impl, so a BufferLimit may be destroyed while bytes are still out.
 */
#include "buffers/buffer-limit.h"

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "common/logging/log-singleton.h"

namespace vyr {

using State = IBufferNotifications::State;

// Tallies the requester's counter only; the limit's own usage must already have been charged by
// Impl::Reserve. Relaxed order is enough because the counter is a plain figure that guards no
// other data.
IBufferLimit::Reservation::Reservation(std::uint64_t size, std::shared_ptr<Counter> counter,
                                       std::shared_ptr<ILimitLock> lock) noexcept
    : mSize(size), mCounter(std::move(counter)), mLock(std::move(lock)) {
    if (mCounter) {
        mCounter->fetch_add(mSize, std::memory_order_relaxed);
    }
}

// Moving a shared_ptr empties the source, but moving an integer only copies it, so the size is
// exchanged for 0. The source then reads as refused with size 0.
IBufferLimit::Reservation::Reservation(Reservation&& other) noexcept
    : mSize(std::exchange(other.mSize, 0)),
      mCounter(std::move(other.mCounter)),
      mLock(std::move(other.mLock)) {
}

IBufferLimit::Reservation& IBufferLimit::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back before the new ones are taken over; without this they
        // would stay charged for good. The self-check keeps an assignment to itself from giving
        // away its own bytes.
        Release();
        mSize = std::exchange(other.mSize, 0);
        mCounter = std::move(other.mCounter);
        mLock = std::move(other.mLock);
    }
    return *this;
}

void IBufferLimit::Reservation::Release() noexcept {
    // Zeroing the size first makes a second call, or the destructor after an explicit call, do
    // nothing.
    const std::uint64_t size = std::exchange(mSize, 0);
    if (size != 0) {
        if (mCounter) {
            mCounter->fetch_sub(size, std::memory_order_relaxed);
        }
        if (mLock) {
            // mLock still owns the limit here, so the Impl stays alive through its Release and the
            // listener calls made from it, even if this is the last owner.
            mLock->Release(size);
        }
    }
    mCounter.reset();
    mLock.reset();
}

// Owned jointly by the BufferLimit and its outstanding reservations, which see it only as an
// ILimitLock. ApplyMarks and the methods ending in Locked expect the caller to hold mMutex, which
// is not recursive.
class BufferLimit::Impl final : public IBufferLimit::ILimitLock,
                                public std::enable_shared_from_this<Impl> {
public:
    Impl(const char* name, std::shared_ptr<Counter> usage, bool quiet)
        : mName(name != nullptr ? name : ""),
          mUsage(usage ? std::move(usage) : std::make_shared<Counter>(0)),
          mQuiet(quiet) {}

    void SetLimits(std::uint64_t low, std::uint64_t high, std::uint64_t notify) {
        std::unique_lock lock(mMutex);
        ApplyMarks(low, high, notify);
        const std::uint64_t usage = mUsage->load();
        // The state is worked out afresh from usage and the new marks, without regard to low. With
        // usage 600, lowering high to 500 gives Exceeded; with usage 900, raising notify to 1500
        // and high to 2000 gives Available even if low is 100.
        State next = State::Available;
        if (usage > mHigh) {
            next = State::Exceeded;
        } else if (mNotify != mHigh && usage >= mNotify) {
            next = State::AlmostExceeded;
        }
        if (next != mState) {
            mState = next;
            NotifyLocked(usage, 0);
        }
        DeliverAfter(lock);
    }

    void GetLimits(std::uint64_t& low, std::uint64_t& high) {
        std::lock_guard lock(mMutex);
        low = mLow;
        high = mHigh;
    }

    void Subscribe(std::weak_ptr<IBufferNotifications> weak) {
        // The strong pointer keeps the listener alive while its address serves as the key, so the
        // address cannot be reused in the meantime.
        std::shared_ptr<IBufferNotifications> listener = weak.lock();
        if (!listener) {
            return;
        }
        std::unique_lock lock(mMutex);
        const IBufferNotifications* key = listener.get();
        auto found = mListeners.find(key);
        if (found != mListeners.end() && found->second.lock() == listener) {
            return;
        }
        // A stale entry of a listener that has gone away may sit at the same address: the new one
        // replaces it.
        mListeners[key] = std::move(weak);
        // Only Exceeded is replayed to a newcomer; one that joins during AlmostExceeded hears
        // nothing until the next change. The entry goes through the queue, behind earlier changes,
        // and is addressed to this listener alone.
        if (mState == State::Exceeded) {
            mPending.push_back({{mState, mLow, mHigh, mUsage->load(), 0, mName, false, this},
                                {std::move(listener)},
                                false});
        }
        DeliverAfter(lock);
    }

    // Takes `size` bytes or nothing; a grant of 0 bytes counts as a refusal for the caller.
    bool Reserve(std::uint64_t size) {
        std::unique_lock lock(mMutex);
        const bool granted = ReserveLocked(size);
        DeliverAfter(lock);
        return granted;
    }

    void Release(std::uint64_t size) override {
        std::unique_lock lock(mMutex);
        const std::uint64_t before = mUsage->fetch_sub(size);
        // The state relaxes only at low, not as soon as usage drops under notify or high, which
        // keeps it from flapping. With low 500 and usage 600, releasing 99 changes nothing, while
        // releasing 100 lands on 500 and gives Available.
        if (before - size <= mLow && mState != State::Available) {
            mState = State::Available;
            NotifyLocked(before, size);
        }
        DeliverAfter(lock);
    }

    State GetState() {
        std::lock_guard lock(mMutex);
        return mState;
    }

    const std::shared_ptr<Counter>& Usage() const noexcept { return mUsage; }

private:
    bool ReserveLocked(std::uint64_t size) {
        // A request that could not fit even into an empty limit is refused without a state change,
        // since waiting for releases would not help it.
        if (size > mHigh) {
            return false;
        }
        const std::uint64_t usage = mUsage->load();
        // Usage may stand above high after SetLimits lowered it; the subtraction below then must
        // not wrap.
        const bool exceeds = usage > mHigh || size > mHigh - usage;
        if (exceeds) {
            // Repeated refusals while already Exceeded queue nothing, so listeners hear of the
            // shortage once.
            if (mState != State::Exceeded) {
                mState = State::Exceeded;
                NotifyLocked(usage, size);
            }
            return false;
        }
        const std::uint64_t after = usage + size;
        const bool crossed = mNotify != mHigh && after >= mNotify;
        if (crossed) {
            // A grant announces AlmostExceeded only when it carries usage across notify. After a
            // refusal, a smaller grant that starts at or above notify therefore leaves the state
            // Exceeded.
            if ((usage < mNotify || size == 0) && mState != State::AlmostExceeded) {
                mState = State::AlmostExceeded;
                NotifyLocked(usage, size);
            }
        } else if (size == 0 && mState != State::Available) {
            mState = State::Available;
            NotifyLocked(usage, 0);
        }
        if (size == 0) {
            return false;
        }
        mUsage->fetch_add(size);
        return true;
    }

    // The marks rule: kept when low or high is 0 or low < notify <= high; otherwise notify becomes
    // high.
    void ApplyMarks(std::uint64_t low, std::uint64_t high, std::uint64_t notify) {
        mLow = low;
        mHigh = high;
        if (low == 0 || high == 0 || (low < notify && notify <= high)) {
            mNotify = notify;
            // The shift happens before the cast to signed, so a mark with all bits set prints as
            // -1 bytes but 17592186044415 MB.
            GetLoggerFrontend().LogFormat(kLogInfo,
                                          "[%s::SetLimits] low: %lld (%lld MB), high: %lld (%lld "
                                          "MB), notify at: %lld (%lld MB)",
                                          mName, Signed(low), Signed(low >> 20), Signed(high),
                                          Signed(high >> 20), Signed(notify), Signed(notify >> 20));
        } else {
            mNotify = high;
            GetLoggerFrontend().LogFormat(
                kLogWarning, "[%s::SetLimits] notify value is out of range: %lld, using high: %lld",
                mName, Signed(notify), Signed(high));
        }
    }

    // The log lines print every figure as a signed 64-bit number (the unlimited mark reads -1).
    static std::int64_t Signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

    // Queues one delivery of the current state to every live listener; gone listeners are dropped.
    void NotifyLocked(std::uint64_t allocated, std::uint64_t requested) {
        // Reads mState, so callers must set the new state first. The limit pointer is the address
        // of this Impl and does not equal that of the BufferLimit.
        Delivery delivery{
            {mState, mLow, mHigh, allocated, requested, mName, false, this}, {}, !mQuiet};
        for (auto it = mListeners.begin(); it != mListeners.end();) {
            if (std::shared_ptr<IBufferNotifications> listener = it->second.lock()) {
                // The strong pointers keep these listeners alive until their delivery has run,
                // however long it waits in the queue.
                delivery.listeners.push_back(std::move(listener));
                ++it;
            } else {
                it = mListeners.erase(it);
            }
        }
        mPending.push_back(std::move(delivery));
    }

    // Releases the lock, then delivers what is queued. Listeners are called without the lock, so
    // they may call back into the limit, and their last owner may go away during the call. One
    // thread delivers at a time, in the order the changes happened; a change made meanwhile (also
    // by a listener) is delivered by that thread after the current one. A listener that throws is
    // logged and skipped: the change it was told of has already been made (a reservation granted,
    // bytes given back from a release that cannot fail), so the operation must not fail with it.
    void DeliverAfter(std::unique_lock<std::mutex>& lock) {
        // When another call is already delivering, this one returns at once and leaves its change
        // in the queue, so an operation can finish before its listeners have heard of it.
        if (mDelivering || mPending.empty()) {
            return;
        }
        mDelivering = true;
        while (!mPending.empty()) {
            Delivery delivery = std::move(mPending.front());
            mPending.pop_front();
            lock.unlock();
            bool log = delivery.logFirst;
            for (const auto& listener : delivery.listeners) {
                delivery.notification.log = log;
                // Cleared before the call, so a first listener that throws has still used up the
                // log flag.
                log = false;
                try {
                    listener->MemoryStateChanged(delivery.notification);
                } catch (const std::exception& e) {
                    GetLoggerFrontend().LogFormat(kLogWarning,
                                                  "[%s::MemoryStateChanged] A listener failed: %s",
                                                  mName, e.what());
                } catch (...) {
                    GetLoggerFrontend().LogFormat(
                        kLogWarning, "[%s::MemoryStateChanged] A listener failed", mName);
                }
            }
            // Dropping the pointers may run a listener's destructor, which may call back into the
            // limit; doing so under the mutex would deadlock.
            delivery.listeners.clear();
            // The empty check and the reset of mDelivering happen under one hold of the mutex, so
            // a change queued by another thread is either seen by this loop or finds mDelivering
            // false and is delivered by its own thread.
            lock.lock();
        }
        mDelivering = false;
    }

    struct Delivery {
        IBufferNotifications::Notification notification;
        std::vector<std::shared_ptr<IBufferNotifications>> listeners;
        bool logFirst;  // the first listener gets the log flag
    };

    const char* const mName;
    std::uint64_t mLow = 0;
    std::uint64_t mHigh = 0;
    std::uint64_t mNotify = 0;
    const std::shared_ptr<Counter> mUsage;
    State mState = State::Available;
    // Affects only the log flag given to listeners; ApplyMarks writes its lines either way.
    const bool mQuiet;
    std::map<const IBufferNotifications*, std::weak_ptr<IBufferNotifications>> mListeners;
    std::deque<Delivery> mPending;
    bool mDelivering = false;
    std::mutex mMutex;
};

BufferLimit::BufferLimit(std::uint64_t low, std::uint64_t high, std::uint64_t notify,
                         std::shared_ptr<Counter> usage, const char* name, bool quiet)
    : mImpl(std::make_shared<Impl>(name, std::move(usage), quiet)) {
    mImpl->SetLimits(low, high, notify);
}

BufferLimit::~BufferLimit() = default;

void BufferLimit::GetLimits(std::uint64_t& low, std::uint64_t& high) {
    mImpl->GetLimits(low, high);
}

void BufferLimit::SetLimits(std::uint64_t low, std::uint64_t high, std::uint64_t notify) {
    mImpl->SetLimits(low, high, notify);
}

void BufferLimit::Subscribe(std::weak_ptr<IBufferNotifications> listener) {
    mImpl->Subscribe(std::move(listener));
}

IBufferLimit::Reservation BufferLimit::Allocate(std::uint64_t size,
                                                std::shared_ptr<Counter> counter) {
    if (!mImpl->Reserve(size)) {
        return {};
    }
    // Nothing between the successful Reserve and this point can throw, so the charged bytes always
    // reach an owner.
    return Reservation(size, std::move(counter), mImpl);
}

IBufferLimit::Reservation BufferLimit::Allocate(std::uint64_t size) {
    return Allocate(size, nullptr);
}

std::vector<IBufferLimit::Reservation> BufferLimit::AllocateChunks(
    std::uint64_t total, std::uint64_t chunk, std::shared_ptr<Counter> counter) {
    std::vector<Reservation> chunks;
    // The chunk test comes first so that a chunk of 0 charges nothing and never reaches the
    // division. The total is granted or refused as a whole: 2500 bytes in chunks of 1000 become
    // 1000, 1000 and 500.
    if (chunk == 0 || !mImpl->Reserve(total)) {
        return chunks;
    }
    const std::uint64_t whole = total / chunk;
    const std::uint64_t rest = total % chunk;
    try {
        chunks.reserve(whole + (rest != 0 ? 1 : 0));
    } catch (...) {
        // No reservation owns the bytes yet, so a failed vector allocation has to give them back
        // by hand. Once the capacity is there, the emplace_back calls below neither allocate nor
        // throw.
        mImpl->Release(total);
        throw;
    }
    for (std::uint64_t i = 0; i < whole; ++i) {
        chunks.emplace_back(chunk, counter, mImpl);
    }
    if (rest != 0) {
        chunks.emplace_back(rest, counter, mImpl);
    }
    return chunks;
}

std::vector<IBufferLimit::Reservation> BufferLimit::AllocateChunks(std::uint64_t total,
                                                                   std::uint64_t chunk) {
    return AllocateChunks(total, chunk, nullptr);
}

std::uint64_t BufferLimit::Usage() const noexcept {
    return mImpl->Usage()->load();
}

const std::shared_ptr<IBufferLimit::Counter>& BufferLimit::UsageCounter() const noexcept {
    return mImpl->Usage();
}

IBufferNotifications::State BufferLimit::GetState() {
    return mImpl->GetState();
}

}  // namespace vyr
