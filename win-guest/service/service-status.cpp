/*
 * Turns service states, controls and status records into short text for the log. A value without a
 * case of its own still gives a text with its number, so an unexpected one stays readable.
 */
#include "win-guest/service/service-status.h"

#include <boost/format.hpp>

namespace vyr::win_daemon {

std::string ServiceStateName(std::uint32_t state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        default:
            // State 7, for instance, gives "STATE(7)".
            return "STATE(" + std::to_string(state) + ")";
    }
}

std::string ServiceControlName(std::uint32_t control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return "STOP";
        case SERVICE_CONTROL_PAUSE:
            return "PAUSE";
        case SERVICE_CONTROL_CONTINUE:
            return "CONTINUE";
        case SERVICE_CONTROL_INTERROGATE:
            return "INTERROGATE";
        case SERVICE_CONTROL_SHUTDOWN:
            return "SHUTDOWN";
        case SERVICE_CONTROL_PRESHUTDOWN:
            return "PRESHUTDOWN";
        default:
            // The number is decimal: 128 gives "CONTROL(128)".
            return "CONTROL(" + std::to_string(control) + ")";
    }
}

std::string DescribeServiceStatus(const ServiceStatus& status) {
    // The mask and the exit code print in hexadecimal, the rest in decimal: stop, shutdown and
    // preshutdown are 0x1 + 0x4 + 0x100, shown as 0x105. The arguments must match the five
    // placeholders in number, or boost::format throws.
    return (boost::format("%1%, accepts 0x%2$x, exit code 0x%3$x, checkpoint %4%, wait hint %5% ms") %
            ServiceStateName(status.currentState) % status.controlsAccepted % status.win32ExitCode %
            status.checkPoint % status.waitHint)
        .str();
}

}  // namespace vyr::win_daemon
