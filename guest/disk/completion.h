#pragma once
// A one-shot result handed from one task to one waiting task: the producer keeps a
// CompletionSignal, the waiter a Completion. A signal dropped without a result completes with an
// interruption, so a waiter never outlives the producer's interest.
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "async/async-mpsc-event.h"
#include "async/async-task.h"
#include "async/interrupt.h"
#include "async/unit.h"
#include "threading/spin-lock.h"

namespace vyr::guest {

// What a Completion and its CompletionSignal share.
struct CompletionState {
    SpinLock lock;
    bool done = false;      // guarded by lock, as is error
    bool dropped = false;   // done without a result
    std::exception_ptr error;
    AsyncMpscEvent event;
};

class CompletionSignal {
public:
    CompletionSignal() noexcept = default;
    explicit CompletionSignal(std::shared_ptr<CompletionState> state) noexcept
        : mState(std::move(state)) {}
    CompletionSignal(CompletionSignal&&) noexcept = default;
    CompletionSignal& operator=(CompletionSignal&& other) noexcept {
        if (this != &other) {
            Finish(nullptr, true);
            mState = std::move(other.mState);
        }
        return *this;
    }
    ~CompletionSignal() { Finish(nullptr, true); }

    explicit operator bool() const noexcept { return static_cast<bool>(mState); }

    void Succeed() noexcept { Finish(nullptr, false); }
    void Fail(std::exception_ptr error) noexcept { Finish(std::move(error), false); }

private:
    void Finish(std::exception_ptr error, bool dropped) noexcept {
        std::shared_ptr<CompletionState> state = std::move(mState);
        if (!state) {
            return;
        }
        {
            std::lock_guard lock(state->lock);
            state->done = true;
            state->dropped = dropped;
            state->error = std::move(error);
        }
        state->event.Set();
    }

    std::shared_ptr<CompletionState> mState;
};

class Completion {
public:
    // A completion and the signal that completes it.
    static std::pair<Completion, CompletionSignal> Make() {
        auto state = std::make_shared<CompletionState>();
        return {Completion(state), CompletionSignal(state)};
    }

    // Returns on success, rethrows a failure, throws Interrupt when the signal was dropped or the
    // waiting task is interrupted. Only inside a task; once.
    AsyncTask<Unit> Wait() {
        std::shared_ptr<CompletionState> state = mState;
        co_await state->event;
        std::exception_ptr error;
        bool dropped = false;
        {
            std::lock_guard lock(state->lock);
            error = state->error;
            dropped = state->dropped;
        }
        if (error) {
            std::rethrow_exception(error);
        }
        if (dropped) {
            ThrowInterrupt();
        }
    }

private:
    explicit Completion(std::shared_ptr<CompletionState> state) noexcept
        : mState(std::move(state)) {}

    std::shared_ptr<CompletionState> mState;
};

}  // namespace vyr::guest
