#pragma once
// A shared pointer that several threads load, reset and swap: every operation copies or swaps the
// pointer under a one-byte spin lock, and a reference that an operation gives up is released only
// after the lock is let go (its owner's destructor may take locks of its own).
#include <memory>
#include <mutex>
#include <utility>

#include "threading/spin-lock.h"

namespace vyr {

template <class T>
class AtomicSharedPtr {
public:
    AtomicSharedPtr() = default;
    explicit AtomicSharedPtr(std::shared_ptr<T> value) : mValue(std::move(value)) {}
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> Load() const {
        std::lock_guard lock(mLock);
        return mValue;
    }
    void Reset() { Exchange(); }
    // Takes the value out, leaving the pointer empty.
    std::shared_ptr<T> Exchange() {
        std::shared_ptr<T> old;
        std::lock_guard lock(mLock);
        old.swap(mValue);
        return old;
    }

private:
    mutable SpinLock mLock;
    std::shared_ptr<T> mValue;
};

}  // namespace vyr
