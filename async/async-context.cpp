#include "async/async-context.h"

#include <atomic>
#include <new>

#include "async/callback-guard.h"
#include "async/futures/this-future.h"
#include "async/interrupt.h"
#include "common/exception.h"
#include "common/logging/log-attributes.h"
#include "threading/runtime-log.h"

namespace vyr {
namespace {

std::atomic<std::uint64_t> gTaskCounter{0};
thread_local AsyncContext* tCurrent = nullptr;

// The coroutine id of log records: the current task's id, else the current future context's.
std::uint64_t CurrentCoroutineId() noexcept {
    if (tCurrent != nullptr && tCurrent->id != 0) {
        return tCurrent->id;
    }
    return futures::GetThisFutureContext()->id;
}

[[maybe_unused]] const bool gCoroutineIdSourceInstalled = [] {
    SetCoroutineIdSource(&CurrentCoroutineId);
    return true;
}();

AsyncContextPtr NewContext(std::shared_ptr<IExecutor> executor, std::string_view name, std::uint64_t id,
                           InterruptionContextRef interruption) {
    auto* context = new (std::nothrow) AsyncContext();
    if (context == nullptr) {
        return AsyncContextPtr();
    }
    context->name = name;
    context->executor = std::move(executor);
    context->id = id;
    context->interruption = std::move(interruption);
    return AsyncContextPtr(context);
}

// Resumes a task's frame on this thread with its context current. `byExecutor` is false when the executor
// dropped the work or posting failed: the task is then interrupted first, so that it unwinds.
void ResumeTask(std::coroutine_handle<> coroutine, AsyncContext* context, bool byExecutor) noexcept {
    // The task may end during the resumption and free its context: keep what the log lines need.
    const std::string_view name = context->name;
    const std::uint64_t id = context->id;
    if (!byExecutor) {
        if (std::current_exception()) {
            rtlog::WriteWithChain(rtlog::kPanic,
                                  "[AsyncTask] Failed to resume task '" + std::string(name) + "' (" +
                                      std::to_string(id) + ") on executor, resuming inline",
                                  std::current_exception());
        } else {
            rtlog::Format(rtlog::kPanic, "[AsyncTask] Failed to resume task '%1%' (%2%) on executor, resuming inline",
                          name, id);
        }
        if (context->interruption) {
            context->interruption->Interrupt();
        }
    }
    context->timeMark = 0;
    detail::DirectSwitchesSinceResumption() = 0;
    AsyncContext* saved = detail::ExchangeCurrentContext(context);
    try {
        coroutine.resume();
    } catch (...) {
        rtlog::WriteWithChain(rtlog::kPanic,
                              "[AsyncTask] Error when resuming task '" + std::string(name) + "' (" +
                                  std::to_string(id) + ")",
                              std::current_exception());
    }
    detail::ExchangeCurrentContext(saved);
}

struct Resumption {
    std::coroutine_handle<> coroutine;
    AsyncContext* context;
    void operator()(bool byExecutor) noexcept { ResumeTask(coroutine, context, byExecutor); }
};

}  // namespace

void AsyncContextDeleter::operator()(AsyncContext* context) const noexcept { AsyncContext::Delete(context); }

AsyncContextPtr AsyncContext::CreateRoot(std::shared_ptr<IExecutor> executor, std::string_view name,
                                         InterruptionContextRef interruption) {
    return NewContext(std::move(executor), name, detail::NextTaskNumber(), std::move(interruption));
}

AsyncContextPtr AsyncContext::Create(const AsyncContext& parent, std::string_view name,
                                     InterruptionContextRef interruption) {
    const std::uint64_t id = ((parent.id & detail::kTaskNumberMask) << 25) | detail::NextTaskNumber();
    return NewContext(parent.executor, name, id, std::move(interruption));
}

AsyncContext& AsyncContext::Current() {
    if (tCurrent == nullptr) {
        ThrowNoTaskContext();
    }
    return *tCurrent;
}

AsyncContext* AsyncContext::TryCurrent() noexcept { return tCurrent; }

void AsyncContext::Delete(AsyncContext* context) noexcept {
    if (context == nullptr) {
        return;
    }
    if (tCurrent == context) {
        tCurrent = nullptr;
    }
    delete context;
}

AsyncContextPtr MakeTaskContext(std::shared_ptr<IExecutor> executor, std::string_view name) {
    return AsyncContext::CreateRoot(std::move(executor), name, futures::detail::MakeInterruptionContext());
}

namespace detail {

std::uint64_t NextTaskNumber() noexcept {
    for (;;) {
        const std::uint64_t own = (gTaskCounter.fetch_add(1, std::memory_order_relaxed) + 1) & kTaskNumberMask;
        if (own != 0) {
            return own;
        }
    }
}

void SetTaskCounterForTesting(std::uint64_t value) noexcept { gTaskCounter.store(value); }

AsyncContext* ExchangeCurrentContext(AsyncContext* context) noexcept {
    AsyncContext* previous = tCurrent;
    tCurrent = context;
    return previous;
}

unsigned& DirectSwitchesSinceResumption() noexcept {
    thread_local unsigned switches = 0;
    return switches;
}

}  // namespace detail

void ScheduleTaskResumption(std::coroutine_handle<> coroutine, AsyncContext& context) noexcept {
    // The executor may run the resumption on another thread at once; the task may then end and free its
    // context while Post is still running. Keep the executor and the log fields here.
    std::shared_ptr<IExecutor> executor = context.executor;
    const std::string_view name = context.name;
    const std::uint64_t id = context.id;
    Function<void()> work(CallbackGuard<Resumption>(Resumption{coroutine, &context}, false));
    try {
        executor->Post(std::move(work), name);
    } catch (...) {
        // The task has not run yet, so its name is still valid: copy it before the inline resumption.
        std::string nameCopy;
        try {
            nameCopy.assign(name);
        } catch (...) {
        }
        work = nullptr;  // runs the guard: inline, interrupted resumption
        rtlog::WriteWithChain(rtlog::kPanic,
                              "[AsyncTask] Failed to schedule task '" + nameCopy + "' (" + std::to_string(id) +
                                  ") for resumption",
                              std::current_exception());
    }
}

void LogUnhandledTaskError(const AsyncContext& context) noexcept {
    const std::exception_ptr error = std::current_exception();
    if (IsInterruption(error) && context.interruption && context.interruption->IsInterrupted()) {
        return;
    }
    try {
        const AsyncContext& current = AsyncContext::Current();
        rtlog::WriteWithChain(rtlog::kError, "Unhandled error in task '" + std::string(current.name) + "'",
                              error);
    } catch (...) {
        rtlog::WriteWithChain(rtlog::kError, "Unhandled error in task", error);
    }
}

}  // namespace vyr
