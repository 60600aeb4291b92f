#pragma once
// Turns a volume into a live filter connection: finds and opens the volume's control device, waits
// within the configured time for the driver's persistent state of the volume, refuses a filter
// whose tracking is not valid, and connects the ring. Any number of connects may run at once; the
// connector keeps no per-volume state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/async-task.h"
#include "async/async-timers.h"
#include "filter-api/records.h"
#include "win-guest/filter/filter-connection.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr {
class IAsyncSocketMetrics;
}  // namespace vyr

namespace vyr::guest {

class IFilterConnector {
public:
    virtual ~IFilterConnector() = default;
    // Only from inside a task. Errors are the task's.
    virtual AsyncTask<std::unique_ptr<IFilterConnection>> Connect(std::string name,
                                                                  std::u16string devicePath,
                                                                  std::uint64_t capacity) = 0;
};

}  // namespace vyr::guest

namespace vyr::win_guest {

struct FilterConnectorOptions {
    // How long a connect waits for the volume's persistent state before it connects anyway. Unset:
    // the configured FilterConnectionTimeoutMs, read at every connect (an unset configuration value
    // fails the connect with std::bad_optional_access).
    std::optional<std::uint32_t> connectionTimeoutMs;
    // Where each connection publishes its ring reads: one accepted socket per connection, named
    // by the volume's name and device path, with the ring's capacity as its receive buffer. Empty:
    // the connections are not published.
    std::shared_ptr<IAsyncSocketMetrics> socketMetrics;
};

// The longest single wait between two status requests.
constexpr std::uint64_t kPersistentStatePollMs = 5000;

// The status waits of a connect: reads the status until it reports the persistent state ready or
// the deadline has passed (then with a warning), waiting min(time left rounded up to whole
// milliseconds, 5000) between reads; returns the last status read. `now` is the steady clock (tests
// pass a fake).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
AsyncTask<filter_api::IoctlVyrGetStatusResponse> WaitForPersistentState(
    const std::string& name, std::function<filter_api::IoctlVyrGetStatusResponse()> readStatus,
    std::chrono::steady_clock::time_point deadline, const SteadyNow& now, IAsyncTimer& timer);

class FilterConnector final : public guest::IFilterConnector {
public:
    FilterConnector(boost::asio::io_context& context, FilterConnectorOptions options);

    AsyncTask<std::unique_ptr<guest::IFilterConnection>> Connect(std::string name,
                                                                 std::u16string devicePath,
                                                                 std::uint64_t capacity) override;

private:
    boost::asio::io_context& mContext;
    FilterConnectorOptions mOptions;
    AsyncAsioTimers mTimers;
};

}  // namespace vyr::win_guest
