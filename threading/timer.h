#pragma once
// vyr::Timer: a one-shot asynchronous timer over a Boost.Asio steady timer that lives on an
// IAsioService's context. Completions run on a thread of that context. Wait and Cancel may be
// called from any thread.
#include <cstdint>
#include <memory>
#include <system_error>

#include "threading/asio-service.h"
#include "threading/callable-holder.h"

namespace vyr {

class ITimer {
public:
    virtual ~ITimer() = default;

    // Calls `handler` once with the wait's outcome: success when `milliseconds` have passed (0 or
    // less: at once, through the context), operation-aborted when the wait is cancelled. Starting a
    // wait of more than 0 ms cancels a wait still pending; a wait of 0 does not touch it. An expiry
    // beyond the clock's range saturates.
    virtual void Wait(std::int64_t milliseconds,
                      detail::CallableHolderPtr<std::error_code> handler) = 0;
    // Ends the pending wait, if any, with operation-aborted.
    virtual void Cancel() = 0;
};

class Timer final : public ITimer {
public:
    explicit Timer(IAsioService& service);
    ~Timer() override;

    void Wait(std::int64_t milliseconds,
              detail::CallableHolderPtr<std::error_code> handler) override;
    void Cancel() override;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vyr
