#pragma once
// The interrupt request level of the calling thread. Each host thread starts at PASSIVE_LEVEL; spin-lock
// sections and write completions run at DISPATCH_LEVEL, where blocking waits are forbidden (the waits assert
// it). Levels above DISPATCH_LEVEL do not exist here.
#include "win-filter/kshim/base.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

// The current thread's level.
KIRQL KeGetCurrentIrql();

// Raises the current thread's level to new_irql (which must not be below the current one) and returns the old
// level through old_irql.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);

// Returns the current thread's level to new_irql (which must not be above the current one).
void KeLowerIrql(KIRQL new_irql);

// Raises to DISPATCH_LEVEL and returns the previous level.
KIRQL KeRaiseIrqlToDpcLevel();
