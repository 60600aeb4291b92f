#pragma once
// Coroutine timers: a task waits a number of milliseconds; the wait is cancelled by the task's
// interruption and then throws Interrupt.
#include <cstdint>
#include <memory>

#include "async/async-task.h"
#include "async/unit.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr {

class IAsyncTimer {
public:
    virtual ~IAsyncTimer() = default;
    // Completes after `milliseconds`; throws Interrupt when the wait was cancelled (by the task's
    // interruption or otherwise) and std::system_error for any other failure. Only inside a task. One timer
    // may serve several waits at once.
    virtual AsyncTask<Unit> Wait(std::uint64_t milliseconds) = 0;
};

class IAsyncTimers {
public:
    virtual ~IAsyncTimers() = default;
    virtual std::unique_ptr<IAsyncTimer> Create() = 0;
};

// Timers that wait on an io_context (which must outlive them).
class AsyncAsioTimers final : public IAsyncTimers {
public:
    explicit AsyncAsioTimers(boost::asio::io_context& context) noexcept : mContext(context) {}

    std::unique_ptr<IAsyncTimer> Create() override;

private:
    boost::asio::io_context& mContext;
};

}  // namespace vyr
