/*
 * Uses a synchronization event as a lock: a satisfied wait resets the event and so takes the lock,
 * and Release sets it to let one waiter in.
 */
#include "win-filter/timed-lock.h"

NTSTATUS LockHolder::Acquire(KEVENT* lock_event) {
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now.
    timeout.QuadPart = -kTimedLockWait100ns;
    NTSTATUS status;
    do {
        status = KeWaitForSingleObject(lock_event, Executive, KernelMode, FALSE, &timeout);
    } while (status == STATUS_ALERTED || status == STATUS_USER_APC);
    if (status == STATUS_SUCCESS) {
        event = lock_event;
        held = true;
        return STATUS_SUCCESS;
    }
    // Any other success code would read as a lock that is held, so it becomes an error.
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : (NT_SUCCESS(status) ? STATUS_INTERNAL_ERROR : status);
}

void LockHolder::Release() {
    if (held) {
        held = false;
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}
