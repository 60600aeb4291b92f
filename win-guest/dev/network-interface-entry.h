#pragma once
// One IP interface named by its LUID, with the look-ups the monitor's log lines need.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "win-guest/dev/device-monitor-calls.h"

namespace vyr::win_guest {

class NetworkInterfaceEntry {
public:
    NetworkInterfaceEntry(std::shared_ptr<const DeviceMonitorCalls> calls, platform::NetLuid luid)
        : mCalls(std::move(calls)), mLuid(luid) {}

    platform::NetLuid Luid() const { return mLuid; }
    uint32_t IfType() const { return platform::NetLuidIfType(mLuid); }
    uint32_t LuidIndex() const { return platform::NetLuidIndex(mLuid); }

    // Empty when the system cannot give it (logged at VERBOSE).
    std::optional<uint32_t> IfIndex() const;
    std::optional<std::string> Name() const;

    // "if_index: <index or 0>, if_type: <type>, if_name: <name or <unknown>>".
    std::string ToString() const;

private:
    std::shared_ptr<const DeviceMonitorCalls> mCalls;
    platform::NetLuid mLuid;
};

}  // namespace vyr::win_guest
