/*
 * Each host thread has its own level in a thread-local, so changing it needs no lock and leaves
 * other threads alone; a move in the wrong direction goes to KeBugCheckEx before the level
 * changes.
 */
#include "win-filter/kshim/irql.h"

#include "win-filter/kshim/bugcheck.h"

namespace {
thread_local KIRQL current_irql = PASSIVE_LEVEL;
}  // namespace

KIRQL KeGetCurrentIrql() { return current_irql; }

void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
    if (new_irql < current_irql || new_irql > DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, new_irql, current_irql, 0, 0);
    }
    *old_irql = current_irql;
    current_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
    if (new_irql > current_irql) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, new_irql, current_irql, 0, 0);
    }
    current_irql = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    return old_irql;
}
