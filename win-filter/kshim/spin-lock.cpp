/*
 * Implements spin locks on an integer that is 0 when free and 1 when held. The plain acquire and
 * release calls also move the thread's IRQL, while the DPC-level ones assert that it is already
 * DISPATCH_LEVEL and leave it alone.
 */
#include "win-filter/kshim/spin-lock.h"

#include "win-filter/kshim/bugcheck.h"

namespace {

bool TryTake(KSPIN_LOCK* lock) {
    KSPIN_LOCK expected = 0;
    // Acquire ordering pairs with the release store in Release, so a new holder sees the previous
    // holder's writes.
    return __atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void Take(KSPIN_LOCK* lock) {
    while (!TryTake(lock)) {
        // Wait until it looks free before the next compare-and-swap, so waiters do not fight over the line.
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
            __builtin_ia32_pause();
        }
    }
}

void Release(KSPIN_LOCK* lock) {
    // Catches releasing a free lock, but does not check who holds it.
    KSHIM_ASSERT(__atomic_load_n(lock, __ATOMIC_RELAXED) != 0);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) { *lock = 0; }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    Take(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql) {
    // Unlock before lowering, so the thread does not drop below DISPATCH_LEVEL while still holding
    // the lock.
    Release(lock);
    KeLowerIrql(old_irql);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    KSHIM_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    Take(lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    KSHIM_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    Release(lock);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    KSHIM_ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);
    return TryTake(lock) ? TRUE : FALSE;
}
