/*
 * Implements events and waits with one mutex for all objects and a condition variable for each
 * waiting thread. A wait first tries to take its objects; if it can't, it links a block into each
 * object's wait list and sleeps. A signal sets the object's state and wakes everyone on its list,
 * and each woken thread tries again under the lock, so being woken doesn't mean having got the
 * object. Timed waits also join a global list, through which the manual clock wakes them.
 */
#include "win-filter/kshim/dispatcher.h"
#include "win-filter/kshim/object.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "win-filter/kshim/bugcheck.h"
#include "win-filter/kshim/system-time.h"

namespace kshim {
namespace {

constexpr ULONG kMaximumWaitObjects = 64;

// One thread's wait; lives on the waiting thread's stack.
struct Waiter {
    std::condition_variable wake;
    bool timed = false;
    Waiter* next_timed = nullptr;
};

// One object a waiter waits on; linked into the object's WaitList.
struct WaitBlock {
    Waiter* waiter;
    WaitBlock* next;
};

// One lock guards the signal states and wait lists of all objects: waits on several objects then need no
// lock ordering, and the substitute's waits are not a hot path.
std::mutex dispatcher_lock;
std::condition_variable timed_waiters_changed;
Waiter* timed_waiters = nullptr;  // every waiter with a time-out, for the manual clock
size_t timed_waiter_count = 0;
bool manual_clock = false;
int64_t manual_now = 0;

DISPATCHER_HEADER* HeaderOf(void* object) { return static_cast<DISPATCHER_HEADER*>(object); }

bool IsSignalled(const DISPATCHER_HEADER* header) { return header->SignalState > 0; }

// Only synchronization events are used up by a wait; objects of other types stay signalled for the
// waits that follow.
void Consume(DISPATCHER_HEADER* header) {
    if (header->Type == kSynchronizationEventObject) {
        header->SignalState = 0;
    }
}

// Under the lock: whether the wait is satisfied, consuming what it takes.
std::optional<NTSTATUS> TrySatisfy(ULONG count, void* objects[], WAIT_TYPE type) {
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            DISPATCHER_HEADER* header = HeaderOf(objects[i]);
            if (IsSignalled(header)) {
                Consume(header);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
        return std::nullopt;
    }
    // Nothing is consumed until all objects are found signalled. With one synchronization event
    // set and another not, the first keeps its signal for other waiters.
    for (ULONG i = 0; i < count; ++i) {
        if (!IsSignalled(HeaderOf(objects[i]))) {
            return std::nullopt;
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        Consume(HeaderOf(objects[i]));
    }
    return STATUS_WAIT_0;
}

void WakeWaiters(DISPATCHER_HEADER* header) {
    for (auto* block = static_cast<WaitBlock*>(header->WaitList); block != nullptr; block = block->next) {
        // Each condition variable has one thread on it. When two threads wait for a
        // synchronization event, both wake, the first to get the lock takes the signal and the
        // other goes back to sleep.
        block->waiter->wake.notify_one();
    }
}

void Unlink(DISPATCHER_HEADER* header, WaitBlock* target) {
    auto** link = reinterpret_cast<WaitBlock**>(&header->WaitList);
    while (*link != nullptr) {
        if (*link == target) {
            *link = target->next;
            return;
        }
        link = &(*link)->next;
    }
}

void AddTimedWaiter(Waiter* waiter) {
    waiter->timed = true;
    waiter->next_timed = timed_waiters;
    timed_waiters = waiter;
    ++timed_waiter_count;
    timed_waiters_changed.notify_all();
}

void RemoveTimedWaiter(Waiter* waiter) {
    for (Waiter** link = &timed_waiters; *link != nullptr; link = &(*link)->next_timed) {
        if (*link == waiter) {
            *link = waiter->next_timed;
            --timed_waiter_count;
            return;
        }
    }
}

// The relative time-out in 100 ns units (never negative), or nullopt for an infinite wait.
std::optional<int64_t> RelativeTimeout(const LARGE_INTEGER* timeout) {
    if (timeout == nullptr) {
        return std::nullopt;
    }
    // Zero or negative is relative: -1000 gives 1000. A positive value is an absolute system time,
    // turned into the span left: 5000 at time 4000 gives 1000, while at time 6000 it gives 0 and
    // the wait only polls.
    if (timeout->QuadPart <= 0) {
        return -timeout->QuadPart;
    }
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    return timeout->QuadPart > now.QuadPart ? timeout->QuadPart - now.QuadPart : 0;
}

NTSTATUS Wait(ULONG count, void* objects[], WAIT_TYPE type, const LARGE_INTEGER* timeout) {
    std::optional<int64_t> relative = RelativeTimeout(timeout);
    // A zero time-out never sleeps, so it is allowed at DISPATCH_LEVEL. The check comes before the
    // objects are looked at, so a blocking wait fails there even when it could succeed at once.
    bool blocking = !relative.has_value() || *relative != 0;
    if (blocking) {
        KSHIM_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    }
    KSHIM_ASSERT(count >= 1 && count <= kMaximumWaitObjects);

    std::unique_lock lock(dispatcher_lock);
    if (auto status = TrySatisfy(count, objects, type)) {
        return *status;
    }
    if (!blocking) {
        return STATUS_TIMEOUT;
    }

    Waiter waiter;
    WaitBlock blocks[kMaximumWaitObjects];
    // The lock has been held since the first try, so no signal can slip in between that try and
    // the linking. An object listed twice gets two blocks, each unlinked by its own address.
    for (ULONG i = 0; i < count; ++i) {
        DISPATCHER_HEADER* header = HeaderOf(objects[i]);
        blocks[i] = WaitBlock{&waiter, static_cast<WaitBlock*>(header->WaitList)};
        header->WaitList = &blocks[i];
    }
    std::chrono::steady_clock::time_point real_deadline;
    int64_t manual_deadline = 0;
    if (relative) {
        AddTimedWaiter(&waiter);
        real_deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::nanoseconds(*relative > INT64_MAX / 100 ? INT64_MAX
                                                                                 : *relative * 100));
        manual_deadline = manual_now + *relative;
    }

    NTSTATUS result = STATUS_TIMEOUT;
    for (;;) {
        // Tried before the manual deadline is looked at, so a signal wins over a time-out that has
        // passed as well. Spurious wake-ups just lead to another round.
        if (auto status = TrySatisfy(count, objects, type)) {
            result = *status;
            break;
        }
        if (!relative) {
            waiter.wake.wait(lock);
            continue;
        }
        if (manual_clock) {
            if (manual_now >= manual_deadline) {
                break;
            }
            waiter.wake.wait(lock);
        } else if (waiter.wake.wait_until(lock, real_deadline) == std::cv_status::timeout) {
            // A signal may arrive after the time ran out but before the lock is held again, so one
            // last try is made.
            if (auto status = TrySatisfy(count, objects, type)) {
                result = *status;
            }
            break;
        }
    }

    // The blocks and the waiter live on this stack frame, so they must leave the lists before the
    // return, while the lock is still held.
    for (ULONG i = 0; i < count; ++i) {
        Unlink(HeaderOf(objects[i]), &blocks[i]);
    }
    if (relative) {
        RemoveTimedWaiter(&waiter);
    }
    return result;
}

}  // namespace

void UseManualWaitClock(bool manual) {
    std::lock_guard lock(dispatcher_lock);
    manual_clock = manual;
    manual_now = 0;
}

void AdvanceWaitClock(int64_t ticks_100ns) {
    std::lock_guard lock(dispatcher_lock);
    manual_now += ticks_100ns;
    for (Waiter* waiter = timed_waiters; waiter != nullptr; waiter = waiter->next_timed) {
        waiter->wake.notify_one();
    }
}

size_t TimedWaiters() {
    std::lock_guard lock(dispatcher_lock);
    return timed_waiter_count;
}

void WaitForTimedWaiters(size_t count) {
    std::unique_lock lock(dispatcher_lock);
    timed_waiters_changed.wait(lock, [&] { return timed_waiter_count >= count; });
}

void SignalObject(DISPATCHER_HEADER* header) {
    std::lock_guard lock(dispatcher_lock);
    header->SignalState = 1;
    WakeWaiters(header);
}

bool SignalObjectAndDereference(DISPATCHER_HEADER* header, int64_t* references) {
    std::lock_guard lock(dispatcher_lock);
    header->SignalState = 1;
    WakeWaiters(header);
    // The count drops before the lock is released, so a thread woken by this signal finds it
    // already lowered. The result tells whether that was the last reference.
    return __atomic_sub_fetch(references, 1, __ATOMIC_SEQ_CST) == 0;
}

}  // namespace kshim

// Takes no lock and empties the wait list, so it must not run while another thread may be using
// the event.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN signalled) {
    event->Header.Type =
        type == NotificationEvent ? kshim::kNotificationEventObject : kshim::kSynchronizationEventObject;
    event->Header.SignalState = signalled ? 1 : 0;
    event->Header.WaitList = nullptr;
}

LONG KeSetEvent(KEVENT* event, KPRIORITY /*increment*/, BOOLEAN /*wait*/) {
    if (event->Header.Type == kshim::kUserEventObject) {
        kshim::SignalUserEvent(event);
    }
    std::lock_guard lock(kshim::dispatcher_lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    kshim::WakeWaiters(&event->Header);
    return previous;
}

void KeClearEvent(KEVENT* event) {
    std::lock_guard lock(kshim::dispatcher_lock);
    event->Header.SignalState = 0;
}

LONG KeResetEvent(KEVENT* event) {
    std::lock_guard lock(kshim::dispatcher_lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
    std::lock_guard lock(kshim::dispatcher_lock);
    return event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON /*reason*/, KPROCESSOR_MODE /*mode*/,
                               BOOLEAN /*alertable*/, const LARGE_INTEGER* timeout) {
    void* objects[1] = {object};
    // For one object the satisfied index is 0, so success is STATUS_WAIT_0, the same value as
    // STATUS_SUCCESS.
    return kshim::Wait(1, objects, WaitAny, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE type, KWAIT_REASON /*reason*/,
                                  KPROCESSOR_MODE /*mode*/, BOOLEAN /*alertable*/,
                                  const LARGE_INTEGER* timeout, void* /*wait_blocks*/) {
    return kshim::Wait(count, objects, type, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*mode*/, BOOLEAN /*alertable*/,
                                const LARGE_INTEGER* interval) {
    // Nothing else can reach this local event, so the wait ends only by its time-out; with a null
    // interval it would never end.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, interval);
    return STATUS_SUCCESS;
}
