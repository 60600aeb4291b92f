#pragma once
// EventStorage: the process's in-memory store of coordinator events. Events get growing ids, are
// kept up to a configured number and a configured age, and are read in id order without being
// removed: the coordinator client walks them one by one, the management side reads batches and may
// wait for new ones (a long poll).
//
// Any thread may add, withdraw or read at any time. Two locks: the storage lock guards the counter,
// the events and the unique index; the waiter lock guards the waiting readers and the promise
// timer. The waiter lock may be held while the storage lock is taken, never the other way round.
// Promises are fulfilled after both locks are released, so a continuation that runs at once may
// call back into the storage.
//
// Always owned through a shared pointer (Create): timer callbacks and withdrawal callables hold
// weak references only, and do nothing once the storage is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "async/futures/promise.h"
#include "common/datetime.h"
#include "contracts/coordinator-events.h"
#include "events/function-guard.h"
#include "threading/sys-timer.h"

namespace vyr::events {

// One stored event; immutable, shared by the storage and every reader that received it.
struct Event {
    std::uint64_t id = 0;
    VYR::CoordinatorContracts::EventVariant request;
    Datetime createdAt;
};

using EventPtr = std::shared_ptr<const Event>;
using EventList = std::vector<EventPtr>;

// Where the event code reads "now"; tests pass a fake clock.
using Clock = std::function<Datetime()>;

// What AddOwn returns: destroying it withdraws the event, if it is still stored.
using EventOwner = FunctionGuard;

// The storage's limits, asked at every use so that a configuration change applies to the next add
// or expiry run. Implementations may be called from any thread.
class IEventStorageConfig {
public:
    virtual ~IEventStorageConfig() = default;
    // The most events kept.
    virtual std::uint32_t GetCount() const = 0;
    // The age after which an event is dropped.
    virtual std::chrono::seconds GetTtl() const = 0;
};

class EventStorage : public std::enable_shared_from_this<EventStorage> {
    struct Passkey {};

public:
    // Makes the expiry timer and the promise timer from `timers`; starts nothing. `clock` gives
    // "now" for deadlines and ages (tests pass a fake one).
    static std::shared_ptr<EventStorage> Create(std::shared_ptr<IEventStorageConfig> config,
                                                std::shared_ptr<sys::TimerFactory> timers,
                                                Clock clock = &Datetime::Now);

    EventStorage(Passkey, std::shared_ptr<IEventStorageConfig> config,
                 std::shared_ptr<sys::TimerFactory> timers, Clock clock);
    EventStorage(const EventStorage&) = delete;
    EventStorage& operator=(const EventStorage&) = delete;
    // Cancels both timers and completes the futures of readers still waiting with Interrupt.
    ~EventStorage();

    // Runs an expiry pass every `interval`, for the life of the storage. Calling it again replaces
    // the period.
    void StartExpirationTimer(std::chrono::milliseconds interval);

    // Stores `request` as a new event with the next id. A unique request replaces a stored equal
    // unique one (request order of request-order.h), so it moves to the end of the id order. When
    // the count limit is reached the event with the lowest id makes room. Wakes waiting readers. A
    // failure (allocation, the settings) throws and leaves the storage as it was.
    void Add(VYR::CoordinatorContracts::EventVariant request, bool unique, Datetime createdAt);
    // As Add; the returned guard withdraws the event when destroyed, unless it is gone by then.
    EventOwner AddOwn(VYR::CoordinatorContracts::EventVariant request, bool unique,
                      Datetime createdAt);

    // The events with an id above `after`, in id order, at most `count` of them (0: all). When
    // there are none and `timeoutSeconds` is not 0, the future completes with the next events added
    // after `after`, or with an empty list once the timeout has passed.
    futures::Future<EventList> GetEvents(std::uint32_t timeoutSeconds, std::uint64_t after,
                                         std::uint64_t count);

    // The same selection at once, without waiting. Nothing is removed.
    EventList TakePending(std::uint64_t after, std::uint64_t count) const;

    // Whether an event with an id above `after` is stored.
    bool HasEventsAfter(std::uint64_t after) const;

private:
    struct Waiter {
        futures::Promise<EventList> promise;
        std::int64_t deadline;  // Datetime ticks
        std::uint64_t after;
        std::uint64_t count;
    };

    // Unique events ordered by their request.
    struct ByRequest {
        bool operator()(const EventPtr& left, const EventPtr& right) const;
    };

    std::uint64_t Insert(VYR::CoordinatorContracts::EventVariant request, bool unique,
                         Datetime createdAt);
    void Withdraw(std::uint64_t id);
    // Removes the event at `position` and its unique index entry. Storage lock held.
    void RemoveLocked(std::map<std::uint64_t, EventPtr>::iterator position);
    void WakeWaiters();
    void OnPromiseTimer(std::uint64_t generation);
    // Arms the promise timer to end at `deadline`. Waiter lock held.
    void StartPromiseExpirationTimer(std::int64_t deadline, std::int64_t now);
    void RunExpiry();

    const std::shared_ptr<IEventStorageConfig> mConfig;
    const Clock mClock;
    const std::shared_ptr<sys::Timer> mExpiryTimer;
    const std::shared_ptr<sys::Timer> mPromiseTimer;

    mutable std::mutex mStorageLock;
    std::uint64_t mCounter = 0;
    std::map<std::uint64_t, EventPtr> mEvents;
    std::set<EventPtr, ByRequest> mUnique;

    // Re-entrant: a continuation that runs inside a fulfilment on this thread may register again.
    std::recursive_mutex mWaiterLock;
    std::vector<Waiter> mWaiters;  // no order; a removed entry's place is taken by the last one
    // The wait the promise timer has pending: its deadline, and the number of the arming that made
    // it. The timer also runs the callbacks of waits it replaced or cancelled; only the callback of
    // the latest arming ends the pending wait. Invariant: while readers wait, a wait is pending for
    // a deadline no later than the earliest of theirs.
    bool mTimerPending = false;
    std::int64_t mTimerDeadline = 0;
    std::uint64_t mTimerGeneration = 0;
};

}  // namespace vyr::events
