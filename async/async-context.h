#pragma once
// The context of a running task: its name, executor, numeric id and interruption context. While a task's
// coroutine runs, the running thread's current-context slot points to it, and every task created during
// that time belongs to the same task. Everything that wakes a suspended coroutine from outside goes through
// ScheduleTaskResumption, which posts the resumption to the executor of the task's context.
#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "async/interruption-context.h"
#include "threading/executor.h"

namespace vyr {

struct AsyncContext;

struct AsyncContextDeleter {
    void operator()(AsyncContext* context) const noexcept;
};
using AsyncContextPtr = std::unique_ptr<AsyncContext, AsyncContextDeleter>;

struct AsyncContext {
    // Not copied: callers pass literals or text that lives as long as the task.
    std::string_view name;
    // Never empty.
    std::shared_ptr<IExecutor> executor;
    // 50 bits: the parent's own number in bits 49..25, this context's own number in bits 24..0.
    std::uint64_t id = 0;
    InterruptionContextRef interruption;
    // Steady-clock nanoseconds of the start of the current time slice; cleared at every resumption.
    std::uint64_t timeMark = 0;

    // A root context with the given interruption context. Empty when the record cannot be allocated.
    static AsyncContextPtr CreateRoot(std::shared_ptr<IExecutor> executor, std::string_view name,
                                      InterruptionContextRef interruption);
    // A child of `parent`: the parent's executor, a child id and the given interruption context.
    static AsyncContextPtr Create(const AsyncContext& parent, std::string_view name,
                                  InterruptionContextRef interruption);
    // The calling thread's current context; throws the "no task context found" error on a thread that is
    // not running a task.
    static AsyncContext& Current();
    // The calling thread's current context, or null.
    static AsyncContext* TryCurrent() noexcept;
    // Frees a context; clears the calling thread's slot when it points to it. Null does nothing.
    static void Delete(AsyncContext* context) noexcept;
};

// A root context with a new id and a new root interruption context (the service's top-level tasks).
AsyncContextPtr MakeTaskContext(std::shared_ptr<IExecutor> executor, std::string_view name);

namespace detail {
// Own numbers run 1 to 2^25 - 1 and wrap, skipping 0.
constexpr std::uint64_t kTaskNumberMask = 0x1FFFFFF;
std::uint64_t NextTaskNumber() noexcept;
// Sets the process-wide counter (tests of the wrap-around).
void SetTaskCounterForTesting(std::uint64_t value) noexcept;
// Swaps the calling thread's current context and returns the previous one.
AsyncContext* ExchangeCurrentContext(AsyncContext* context) noexcept;
// The calling thread's count of switches straight from one task to another (without the executor)
// since the executor last resumed a task on it; that resumption sets it to 0.
unsigned& DirectSwitchesSinceResumption() noexcept;
}  // namespace detail

// Posts the resumption of `coroutine` to the executor of `context`; runs exactly once. When the executor
// refuses or drops the work, the task is interrupted and resumed inline on the thread that dropped it.
// Never throws.
void ScheduleTaskResumption(std::coroutine_handle<> coroutine, AsyncContext& context) noexcept;

// ScheduleTaskResumption with the context stored in the coroutine's own promise.
template <class Promise>
void ScheduleCoroutineResumption(std::coroutine_handle<Promise> coroutine) noexcept {
    ScheduleTaskResumption(coroutine, *coroutine.promise().Context());
}

// Reports the error that ended a detached task; call inside the catch clause. Silent for an interruption of
// a task whose interruption context was interrupted.
void LogUnhandledTaskError(const AsyncContext& context) noexcept;

}  // namespace vyr
