#pragma once
// Locks made of a synchronization event (created signalled), taken with a bounded wait: a volume's activation
// lock and the registry database's lock. The holder records that the lock is held, so that callees can be
// handed the proof and the owner releases exactly once.
#include "win-filter/kshim/dispatcher.h"

// How long a caller waits for such a lock: 55 seconds, in 100 ns units.
constexpr int64_t kTimedLockWait100ns = 55LL * 10'000'000;

struct LockHolder {
    KEVENT* event = nullptr;
    bool held = false;

    // Waits for the lock at most 55 seconds; a wake-up by an alert or a user APC waits again. STATUS_SUCCESS
    // when the lock is held; STATUS_IO_TIMEOUT when the time passed first (a failure, unlike the wait's own
    // success-class STATUS_TIMEOUT, so that no caller mistakes it for the lock); another failure as the wait
    // gave it.
    NTSTATUS Acquire(KEVENT* lock_event);

    // Releases the lock when held.
    void Release();
};
