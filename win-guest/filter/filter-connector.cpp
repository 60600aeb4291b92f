/*
 * Opens a volume's control device, polls its status until the persistent state is ready or time
 * runs out, and then builds the connection on the same handle. The polling loop gets its status
 * reader, clock and timer from the caller, so it can run without a device or real time. Running
 * out of time is not an error, but a last status without the valid flag is. The session id and
 * block size of the connection come from that last status.
 */
#include "win-guest/filter/filter-connector.h"

#include <cstring>

#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "guest/guest-error.h"
#include "service/config-impl.h"
#include "transport/async-socket-config.h"
#include "win-guest/filter/device-ioctl-ipc.h"
#include "win-guest/filter/device-utils.h"
#include "win-guest/filter/filter-guid.h"

namespace vyr::win_guest {
namespace fa = filter_api;

// `name`, `now` and `timer` are references used after the task suspends, so the caller must keep
// them alive until it ends. The status reader and the deadline are copies in the frame.
AsyncTask<fa::IoctlVyrGetStatusResponse> WaitForPersistentState(
    const std::string& name, std::function<fa::IoctlVyrGetStatusResponse()> readStatus,
    std::chrono::steady_clock::time_point deadline, const SteadyNow& now, IAsyncTimer& timer) {
    fa::IoctlVyrGetStatusResponse status = readStatus();
    // Readiness is tested before the deadline, so a ready status ends the loop without a warning
    // even if it arrives late.
    while ((status.flags & fa::kStatusPersistentStateReady) == 0) {
        const auto current = now();
        if (current >= deadline) {
            GetLoggerFrontend().LogFormat(2,
                                          "[%1%] Couldn't wait for filter persistent state to "
                                          "become ready; forcing connection.",
                                          name);
            break;
        }
        GetLoggerFrontend().LogFormat(
            3, "[%1%] Waiting for filter persistent state to become ready...", name);
        // Rounding down would turn a rest of 0.4 ms into a wait of 0 and make the loop spin;
        // rounded up it is 1 ms. The value is positive here because the deadline check has passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - current).count();
        const auto wait =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(left), kPersistentStatePollMs);
        co_await timer.Wait(wait);
        // Read again even after the wait that uses up the time, so a state that became ready
        // during it still counts.
        status = readStatus();
    }
    co_return status;
}

FilterConnector::FilterConnector(boost::asio::io_context& context, FilterConnectorOptions options)
    : mContext(context), mOptions(options), mTimers(context) {
}

AsyncTask<std::unique_ptr<guest::IFilterConnection>> FilterConnector::Connect(
    std::string name, std::u16string devicePath, std::uint64_t capacity) {
    const std::u16string controlPath = GetControlDeviceForVolume(devicePath);
    WinHandle handle = OpenFilterDeviceForControl(controlPath);
    const std::uint32_t timeoutMs =
        mOptions.connectionTimeoutMs
            ? *mOptions.connectionTimeoutMs
            : service::config::ServiceConfig::Instance()
                  ->Value<&VyrGuestContracts::Config::FilterConnectionTimeoutMs>();
    // The time starts once the device is open; the status requests count against it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_ptr<IAsyncTimer> timer = mTimers.Create();
    // Refers to the device that `handle` owns, so `handle` may be moved on only after the last
    // status read.
    platform::DeviceHandle& device = *handle.Get();
    // Held as std::function, not as lambdas: the frame keeps them across the wait.
    std::function<fa::IoctlVyrGetStatusResponse()> readStatus = [&device]() { return IoctlGetStatus(device); };
    const SteadyNow now = [] { return std::chrono::steady_clock::now(); };
    const fa::IoctlVyrGetStatusResponse status =
        co_await WaitForPersistentState(name, std::move(readStatus), deadline, now, *timer);
    // Applies to a forced connect too: the ready flag may be missing, the valid flag may not.
    if ((status.flags & fa::kStatusValid) == 0) {
        GuestError::ThrowInvalidFilterState(ToUtf8Lenient(devicePath));
    }
    std::shared_ptr<IAsyncSocketState> readState;
    if (mOptions.socketMetrics) {
        // The receive buffer is the ring's capacity, cut to 32 bits as the metrics keep it.
        const auto receiveBuffer = static_cast<std::int32_t>(static_cast<std::uint32_t>(capacity));
        std::shared_ptr<SocketStatePair> states = mOptions.socketMetrics->CreateState(
            true, name, ToUtf8Lenient(devicePath), 0, receiveBuffer);
        // Without a pair or its first state the connection is still made, just with no read state.
        if (states && (*states)[0]) {
            // The registration lasts as long as the pair: the read state keeps all of it.
            IAsyncSocketState* read = (*states)[0].get();
            readState = std::shared_ptr<IAsyncSocketState>(std::move(states), read);
        }
    }
    const Guid session = ToGuid(status.sessionId);
    co_return std::make_unique<FilterConnection>(mContext, std::move(name), std::move(handle),
                                                 capacity, session, status.blockSize,
                                                 std::move(readState));
}

}  // namespace vyr::win_guest
