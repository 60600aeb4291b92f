#pragma once
// An owned kernel handle (key, file or volume). The value with all bits set means none. Storing a new handle
// closes the one held; destruction closes it too. Runs at PASSIVE_LEVEL.
#include "win-filter/kshim/base.h"

class KernelHandle {
public:
    static inline const HANDLE kNone = reinterpret_cast<HANDLE>(~uintptr_t{0});

    KernelHandle() = default;
    explicit KernelHandle(HANDLE handle) : handle_(handle) {}
    ~KernelHandle() { Reset(); }
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool IsValid() const { return handle_ != kNone; }

    // Closes the held handle (if any) and holds handle instead.
    void Reset(HANDLE handle = kNone);

    // Gives up the handle without closing it.
    HANDLE Detach();

    // Closes a handle; a failure is logged ("[Handle] Failed to close handle %p: 0x%x") and returned.
    static NTSTATUS Close(HANDLE handle);

private:
    HANDLE handle_ = kNone;
};
