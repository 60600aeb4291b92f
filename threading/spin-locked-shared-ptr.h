#pragma once
// SpinLockedSharedPtr<T>: a shared-pointer slot that several threads exchange. The spin lock guards only the
// swap of two words; the previous owner is released outside it by the caller.
#include <memory>
#include <mutex>
#include <utility>

#include "threading/spin-lock.h"

namespace vyr {

template <class T>
class SpinLockedSharedPtr {
public:
    SpinLockedSharedPtr() noexcept = default;
    explicit SpinLockedSharedPtr(std::shared_ptr<T> value) noexcept : mValue(std::move(value)) {}
    SpinLockedSharedPtr(const SpinLockedSharedPtr&) = delete;
    SpinLockedSharedPtr& operator=(const SpinLockedSharedPtr&) = delete;

    // Stores `value` and returns the pointer held before.
    std::shared_ptr<T> Exchange(std::shared_ptr<T> value) noexcept {
        std::lock_guard<SpinLock> lock(mLock);
        mValue.swap(value);
        return value;
    }

    // A new reference to the pointer held now.
    std::shared_ptr<T> Load() const noexcept {
        std::lock_guard<SpinLock> lock(mLock);
        return mValue;
    }

private:
    std::shared_ptr<T> mValue;
    mutable SpinLock mLock;
};

}  // namespace vyr
