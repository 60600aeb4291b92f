#pragma once
// The future context: on which executor a future's continuation runs, and the name, id and interruption
// context of the work that made the future. Each thread has a current future context; a thread starts with
// the default one ("generic task", no executor, id 0).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "async/interruption-context.h"
#include "threading/executor.h"

namespace vyr::futures {

struct FutureContext {
    std::atomic<std::uint64_t> refs{0};
    std::shared_ptr<IExecutor> executor;  // may be empty: continuations then run inline
    std::string_view name;
    std::uint64_t id = 0;
    InterruptionContextRef interruption;  // may be empty

    friend void intrusive_ptr_add_ref(FutureContext* context) noexcept {
        context->refs.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(FutureContext* context) noexcept {
        if (context->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete context;
        }
    }
};

using FutureContextRef = boost::intrusive_ptr<FutureContext>;

FutureContextRef MakeFutureContext(std::shared_ptr<IExecutor> executor, std::string_view name, std::uint64_t id,
                                   InterruptionContextRef interruption);

// The process-wide default context.
const FutureContextRef& GetDefaultFutureContext();

// The calling thread's current context (never empty).
const FutureContextRef& GetThisFutureContext() noexcept;

// Installs `context` as the calling thread's current context and releases the previous one.
void SetThisFutureContext(FutureContextRef context) noexcept;

// Installs `context` and returns the previous one.
FutureContextRef ExchangeThisFutureContext(FutureContextRef context) noexcept;

}  // namespace vyr::futures
