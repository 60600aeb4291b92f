/*
 * Keeps one current future context per thread, held by reference count. A thread's slot starts
 * empty and is filled with the process-wide default on first read. Exchanging returns the old
 * context so that a caller can put it back later, while setting releases it.
 */
#include "async/futures/this-future.h"

#include <new>

#include "common/assert.h"

namespace vyr::futures {
namespace {

thread_local FutureContextRef tFutureContext;

}  // namespace

FutureContextRef MakeFutureContext(std::shared_ptr<IExecutor> executor, std::string_view name, std::uint64_t id,
                                   InterruptionContextRef interruption) {
    auto* context = new FutureContext();
    context->executor = std::move(executor);
    // Only a view is stored, so the characters must outlive the context.
    context->name = name;
    context->id = id;
    context->interruption = std::move(interruption);
    return FutureContextRef(context);
}

const FutureContextRef& GetDefaultFutureContext() {
    static const FutureContextRef context = [] {
        try {
            return MakeFutureContext(nullptr, "generic task", 0, nullptr);
        } catch (...) {
            VYR_ASSERT(false && "Unable to initialize default future context");
            return FutureContextRef();
        }
    }();
    return context;
}

const FutureContextRef& GetThisFutureContext() noexcept {
    if (!tFutureContext) {
        tFutureContext = GetDefaultFutureContext();
    }
    return tFutureContext;
}

void SetThisFutureContext(FutureContextRef context) noexcept { tFutureContext = std::move(context); }

FutureContextRef ExchangeThisFutureContext(FutureContextRef context) noexcept {
    // Empty if this thread has not yet had a context; restoring that is fine, as the next read
    // installs the default.
    FutureContextRef previous = std::move(tFutureContext);
    tFutureContext = std::move(context);
    return previous;
}

}  // namespace vyr::futures
