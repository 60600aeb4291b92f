#pragma once
// The lines "guest.monitor-changes" prints: one compact JSON object per change, keys in ascending byte
// order, a member left out (never null) when its value is missing.
#include <optional>

#include <nlohmann/json.hpp>

#include "win-guest/dev/network-change-monitor.h"
#include "win-guest/dev/storage-change-monitor.h"

namespace vyr::tool {

// {"event", "ifIndex"?, "ifType"?, "name"?}: the index and the name when they could be read, the type
// whenever the interface is known.
nlohmann::json NetworkChangeJson(const std::optional<win_guest::NetworkInterfaceEntry>& entry,
                                 win_guest::NetworkChangeMonitor::Event event);

// {"device", "deviceKind", "event", "friendlyName"?, "guid"?}: the event's GUID for a change, and its
// name when it is a known device event. A device path that is not valid UTF-16 throws
// RuntimeException.
nlohmann::json StorageChangeJson(const win_guest::StorageChangeMonitor::Device& device,
                                 const win_guest::StorageChangeMonitor::Event& event);

// Each writes its object and a line end to standard output and flushes.
void PrintNetworkChangeEvent(const std::optional<win_guest::NetworkInterfaceEntry>& entry,
                             win_guest::NetworkChangeMonitor::Event event);
void PrintStorageChangeEvent(const win_guest::StorageChangeMonitor::Device& device,
                             const win_guest::StorageChangeMonitor::Event& event);

}  // namespace vyr::tool
