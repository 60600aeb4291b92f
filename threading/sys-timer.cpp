/*
 * Implements the callback timer on top of the runtime's own timer: set converts the duration,
 * wraps the callback as a completion handler and starts the wait.
 */
#include "threading/sys-timer.h"

#include "threading/timer.h"

namespace vyr::sys {
namespace {

class AsioTimer final : public Timer {
public:
    explicit AsioTimer(IAsioService& service) : mTimer(service) {}

    void set(std::int64_t duration, std::function<void(std::error_code)> callback) override {
        // Division drops the remainder: 25'000 ticks become 2 ms, while 9'999 become 0 and take
        // the cancelling branch.
        const std::int64_t milliseconds = duration / 10'000;
        if (milliseconds <= 0) {
            // Arming replaces a pending wait, also when the new one is over at once.
            mTimer.Cancel();
        }
        mTimer.Wait(milliseconds, detail::MakeCallableHolder<std::error_code>(
                                      [callback = std::move(callback)](std::error_code error) {
                                          callback(error);
                                      }));
    }

    void Cancel() override { mTimer.Cancel(); }

private:
    // The qualification matters: inside this namespace plain Timer names the interface.
    vyr::Timer mTimer;
};

}  // namespace

std::shared_ptr<Timer> AsioTimerFactory::Create() {
    return std::make_shared<AsioTimer>(mService);
}

}  // namespace vyr::sys
