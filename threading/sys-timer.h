#pragma once
// Callback timers for code that is not a coroutine: a factory makes timers that call a function once when a
// duration has passed, on the thread of the factory's I/O service.
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "threading/asio-service.h"

namespace vyr::sys {

class Timer {
public:
    virtual ~Timer() = default;

    // Arms the timer for `duration` ticks of 100 ns, cut down to whole milliseconds, and calls `callback`
    // once with the wait's outcome: success when the time has passed, operation-aborted when the wait was
    // cancelled or replaced by a later set. An empty callback throws std::bad_function_call when called.
    virtual void set(std::int64_t duration, std::function<void(std::error_code)> callback) = 0;
    virtual void Cancel() = 0;
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    virtual std::shared_ptr<Timer> Create() = 0;
};

class AsioTimerFactory final : public TimerFactory {
public:
    // `service` is not owned and must outlive the factory and its timers.
    explicit AsioTimerFactory(IAsioService& service) noexcept : mService(service) {}

    std::shared_ptr<Timer> Create() override;

private:
    IAsioService& mService;
};

}  // namespace vyr::sys
