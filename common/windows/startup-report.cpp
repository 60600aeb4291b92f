/*
 * Builds the text block that describes the process and its machine at start-up, and writes such a
 * block to logs. LogStartupInfo calls the functions of StartupInfoSources one after another and
 * collects the lines in a vector; it sends only failures to the thread's logger. LogBanner is the
 * separate second step that writes finished lines to each front end. Each guarded group of facts
 * has its own try block, so a failure there ends that group and the next one still runs.
 */
#include "common/windows/startup-report.h"

#include <unistd.h>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "common/windows/module-info.h"
#include "common/windows/win-network-info.h"
#include "common/windows/win-system-info.h"
#include "common/windows/win-version.h"

namespace vyr {
namespace {

constexpr const char* kNotAvailable = "N/A";

// Puts the separator before each item except the first, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string JoinComma(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + items[i];
    }
    return out;
}

// The cases are the interface type numbers listed at StartupNetAdapter; a number without a case is
// shown as "Other" and is not treated as an error.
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

}  // namespace

StartupNetAdapter ToStartupNetAdapter(const WinNetAdapterInfo& adapter) {
    StartupNetAdapter out;
    out.friendlyName = ToUtf8(adapter.friendlyName);
    out.description = ToUtf8(adapter.description);
    out.interfaceType = adapter.interfaceType;
    out.operationalStatus = adapter.operationalStatus;
    for (const WinNetIpv4Address& address : adapter.ipv4Addresses) {
        out.ipv4.push_back(address.address.to_string() + "/" +
                           std::to_string(address.prefixLength));
    }
    for (const WinNetIpv6Address& address : adapter.ipv6Addresses) {
        // Rebuilt from the bare bytes, which carry no scope id. The library's own text form can
        // append the scope itself, so converting the address directly could show it twice, or as
        // an interface name where the report wants the number.
        std::string text = boost::asio::ip::address_v6(address.address.to_bytes()).to_string();
        if (address.address.scope_id() != 0) {
            text += "%" + std::to_string(address.address.scope_id());
        }
        out.ipv6.push_back(text + "/" + std::to_string(address.prefixLength));
    }
    for (const std::u16string& gateway : adapter.gateways) {
        out.gateways.push_back(ToUtf8(gateway));
    }
    return out;
}

// Each lambda only forwards to the system when it is called, so creating the sources collects
// nothing and a failure appears inside the report's own guards, where it can be logged.
StartupInfoSources StartupInfoSources::SystemSources() {
    StartupInfoSources sources;
    sources.executablePath = [] { return sys::getExecutablePath(); };
    sources.executablePathW = [] { return sys::getExecutablePathW(); };
    sources.fileVersion = [](const std::u16string& path, uint32_t& high, uint32_t& low,
                             std::u16string& comments) {
        // Throws when the file has no version resource; the out parameters are then still
        // untouched, and LogStartupInfo leaves out the version lines.
        const sys::WinFileInfo info(path);
        high = info.FileVersionHigh();
        low = info.FileVersionLow();
        comments = info.Comments();
    };
    sources.osVersion = [] { return win_version::version_string(); };
    sources.processorCount = [] {
        // Counts the configured processors, which can be more than those online. sysconf returns
        // -1 on failure, and the report then assumes one processor.
        const long count = ::sysconf(_SC_NPROCESSORS_CONF);
        return count > 0 ? static_cast<uint32_t>(count) : 1u;
    };
    sources.processorName = [](uint32_t processor, std::string& name) {
        return GetCpuName(processor, name);
    };
    sources.totalRamBytes = [] { return WinSystemInfo::GetTotalRam(); };
    sources.processId = [] { return static_cast<uint32_t>(::getpid()); };
    sources.netAdapters = [] {
        std::vector<StartupNetAdapter> adapters;
        for (const WinNetAdapterInfo& adapter : WinNetworkInfo::GetNetAdapters({})) {
            adapters.push_back(ToStartupNetAdapter(adapter));
        }
        return adapters;
    };
    sources.now = [] { return Datetime::Now(); };
    sources.utcOffset = [](int64_t seconds) { return Timezone::LocalUtcOffset(seconds); };
    return sources;
}

std::vector<std::string> LogStartupInfo(const OptionPairs& options,
                                        const StartupInfoSources& sources) {
    // The calling thread's logger receives the failures; the report's lines themselves are
    // returned to the caller and not written here.
    LoggerFrontendBase& log = GetLoggerFrontend();
    std::vector<std::string> lines;
    lines.push_back("Path to the executable module: " + sources.executablePath());

    const sys::BuildInfo& build = sys::GetBuildInfo();
    lines.push_back(std::string("Git info, branch: ") + build.branch + ", commit: " + build.commit +
                    ", version: " + build.version + ", is-dirty: " + (build.dirty ? "1" : "0"));

    // The version line is added only after both sources have succeeded, so a failure in either
    // leaves out the version and the comments together.
    try {
        const std::u16string path = sources.executablePathW();
        uint32_t high = 0;
        uint32_t low = 0;
        std::u16string comments;
        sources.fileVersion(path, high, low, comments);
        // Unpacks four 16-bit parts from two 32-bit halves. With high = 0x00020007, the shift
        // gives 2 and the mask gives 7; with 1300 and 4 packed in low, the text is 2.7.1300.4.
        lines.push_back("Executable version: " + std::to_string(high >> 16) + "." +
                        std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) + "." +
                        std::to_string(low & 0xFFFF));
        if (!comments.empty()) {
            lines.push_back("Comments: " + ToUtf8Lenient(comments));
        }
    } catch (...) {
        LogException(log, std::current_exception(), "Failed to collect module info");
    }

    // Starts as "N/A" and is replaced only on success. The line is added after the try block, so
    // it appears either way; the memory and time lines work alike.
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
        // A source that returns false costs only that processor its name. An exception ends the
        // loop, but the count line and the processor lines already added stay in the report.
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
        // Shifting by 20 bits divides by 1048576 and rounds down, so a partial megabyte is
        // dropped.
        memory = std::to_string(sources.totalRamBytes() >> 20);
    } catch (const std::exception& e) {
        log.LogFormat(kLogError, "[GetMemoryInfo] %s", e.what());
    }
    lines.push_back("Installed memory, MB: " + memory);

    lines.push_back("PID: " + std::to_string(sources.processId()));

    try {
        // The whole adapter list is fetched before the first line is added, so a source that
        // throws leaves no adapter lines behind.
        for (const StartupNetAdapter& adapter : sources.netAdapters()) {
            // Only operational status 1 counts as "Up"; every other value is shown as "Down".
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
        // Asks for the offset at the same instant as the time shown, converted from ticks to whole
        // seconds, so that the two lines agree even close to a daylight saving change.
        const Timezone::UtcOffset offset = sources.utcOffset(now.ticks / Datetime::kTicksPerSecond);
        std::ostringstream offsetStream;
        WriteUtcOffset(offsetStream, offset);
        // Reached only after both the clock and the offset have been read, so a failure of either
        // source leaves both lines at "N/A", and the local time line then has no daylight saving
        // part.
        localTime = TimestampToString(now, false) +
                    ", DaylightSavingTime: " + (offset.daylightSaving ? "True" : "False");
        offsetText = offsetStream.str();
    } catch (const std::exception& e) {
        log.LogFormat(kLogError, "[GetTimeInfo] %s", e.what());
    }
    lines.push_back("Local Time: " + localTime);
    lines.push_back("UTC offset: " + offsetText);

    // The heading is written even when there are no options. The pairs follow in the caller's
    // order, with repeated names kept and values shown exactly as passed in.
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
    // Each front end gets its complete block before the next one starts. The pointers are used
    // without a null check, so the caller must pass valid ones.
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
