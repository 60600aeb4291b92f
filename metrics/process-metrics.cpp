/*
 * Turns the kernel's status text and the network interface list into metric values, and checks the
 * service's labels and general values into a registry. Memory is read on each visit and handed out
 * through metrics that live only for that visit. The address label and the role are fixed at
 * registration, while uptime and the current time are computed per report. Memory and interface
 * failures are thrown by their readers, but a failing address source is only logged, so
 * registration goes on with an empty instance label.
 */
#include "metrics/process-metrics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/text.h"
#include "metrics/metric-kinds.h"

namespace vyr::metrics {
namespace {

constexpr const char* kMemoryFailure =
    "Failed to retrieve memory information for the current process";

// The "<key>:  <n> kB" line of a status text, in bytes.
std::optional<std::uint64_t> StatusKilobytes(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) {
            end = status.size();
        }
        std::string_view line = status.substr(at, end - at);
        // For a last line without a newline this is one past the size, which ends the loop.
        at = end + 1;
        // The colon must follow the key directly, so VmRSS does not match a VmRSSx line. The
        // length test comes first to keep the index within the line.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':') {
            continue;
        }
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        std::uint64_t kilobytes = 0;
        const auto [next, error] =
            std::from_chars(line.data(), line.data() + line.size(), kilobytes);
        const std::string_view unit(next,
                                    static_cast<std::size_t>(line.data() + line.size() - next));
        // Parsing stops at the first non-digit, so "1704 kB" leaves " kB" as the unit and gives
        // 1,744,896 bytes. The upper bound keeps the multiplication from wrapping. The first line
        // with the key decides: when it is malformed, no later line is tried.
        if (error != std::errc() || kilobytes > UINT64_MAX / 1024 || unit != " kB") {
            return std::nullopt;
        }
        return kilobytes * 1024;
    }
    return std::nullopt;
}

}  // namespace

ProcessMemoryCounters ParseProcessMemory(std::string_view status) {
    const auto resident = StatusKilobytes(status, "VmRSS");
    const auto virtualBytes = StatusKilobytes(status, "VmSize");
    if (!resident || !virtualBytes) {
        VYR_THROW(kMemoryFailure);
    }
    const auto anonymous = StatusKilobytes(status, "RssAnon");
    // With RssAnon missing or unreadable the whole resident set counts as private, which makes the
    // shared part 0.
    const std::uint64_t privateBytes = anonymous.value_or(*resident);
    // Compared before subtracting, because these are unsigned: 4096 - 8192 would wrap to a huge
    // number.
    return {*resident, *virtualBytes, *resident >= privateBytes ? *resident - privateBytes : 0};
}

bool ProcessMemory::forEachChild(Visitor& visitor) {
    std::ifstream file("/proc/self/status");
    std::ostringstream text;
    text << file.rdbuf();
    // This catches a failed open. Copying through rdbuf leaves the file stream's own state alone,
    // so an empty copy is refused by the parser instead.
    if (!file) {
        VYR_THROW(kMemoryFailure);
    }
    const ProcessMemoryCounters counters = ParseProcessMemory(text.str());
    // These metrics end with this call. That is enough for a visitor that has them report during
    // the visit, but it must not keep references to them.
    ConstValueMetric resident(Value(counters.resident));
    ConstValueMetric virtualBytes(Value(counters.virtualBytes));
    ConstValueMetric shared(Value(counters.shared));
    // The chain stops at the first visit that returns false and passes that false on.
    return visitor.visit("resident_bytes", resident) &&
           visitor.visit("virtual_bytes", virtualBytes) && visitor.visit("shared_bytes", shared);
}

std::vector<NetAdapterAddresses> SystemNetAdapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        ThrowSystemException(std::error_code(errno, std::generic_category()), "getifaddrs failed",
                             VYR_HERE);
    }
    // Frees the list on every way out, also when building a string or growing the vector throws.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    std::vector<NetAdapterAddresses> adapters;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        // The system gives one entry per interface and address, so entries of the same name are
        // gathered into one adapter.
        auto adapter =
            std::find_if(adapters.begin(), adapters.end(),
                         [&](const NetAdapterAddresses& known) { return known.name == name; });
        if (adapter == adapters.end()) {
            adapter = adapters.insert(adapters.end(), NetAdapterAddresses{name, {}});
        }
        // An entry may carry no address. The adapter was added above, so one without IPv4
        // addresses is still listed, with an empty list.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            adapter->ipv4.emplace_back(text);
        }
    }
    return adapters;
}

std::vector<std::string> CollectNicAddresses(const NetAdapterSource& source) {
    // Declared outside the try block so that texts joined before a failure are still returned.
    std::vector<std::string> texts;
    try {
        for (const auto& adapter : source()) {
            if (!adapter.ipv4.empty()) {
                texts.push_back(JoinStrings(adapter.ipv4, ","));
            }
        }
    } catch (...) {
        LogExceptionDefault(std::current_exception(), "Failed to collect NIC info");
    }
    return texts;
}

void RegisterServiceMetrics(std::string role, Registry& registry, const NetAdapterSource& source) {
    std::string instance = JoinStrings(CollectNicAddresses(source), ", ");
    registry.checkIn({"default_labels"}, "instance",
                     std::make_shared<ConstValueMetric>(Value(std::move(instance))));
    registry.checkIn({"default_labels"}, "role",
                     std::make_shared<ConstValueMetric>(Value(std::move(role))));
    registry.checkIn({"general"}, "uptime", std::make_shared<Uptime>());
    registry.checkIn({"general"}, "now",
                     std::make_shared<Sensor<Datetime>>([] { return Datetime::Now(); }));
}

}  // namespace vyr::metrics
