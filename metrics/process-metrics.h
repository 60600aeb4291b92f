#pragma once
// The process's own metrics: its memory counters, the machine's adapter addresses as the "instance"
// label, and the service's general values registered at start.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace vyr::metrics {

struct ProcessMemoryCounters {
    std::uint64_t resident = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t shared = 0;
};

// The counters from the text of /proc/<pid>/status: resident = VmRSS, virtual = VmSize, shared =
// VmRSS less RssAnon (the private part), or 0 when the kernel does not report RssAnon or reports
// more than VmRSS. Throws RuntimeException when VmRSS or VmSize is missing or unreadable.
ProcessMemoryCounters ParseProcessMemory(std::string_view status);

// The memory counters of this process, read anew on every visit: "resident_bytes", "virtual_bytes",
// "shared_bytes". A failing read throws out of forEachChild (and so becomes the group's error in a
// collection).
class ProcessMemory final : public Group {
public:
    bool forEachChild(Visitor& visitor) override;
};

struct NetAdapterAddresses {
    std::string name;
    // Dotted decimal IPv4 addresses, in the system's order.
    std::vector<std::string> ipv4;
};
using NetAdapterSource = std::function<std::vector<NetAdapterAddresses>()>;

// The machine's adapters in the system's order (getifaddrs), each with its IPv4 addresses. Throws
// on failure.
std::vector<NetAdapterAddresses> SystemNetAdapters();

// One text per adapter that has IPv4 addresses: its addresses joined by ",". A failing source is
// logged
// ("Failed to collect NIC info") and gives what was collected before; never throws.
std::vector<std::string> CollectNicAddresses(const NetAdapterSource& source = SystemNetAdapters);

// Checks in, each under a one-element path: default_labels/instance (the adapter texts joined by ",
// "), default_labels/role, general/uptime and general/now. Existing names are kept.
void RegisterServiceMetrics(std::string role, Registry& registry = Registry::Instance(),
                            const NetAdapterSource& source = SystemNetAdapters);

}  // namespace vyr::metrics
