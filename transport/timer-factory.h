#pragma once
// Where the network code gets its one-shot timers (vyr::Timer on a service's context). Tests
// substitute timers that run on a fake clock.
#include <memory>

#include "threading/asio-service.h"
#include "threading/timer.h"

namespace vyr {

class ITimerFactory {
public:
    virtual ~ITimerFactory() = default;
    // A new, idle timer whose completions run on `service`'s threads.
    virtual std::shared_ptr<ITimer> Create(IAsioService& service) = 0;
};

// The process-wide factory of real timers.
std::shared_ptr<ITimerFactory> DefaultTimerFactory();

}  // namespace vyr
