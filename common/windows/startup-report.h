#pragma once
// The block of lines the service writes into each of its logs when it starts: the executable, the
// build, the Windows version, processors, memory, process id, network interfaces, the local time
// and the configuration. A source that fails is logged and shown as "N/A" (or its lines are left
// out), and the other lines are still written: the report never fails start-up.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/datetime.h"
#include "common/logging/logger-frontend.h"
#include "common/timezone.h"

namespace vyr {

// One network adapter as the report shows it.
struct StartupNetAdapter {
    std::string friendlyName;
    std::string description;
    uint32_t interfaceType = 0;      // 6 Ethernet, 24 loopback, 71 wireless
    uint32_t operationalStatus = 0;  // 1 up
    std::vector<std::string> ipv4;   // "address/prefix"
    std::vector<std::string> ipv6;   // "address[%scope]/prefix"
    std::vector<std::string> gateways;
};

struct WinNetAdapterInfo;
// The adapter as the report shows it: addresses as "address/prefix" (an IPv6 address with "%" and
// its scope id when it has one), texts in UTF-8.
StartupNetAdapter ToStartupNetAdapter(const WinNetAdapterInfo& adapter);

// Where the report's facts come from; SystemSources() gives the real ones, tests their own.
struct StartupInfoSources {
    std::function<std::string()> executablePath;  // "N/A" when unknown
    std::function<std::u16string()> executablePathW;
    // The file version (high and low halves) and the comments of the file's version resource.
    std::function<void(const std::u16string& path, uint32_t& high, uint32_t& low,
                       std::u16string& comments)>
        fileVersion;
    std::function<std::string()> osVersion;
    std::function<uint32_t()> processorCount;
    std::function<bool(uint32_t processor, std::string& name)> processorName;
    std::function<uint64_t()> totalRamBytes;
    std::function<uint32_t()> processId;
    std::function<std::vector<StartupNetAdapter>()> netAdapters;
    std::function<Datetime()> now;
    std::function<Timezone::UtcOffset(int64_t seconds)> utcOffset;

    static StartupInfoSources SystemSources();
};

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// The report's lines, in order. Failures of a source are logged (ERROR) through the calling
// thread's logger and shown as "N/A" or leave that source's lines out.
std::vector<std::string> LogStartupInfo(
    const OptionPairs& options,
    const StartupInfoSources& sources = StartupInfoSources::SystemSources());

// Writes the block to each front end in order, at INFO: 84 "=", "{", each line indented by four
// blanks,
// "}". Nothing when there are no lines.
void LogBanner(const std::vector<std::string>& lines,
               const std::vector<LoggerFrontendBase*>& frontEnds);

}  // namespace vyr
