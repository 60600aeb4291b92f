/*
 * Builds an exclusive lock from a synchronization event, which lets one waiter through at a time.
 */
#include "win-filter/kshim/fast-mutex.h"

#include "win-filter/kshim/bugcheck.h"

void ExInitializeFastMutex(FAST_MUTEX* mutex) {
    KeInitializeEvent(&mutex->Event, SynchronizationEvent, TRUE);
    mutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
    KSHIM_ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
    KIRQL old_irql;
    KeRaiseIrql(APC_LEVEL, &old_irql);
    KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
    mutex->OldIrql = old_irql;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
    // Read before the signal, because a woken waiter stores its own level in the field.
    KIRQL old_irql = mutex->OldIrql;
    KeSetEvent(&mutex->Event, IO_NO_INCREMENT, FALSE);
    KeLowerIrql(old_irql);
}
