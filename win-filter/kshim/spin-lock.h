#pragma once
// Spin locks: one byte, taken by compare-and-swap with a pause between attempts. Taking one raises the
// thread to DISPATCH_LEVEL (where blocking waits assert) until it is released.
#include "win-filter/kshim/irql.h"

using KSPIN_LOCK = uintptr_t;

void KeInitializeSpinLock(KSPIN_LOCK* lock);

// Raises to DISPATCH_LEVEL, takes the lock and returns the previous level in old_irql.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql);

// The same for a caller already at DISPATCH_LEVEL (asserted).
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// Tries once; TRUE when the lock was taken.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
