#include "events/event-storage.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "common/logging/log-singleton.h"
#include "common/timezone.h"
#include "events/request-order.h"

namespace vyr::events {
namespace {

namespace cc = VYR::CoordinatorContracts;

constexpr std::int64_t kTicksPerMillisecond = Datetime::kTicksPerMillisecond;

// The executor of the calling thread, handed to a fulfilled promise so that a continuation of the
// same executor runs at once instead of being posted.
IExecutor* CallerExecutor() {
    return futures::GetThisFutureContext()->executor.get();
}

}  // namespace

bool EventStorage::ByRequest::operator()(const EventPtr& left, const EventPtr& right) const {
    return CompareRequests(left->request, right->request) < 0;
}

std::shared_ptr<EventStorage> EventStorage::Create(std::shared_ptr<IEventStorageConfig> config,
                                                   std::shared_ptr<sys::TimerFactory> timers,
                                                   Clock clock) {
    return std::make_shared<EventStorage>(Passkey{}, std::move(config), std::move(timers),
                                          std::move(clock));
}

EventStorage::EventStorage(Passkey, std::shared_ptr<IEventStorageConfig> config,
                           std::shared_ptr<sys::TimerFactory> timers, Clock clock)
    : mConfig(std::move(config)),
      mClock(std::move(clock)),
      mExpiryTimer(timers->Create()),
      mPromiseTimer(timers->Create()) {
}

EventStorage::~EventStorage() {
    mExpiryTimer->Cancel();
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mWaiterLock);
        mPromiseTimer->Cancel();
        waiters.swap(mWaiters);
    }
    // Dropped outside the lock: each future completes with Interrupt, and its continuation may run
    // here.
    waiters.clear();
}

void EventStorage::StartExpirationTimer(std::chrono::milliseconds interval) {
    std::weak_ptr<EventStorage> weak = weak_from_this();
    mExpiryTimer->set(interval.count() * kTicksPerMillisecond,
                      [weak, interval](std::error_code error) {
                          // A replaced or cancelled wait: the arming that replaced it, if any,
                          // carries the period on.
                          if (error == std::errc::operation_canceled) {
                              return;
                          }
                          const std::shared_ptr<EventStorage> self = weak.lock();
                          if (!self) {
                              return;
                          }
                          try {
                              self->RunExpiry();
                          } catch (const std::exception& e) {
                              // An exception must not end the timer's thread nor stop the runs that
                              // follow.
                              GetLoggerFrontend().LogFormat(
                                  kLogWarning, "[EventStorage] Expiry run failed: %1%", e.what());
                          }
                          self->StartExpirationTimer(interval);
                      });
}

void EventStorage::Add(cc::EventVariant request, bool unique, Datetime createdAt) {
    Insert(std::move(request), unique, createdAt);
    WakeWaiters();
}

EventOwner EventStorage::AddOwn(cc::EventVariant request, bool unique, Datetime createdAt) {
    const std::uint64_t id = Insert(std::move(request), unique, createdAt);
    WakeWaiters();
    return EventOwner([weak = weak_from_this(), id] {
        if (const std::shared_ptr<EventStorage> self = weak.lock()) {
            self->Withdraw(id);
        }
    });
}

std::uint64_t EventStorage::Insert(cc::EventVariant request, bool unique, Datetime createdAt) {
    // Read before anything changes, so a failing read leaves the storage as it was. A limit of 0
    // keeps the newest event: it is never removed by its own add.
    const std::uint32_t count = mConfig->GetCount();
    const std::uint64_t limit = std::max<std::uint64_t>(count, 1);
    LoggerFrontendBase& log = GetLoggerFrontend();
    std::uint64_t id = 0;
    std::size_t stored = 0;
    {
        std::lock_guard lock(mStorageLock);
        id = mCounter + 1;
        auto event = std::make_shared<const Event>(Event{id, std::move(request), createdAt});
        log.LogFormat(kLogVerbose, "[EventStorage] Add%1% event: %2%", unique ? " unique" : "",
                      cc::GetEventTypeName(event->request));
        const auto position = mEvents.emplace_hint(mEvents.end(), id, event);
        if (unique) {
            if (const auto found = mUnique.find(event); found != mUnique.end()) {
                // The index entry now refers to the new event; reusing the node allocates nothing.
                const std::uint64_t older = (*found)->id;
                auto node = mUnique.extract(found);
                node.value() = event;
                mUnique.insert(std::move(node));
                mEvents.erase(older);
            } else {
                try {
                    mUnique.insert(event);
                } catch (...) {
                    mEvents.erase(position);
                    throw;
                }
            }
        }
        mCounter = id;
        // Lowest ids first; the new event has the highest id and the limit is at least 1, so it
        // stays. A limit lowered below the number stored brings the number down at once.
        while (mEvents.size() > limit) {
            RemoveLocked(mEvents.begin());
        }
        stored = mEvents.size();
    }
    log.LogFormat(kLogVerbose, "[EventStorage] Events in storage: %1%/%2%, last: %3%", stored,
                  count, id);
    return id;
}

void EventStorage::RemoveLocked(std::map<std::uint64_t, EventPtr>::iterator position) {
    const EventPtr& event = position->second;
    // The index may hold an equal request of another event (one added without `unique`): leave that
    // one.
    if (const auto found = mUnique.find(event); found != mUnique.end() && *found == event) {
        mUnique.erase(found);
    }
    mEvents.erase(position);
}

void EventStorage::Withdraw(std::uint64_t id) {
    std::lock_guard lock(mStorageLock);
    if (const auto position = mEvents.find(id); position != mEvents.end()) {
        RemoveLocked(position);
    }
}

EventList EventStorage::TakePending(std::uint64_t after, std::uint64_t count) const {
    std::lock_guard lock(mStorageLock);
    EventList selection;
    for (auto position = mEvents.upper_bound(after);
         position != mEvents.end() && (count == 0 || selection.size() < count); ++position) {
        selection.push_back(position->second);
    }
    return selection;
}

bool EventStorage::HasEventsAfter(std::uint64_t after) const {
    std::lock_guard lock(mStorageLock);
    return mEvents.upper_bound(after) != mEvents.end();
}

futures::Future<EventList> EventStorage::GetEvents(std::uint32_t timeoutSeconds,
                                                   std::uint64_t after, std::uint64_t count) {
    EventList selection = TakePending(after, count);
    if (!selection.empty() || timeoutSeconds == 0) {
        return futures::MakeReadyFuture(std::move(selection));
    }
    std::lock_guard lock(mWaiterLock);
    // Selected again under the waiter lock: an add that stored its event after the first selection
    // either shows here or wakes readers after this one is registered, so no event waits for the
    // deadline.
    selection = TakePending(after, count);
    if (!selection.empty()) {
        return futures::MakeReadyFuture(std::move(selection));
    }
    const std::int64_t now = mClock().ticks;
    const std::int64_t deadline =
        now + static_cast<std::int64_t>(timeoutSeconds) * Datetime::kTicksPerSecond;
    futures::Promise<EventList> promise;
    futures::Future<EventList> future = promise.GetFuture();
    mWaiters.push_back(Waiter{std::move(promise), deadline, after, count});
    if (!mTimerPending || deadline < mTimerDeadline) {
        StartPromiseExpirationTimer(deadline, now);
    }
    return future;
}

void EventStorage::WakeWaiters() {
    std::vector<std::pair<futures::Promise<EventList>, EventList>> ready;
    {
        std::lock_guard lock(mWaiterLock);
        if (mWaiters.empty()) {
            return;
        }
        ready.reserve(mWaiters.size());
        const std::int64_t now = mClock().ticks;
        for (std::size_t i = 0; i < mWaiters.size();) {
            Waiter& waiter = mWaiters[i];
            EventList selection = TakePending(waiter.after, waiter.count);
            if (selection.empty() && waiter.deadline > now) {
                ++i;
                continue;
            }
            ready.emplace_back(std::move(waiter.promise), std::move(selection));
            if (i + 1 != mWaiters.size()) {
                waiter = std::move(mWaiters.back());
            }
            mWaiters.pop_back();
        }
        // The pending promise-timer wait, armed for a deadline no later than any remaining, stays
        // as it is.
    }
    IExecutor* executor = CallerExecutor();
    for (auto& [promise, selection] : ready) {
        promise.SetValue(std::move(selection), executor);
    }
}

void EventStorage::StartPromiseExpirationTimer(std::int64_t deadline, std::int64_t now) {
    const std::uint64_t generation = ++mTimerGeneration;
    mTimerPending = true;
    mTimerDeadline = deadline;
    // Rounded up to whole milliseconds: the timer cuts a wait down to them, and an early run would
    // only arm the remaining fraction again.
    const std::int64_t left = std::max<std::int64_t>(deadline - now, 0);
    const std::int64_t duration =
        (left + kTicksPerMillisecond - 1) / kTicksPerMillisecond * kTicksPerMillisecond;
    mPromiseTimer->set(duration, [weak = weak_from_this(), generation](std::error_code) {
        if (const std::shared_ptr<EventStorage> self = weak.lock()) {
            self->OnPromiseTimer(generation);
        }
    });
}

void EventStorage::OnPromiseTimer(std::uint64_t generation) {
    std::vector<futures::Promise<EventList>> expired;
    {
        std::lock_guard lock(mWaiterLock);
        if (generation == mTimerGeneration) {
            mTimerPending = false;
        }
        if (mWaiters.empty()) {
            return;
        }
        expired.reserve(mWaiters.size());
        const std::int64_t now = mClock().ticks;
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < mWaiters.size();) {
            Waiter& waiter = mWaiters[i];
            if (waiter.deadline > now) {
                next = std::min(next, waiter.deadline);
                ++i;
                continue;
            }
            expired.push_back(std::move(waiter.promise));
            if (i + 1 != mWaiters.size()) {
                waiter = std::move(mWaiters.back());
            }
            mWaiters.pop_back();
        }
        // Armed again only when no wait is pending for the next deadline or an earlier one: a
        // callback of a replaced wait then changes nothing, and replacing cannot cycle.
        if (!mWaiters.empty() && (!mTimerPending || next < mTimerDeadline)) {
            StartPromiseExpirationTimer(next, now);
        }
    }
    IExecutor* executor = CallerExecutor();
    for (auto& promise : expired) {
        promise.SetValue(EventList{}, executor);
    }
}

void EventStorage::RunExpiry() {
    // The age is capped where its ticks would overflow; no clock reading reaches back that far
    // anyway.
    const std::int64_t ttl = std::clamp<std::int64_t>(
        mConfig->GetTtl().count(), 0,
        std::numeric_limits<std::int64_t>::max() / Datetime::kTicksPerSecond);
    const Datetime cutOff{mClock().ticks - ttl * Datetime::kTicksPerSecond};
    std::size_t removed = 0;
    {
        std::lock_guard lock(mStorageLock);
        // Stops at the first event that is young enough: an older one behind it waits for a later
        // run.
        while (!mEvents.empty() && mEvents.begin()->second->createdAt < cutOff) {
            RemoveLocked(mEvents.begin());
            ++removed;
        }
    }
    if (removed != 0) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[EventStorage] Removed %1% event(s) that were older than %2%", removed,
            TimestampToString(cutOff, true));
    }
}

}  // namespace vyr::events
