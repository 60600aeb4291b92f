/*
 * Stores, gives up and closes the single handle that a KernelHandle owns.
 */
#include "win-filter/kernel-handle.h"

#include "win-filter/kshim/object.h"
#include "win-filter/logging.h"

void KernelHandle::Reset(HANDLE handle) {
    HANDLE old = handle_;
    handle_ = handle;
    // Resetting to the handle already held must not close it, or the object would keep a dead
    // handle.
    if (old != kNone && old != handle) {
        Close(old);
    }
}

HANDLE KernelHandle::Detach() {
    HANDLE old = handle_;
    handle_ = kNone;
    return old;
}

NTSTATUS KernelHandle::Close(HANDLE handle) {
    NTSTATUS status = ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        logPrintExA(kLogNone, kLogErr, "[Handle] Failed to close handle %p: 0x%x", handle, status);
    }
    return status;
}
