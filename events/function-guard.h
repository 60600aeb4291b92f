#pragma once
// FunctionGuard: holds at most one callable taking nothing and calls it once when the guard is
// destroyed. Move-only: moving hands the callable over and leaves the source empty (Function's move
// does), so exactly one guard ever calls it.
#include <utility>

#include "threading/function.h"

namespace vyr {

class FunctionGuard {
public:
    FunctionGuard() noexcept = default;
    explicit FunctionGuard(Function<void()> callable) noexcept : mCallable(std::move(callable)) {}

    FunctionGuard(FunctionGuard&& other) noexcept = default;
    // Runs the callable this guard held before taking over the other's.
    FunctionGuard& operator=(FunctionGuard&& other) noexcept {
        if (this != &other) {
            Run();
            mCallable = std::move(other.mCallable);
        }
        return *this;
    }
    FunctionGuard(const FunctionGuard&) = delete;
    FunctionGuard& operator=(const FunctionGuard&) = delete;

    ~FunctionGuard() { Run(); }

    explicit operator bool() const noexcept { return static_cast<bool>(mCallable); }

private:
    // The callable must not throw: it runs from a destructor.
    void Run() noexcept {
        if (mCallable) {
            Function<void()> callable = std::move(mCallable);
            callable();
        }
    }

    Function<void()> mCallable;
};

}  // namespace vyr
