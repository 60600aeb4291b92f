/*
 * Supplies the default source of timers: a stateless factory, built on first use and then shared,
 * that makes a new Timer per call.
 */
#include "transport/timer-factory.h"

namespace vyr {
namespace {

class AsioTimers final : public ITimerFactory {
public:
    std::shared_ptr<ITimer> Create(IAsioService& service) override {
        return std::make_shared<Timer>(service);
    }
};

}  // namespace

std::shared_ptr<ITimerFactory> DefaultTimerFactory() {
    static const std::shared_ptr<ITimerFactory> factory = std::make_shared<AsioTimers>();
    return factory;
}

}  // namespace vyr
