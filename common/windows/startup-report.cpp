#include "common/windows/startup-report.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/module-info.h"
#include "common/windows/win-version.h"

namespace vyr {
namespace {

constexpr const char* kNotAvailable = "N/A";

std::string JoinComma(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + items[i];
    }
    return out;
}

const char* InterfaceTypeText(uint32_t type) {
    switch (type) {
        case 6:
            return "Ethernet";
        case 24:
            return "Loopback";
        case 71:
            return "Wireless";
        default:
            return "Other";
    }
}

// The processor names of /proc/cpuinfo, by processor number.
std::map<uint32_t, std::string> ReadProcessorNames() {
    std::map<uint32_t, std::string> names;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    uint32_t current = 0;
    while (std::getline(cpuinfo, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "processor") {
            current = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "model name") {
            names[current] = value;
        }
    }
    return names;
}

std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
        return text;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string out = text;
    if (in6->sin6_scope_id != 0) {
        out += "%" + std::to_string(in6->sin6_scope_id);
    }
    return out;
}

int PrefixLength(const sockaddr* mask) {
    if (mask == nullptr) {
        return 0;
    }
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        for (const uint8_t byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
            bits += std::popcount(byte);
        }
    }
    return bits;
}

// The IPv4 default gateways of /proc/net/route, by interface name.
std::map<std::string, std::vector<std::string>> ReadGateways() {
    std::map<std::string, std::vector<std::string>> gateways;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        if (!(fields >> name >> destination >> gateway) || destination != "00000000") {
            continue;
        }
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        gateways[name].push_back(text);
    }
    return gateways;
}

std::vector<StartupNetAdapter> ReadNetAdapters() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ThrowSystemException(std::error_code(errno, std::system_category()),
                             "Failed to enumerate network interfaces", VYR_HERE);
    }
    std::vector<StartupNetAdapter> adapters;
    std::map<std::string, size_t> byName;
    const auto gateways = ReadGateways();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        auto [it, added] = byName.emplace(entry->ifa_name, adapters.size());
        if (added) {
            StartupNetAdapter adapter;
            adapter.friendlyName = entry->ifa_name;
            adapter.description = entry->ifa_name;
            adapter.interfaceType = (entry->ifa_flags & IFF_LOOPBACK) != 0 ? 24 : 6;
            adapter.operationalStatus = (entry->ifa_flags & IFF_RUNNING) != 0 ? 1 : 2;
            if (const auto found = gateways.find(entry->ifa_name); found != gateways.end()) {
                adapter.gateways = found->second;
            }
            adapters.push_back(std::move(adapter));
        }
        StartupNetAdapter& adapter = adapters[it->second];
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const std::string text =
            AddressText(entry->ifa_addr) + "/" + std::to_string(PrefixLength(entry->ifa_netmask));
        if (entry->ifa_addr->sa_family == AF_INET) {
            adapter.ipv4.push_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            adapter.ipv6.push_back(text);
        }
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace

StartupInfoSources StartupInfoSources::SystemSources() {
    StartupInfoSources sources;
    sources.executablePath = [] { return sys::getExecutablePath(); };
    sources.executablePathW = [] { return sys::getExecutablePathW(); };
    sources.fileVersion = [](const std::u16string& path, uint32_t& high, uint32_t& low,
                             std::u16string& comments) {
        const sys::WinFileInfo info(path);
        high = info.FileVersionHigh();
        low = info.FileVersionLow();
        comments = info.Comments();
    };
    sources.osVersion = [] { return win_version::version_string(); };
    sources.processorCount = [] {
        const long count = ::sysconf(_SC_NPROCESSORS_CONF);
        return count > 0 ? static_cast<uint32_t>(count) : 1u;
    };
    sources.processorName = [names = std::make_shared<std::map<uint32_t, std::string>>()](
                                uint32_t processor, std::string& name) mutable {
        if (names->empty()) {
            *names = ReadProcessorNames();
        }
        const auto found = names->find(processor);
        if (found == names->end()) {
            return false;
        }
        name = found->second;
        return true;
    };
    sources.totalRamBytes = [] {
        return static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
               static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
    };
    sources.processId = [] { return static_cast<uint32_t>(::getpid()); };
    sources.netAdapters = [] { return ReadNetAdapters(); };
    sources.now = [] { return Datetime::Now(); };
    sources.utcOffset = [](int64_t seconds) { return Timezone::LocalUtcOffset(seconds); };
    return sources;
}

std::vector<std::string> LogStartupInfo(const OptionPairs& options,
                                        const StartupInfoSources& sources) {
    LoggerFrontendBase& log = GetLoggerFrontend();
    std::vector<std::string> lines;
    lines.push_back("Path to the executable module: " + sources.executablePath());

    const sys::BuildInfo& build = sys::GetBuildInfo();
    lines.push_back(std::string("Git info, branch: ") + build.branch + ", commit: " + build.commit +
                    ", version: " + build.version + ", is-dirty: " + (build.dirty ? "1" : "0"));

    try {
        const std::u16string path = sources.executablePathW();
        uint32_t high = 0;
        uint32_t low = 0;
        std::u16string comments;
        sources.fileVersion(path, high, low, comments);
        lines.push_back("Executable version: " + std::to_string(high >> 16) + "." +
                        std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) + "." +
                        std::to_string(low & 0xFFFF));
        if (!comments.empty()) {
            lines.push_back("Comments: " + ToUtf8Lenient(comments));
        }
    } catch (...) {
        LogException(log, std::current_exception(), "Failed to collect module info");
    }

    std::string osVersion = kNotAvailable;
    try {
        osVersion = sources.osVersion();
    } catch (const std::exception& e) {
        log.LogFormat(kLogError, "[GetOsInfo] %s", e.what());
    }
    lines.push_back("OS version: " + osVersion);

    try {
        const uint32_t count = sources.processorCount();
        lines.push_back("Processors num: " + std::to_string(count));
        for (uint32_t i = 0; i < count; ++i) {
            std::string name;
            lines.push_back("    [" + std::to_string(i) +
                            "]: " + (sources.processorName(i, name) ? name : kNotAvailable));
        }
    } catch (...) {
        LogException(log, std::current_exception(), "Failed to collect CPU info");
    }

    std::string memory = kNotAvailable;
    try {
        memory = std::to_string(sources.totalRamBytes() >> 20);
    } catch (const std::exception& e) {
        log.LogFormat(kLogError, "[GetMemoryInfo] %s", e.what());
    }
    lines.push_back("Installed memory, MB: " + memory);

    lines.push_back("PID: " + std::to_string(sources.processId()));

    try {
        for (const StartupNetAdapter& adapter : sources.netAdapters()) {
            lines.push_back("Network Interface, Name: " + adapter.friendlyName +
                            ", Description: " + adapter.description + ", Interface Type: " +
                            InterfaceTypeText(adapter.interfaceType) + ", Operational Status: " +
                            (adapter.operationalStatus == 1 ? "Up" : "Down"));
            if (!adapter.ipv4.empty()) {
                lines.push_back("\tUnicast IPv4 Addresses: " + JoinComma(adapter.ipv4));
            }
            if (!adapter.ipv6.empty()) {
                lines.push_back("\tUnicast IPv6 Addresses: " + JoinComma(adapter.ipv6));
            }
            if (!adapter.gateways.empty()) {
                lines.push_back("\tGateway IP Addresses: " + JoinComma(adapter.gateways));
            }
        }
    } catch (...) {
        LogException(log, std::current_exception(), "Failed to collect NIC info");
    }

    // The time lines are guarded as the others are: a clock or time-zone failure must not stop
    // start-up.
    std::string localTime = kNotAvailable;
    std::string offsetText = kNotAvailable;
    try {
        const Datetime now = sources.now();
        const Timezone::UtcOffset offset = sources.utcOffset(now.ticks / Datetime::kTicksPerSecond);
        std::ostringstream offsetStream;
        WriteUtcOffset(offsetStream, offset);
        localTime = TimestampToString(now, false) +
                    ", DaylightSavingTime: " + (offset.daylightSaving ? "True" : "False");
        offsetText = offsetStream.str();
    } catch (const std::exception& e) {
        log.LogFormat(kLogError, "[GetTimeInfo] %s", e.what());
    }
    lines.push_back("Local Time: " + localTime);
    lines.push_back("UTC offset: " + offsetText);

    lines.push_back("Config options:");
    for (const auto& [name, value] : options) {
        lines.push_back("    " + name + " : " + value);
    }
    return lines;
}

void LogBanner(const std::vector<std::string>& lines,
               const std::vector<LoggerFrontendBase*>& frontEnds) {
    if (lines.empty()) {
        return;
    }
    const std::string rule(84, '=');
    for (LoggerFrontendBase* frontEnd : frontEnds) {
        frontEnd->Write(kLogInfo, rule);
        frontEnd->Write(kLogInfo, "{");
        for (const std::string& line : lines) {
            frontEnd->Write(kLogInfo, "    " + line);
        }
        frontEnd->Write(kLogInfo, "}");
    }
}

}  // namespace vyr
