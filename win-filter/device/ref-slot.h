#pragma once
// Reference-counted driver objects and the spin-locked slot that publishes one.
//
// A counted object begins with a RefCount: a count of holders and a synchronization event set when the count
// drops to 0. Dropping the last reference never frees the object: its owner empties the slot, drops the
// slot's reference, waits for the event and only then destroys it, so no holder can ever see freed memory.
// The count reaches 0 only after the owner took the object out of its slot (the slot holds one reference
// while it publishes the object), so the event means "every holder is gone".
#include "win-filter/kshim/dispatcher.h"
#include "win-filter/kshim/interlocked.h"
#include "win-filter/kshim/spin-lock.h"

struct RefCount {
    volatile LONG count;
    KEVENT released;  // synchronization event, set when count drops to 0

    // Count 0, event not signalled.
    void Init();
    void Add();
    void Drop();
    // Waits without time-out for the count to drop to 0 (PASSIVE_LEVEL).
    void WaitReleased();
};

// A slot holding at most one counted object of type T (whose first member is `RefCount ref`).
template <typename T>
struct RefSlot {
    KSPIN_LOCK lock;
    T* object;

    void Init() {
        KeInitializeSpinLock(&lock);
        object = nullptr;
    }

    // The object with a reference the caller drops (Release), or nullptr when the slot is empty.
    T* Acquire() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        T* held = object;
        if (held != nullptr) {
            held->ref.Add();
        }
        KeReleaseSpinLock(&lock, irql);
        return held;
    }

    static void Release(T* held) {
        if (held != nullptr) {
            held->ref.Drop();
        }
    }

    bool IsOccupied() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        const bool occupied = object != nullptr;
        KeReleaseSpinLock(&lock, irql);
        return occupied;
    }

    // Stores a new object with one reference for the slot, dropping the slot's reference on what it replaces.
    void Publish(T* next) {
        next->ref.Add();
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        T* previous = object;
        object = next;
        KeReleaseSpinLock(&lock, irql);
        Release(previous);
    }

    // Empties the slot and returns what it held (without waiting); the slot's reference moves to the caller.
    T* Take() {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        T* held = object;
        object = nullptr;
        KeReleaseSpinLock(&lock, irql);
        return held;
    }

    // Empties the slot, drops the slot's reference and waits until every other holder has dropped theirs;
    // returns the object for the caller to destroy, or nullptr when the slot was empty.
    T* TakeAndWait() {
        T* held = Take();
        if (held != nullptr) {
            held->ref.Drop();
            held->ref.WaitReleased();
        }
        return held;
    }
};
