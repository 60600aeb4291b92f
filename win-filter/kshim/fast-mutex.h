#pragma once
// Fast mutexes: an exclusive lock for code at or below APC_LEVEL; holding one raises the thread to APC_LEVEL.
// Not recursive.
#include "win-filter/kshim/dispatcher.h"

struct FAST_MUTEX {
    KEVENT Event;  // a synchronization event, signalled while the mutex is free
    KIRQL OldIrql;
};

void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);
