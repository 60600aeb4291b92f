/*
 * Holds the names and built-in defaults of the configuration fields and the names of the priority
 * levels. Both name tables are addressed by position: a field's name by its index, a level's name
 * by its numeric value. Lookups past the end throw, and the text of a level can be turned back
 * into the level by searching the same table that prints it.
 */
#include "contracts/config.h"

#include <array>
#include <ostream>
#include <stdexcept>
#include <string>

#include "contracts/enum-text.h"

namespace VyrGuestContracts {
namespace {

// Must follow the order of kConfigFields in the header. The compiler refuses a 48th name, but a
// missing one would leave a null pointer at the end and a swapped pair would go unnoticed.
constexpr std::array<const char*, kConfigFieldCount> kConfigFieldNames = {
    "AgentMaxLogCount",
    "AgentMaxLogSize",
    "CoordinatorClientEnabled",
    "CoordinatorCertificate",
    "CoordinatorCertificatePath",
    "CoordinatorName",
    "CoordinatorKeepConnectionTimeoutInMs",
    "CoordinatorReconnectTimeoutInMs",
    "CoordinatorServicePort",
    "EventStorageCount",
    "EventStorageTtl",
    "FilenamePrefix",
    "FipsMode",
    "FlushLoggingLevel",
    "FirewallRulesAutoupdate",
    "GuestCertificateFriendlyName",
    "GuestCertificatePath",
    "GuestCertificateThumbprint",
    "GuestId",
    "LogDirectory",
    "LoggingLevel",
    "ManagementPort",
    "MemoryLimitMb",
    "SkipModuleCompatibilityCheck",
    "StorageDirectory",
    "TcpKeepAliveIntervalInSecs",
    "TcpKeepAliveTimeInSecs",
    "TcpOutgoingNoDelay",
    "TcpOutgoingRecvBuffer",
    "TcpOutgoingSendBuffer",
    "TlsCipherList",
    "UseTlsManagementProtocol",
    "LinuxFilterLoggingLevel",
    "MetricsArchivesCountLimit",
    "MetricsArchivesSizeLimit",
    "MetricsDumpIntervalMs",
    "MetricsJsonFilesCountLimit",
    "MetricsJsonFilesSizeLimit",
    "MetricsOutputDirectory",
    "MemoryAlmostExceededLimit",
    "MemoryAvailableLimit",
    "CongestionWindowSizeMb",
    "FilterBlockSize",
    "ProcessPriority",
    "EnableMetricsEndpoint",
    "MetricsPort",
    "FilterConnectionTimeoutMs",
};

// The position is the level's value: "LOW" stands at 1 because LOW is 1. Printing and parsing both
// rely on it.
constexpr std::array<const char*, 3> kProcessPriorityNames = {"BACKGROUND", "LOW", "NORMAL"};

}  // namespace

const char* GetConfigFieldName(std::size_t index) {
    // The first index refused is 47. The type is unsigned, so a negative argument arrives as a
    // huge number and is refused too.
    if (index >= kConfigFieldNames.size()) {
        vyr::contracts::ThrowSubscriptOutOfRange();
    }
    return kConfigFieldNames[index];
}

// A field left out here would stay unset and vanish from the JSON form, so a new field needs a
// line here as well.
Config MakeDefaultConfig() {
    Config d;
    d.AgentMaxLogCount = 10;
    d.AgentMaxLogSize = 134217728;
    d.CoordinatorClientEnabled = false;
    // Assigning an empty text still sets the field, so it is written as "" and differs from an
    // unset one.
    d.CoordinatorCertificate = "";
    d.CoordinatorCertificatePath = "";
    d.CoordinatorName = "";
    d.CoordinatorKeepConnectionTimeoutInMs = 60000;
    d.CoordinatorReconnectTimeoutInMs = 30000;
    d.CoordinatorServicePort = 33034;
    d.EventStorageCount = 1000;
    d.EventStorageTtl = 86400;
    d.FilenamePrefix = "Svc.KelvoVyrAgent";
    d.FipsMode = true;
    d.FlushLoggingLevel = 3;
    d.FirewallRulesAutoupdate = true;
    d.GuestCertificateFriendlyName = "Kelvo VYR Windows Agent Service Certificate";
    d.GuestCertificatePath = "";
    d.GuestCertificateThumbprint = "";
    d.GuestId = "";
    d.LogDirectory = "C:\\ProgramData\\Kelvo\\Backup";
    d.LoggingLevel = 3;
    d.ManagementPort = 33050;
    d.MemoryLimitMb = 1024;
    d.SkipModuleCompatibilityCheck = 0;
    d.StorageDirectory = "C:\\ProgramData\\Kelvo\\Halvane\\Service";
    d.TcpKeepAliveIntervalInSecs = 5;
    d.TcpKeepAliveTimeInSecs = 60;
    d.TcpOutgoingNoDelay = false;
    d.TcpOutgoingRecvBuffer = 0;
    d.TcpOutgoingSendBuffer = 0;
    d.TlsCipherList = "DEFAULT:!3DES";
    d.UseTlsManagementProtocol = true;
    d.LinuxFilterLoggingLevel = 3;
    d.MetricsArchivesCountLimit = 100;
    d.MetricsArchivesSizeLimit = 134217728;
    d.MetricsDumpIntervalMs = 30000;
    d.MetricsJsonFilesCountLimit = 100;
    d.MetricsJsonFilesSizeLimit = 67108864;
    d.MetricsOutputDirectory = "C:\\ProgramData\\Kelvo\\Backup\\VyrAgentMetrics";
    d.MemoryAlmostExceededLimit = 85;
    d.MemoryAvailableLimit = 80;
    d.CongestionWindowSizeMb = 256;
    // 0x4000 is 16384, the number seen in the JSON form.
    d.FilterBlockSize = 0x4000;
    d.ProcessPriority = Config::ProcessPriorityLevel::BACKGROUND;
    d.EnableMetricsEndpoint = false;
    d.MetricsPort = 40565;
    d.FilterConnectionTimeoutMs = 120000;
    return d;
}

Config::ProcessPriorityLevel ParseProcessPriorityName(std::string_view word) {
    // Compares whole words in table order: "NORMAL" matches at i = 2 and becomes level 2, while
    // "normal" matches nothing and reaches the throw.
    for (std::size_t i = 0; i < kProcessPriorityNames.size(); ++i) {
        if (word == kProcessPriorityNames[i]) {
            return static_cast<Config::ProcessPriorityLevel>(i);
        }
    }
    throw std::runtime_error("Unknown Config::ProcessPriorityLevel: " + std::string(word));
}

std::ostream& operator<<(std::ostream& stream, Config::ProcessPriorityLevel level) {
    // The name is looked up before anything is inserted, so a level above 2 throws with nothing
    // written by this call.
    return stream << vyr::contracts::TableName(kProcessPriorityNames, level);
}

}  // namespace VyrGuestContracts
