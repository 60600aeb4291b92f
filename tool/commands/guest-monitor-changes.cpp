// "guest.monitor-changes": one JSON line per network-interface or storage change while the command
// runs, until the process is ended from outside. The monitors call back on threads of their own; the
// callbacks only queue a copy of the change on the main thread's I/O context, which prints the lines
// one at a time in queue order.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "common/logging/log-singleton.h"
#include "tool/change-printers.h"
#include "tool/commandline-processor.h"
#include "tool/commands/commands.h"
#include "tool/common-options.h"
#include "win-guest/dev/device-monitor-calls.h"
#include "win-guest/dev/network-change-monitor.h"
#include "win-guest/dev/storage-change-monitor.h"

namespace vyr::tool {

int GuestMonitorChanges(int argc, char** argv) {
    const auto description = CreateCommonOptions();
    const auto map = ParseCommandOptions(argc, argv, description);
    ApplyCommonOptions(description, map);

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    const auto calls = win_guest::SystemDeviceMonitorCalls();

    using NetworkEvent = win_guest::NetworkChangeMonitor::Event;
    win_guest::NetworkChangeMonitor network(
        calls, [&context](NetworkEvent event, const std::optional<win_guest::NetworkInterfaceEntry>& entry) {
            boost::asio::dispatch(context, [event, entry] { PrintNetworkChangeEvent(entry, event); });
        });
    network.Subscribe();

    using Storage = win_guest::StorageChangeMonitor;
    Storage::Impl storage(calls, [&context](const Storage::Device& device, const Storage::Event& event) {
        boost::asio::dispatch(context, [device, event] { PrintStorageChangeEvent(device, event); });
    });
    GetLoggerFrontend().Write(kLogInfo, "[DeviceMonitor] Storage: started monitoring");

    // Runs until the process ends; a job that throws leaves here, and the monitors are torn down,
    // storage first, before the failure reaches the processor.
    context.run();
    return 0;
}

namespace {
const CommandRegistration kGuestMonitorChangesRegistration("guest.monitor-changes", "monitor configuration changes",
                                                           GuestMonitorChanges);
}  // namespace

}  // namespace vyr::tool
