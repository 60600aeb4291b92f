#include "contracts/config.h"

#include <array>
#include <ostream>

#include "contracts/enum-text.h"

namespace VyrGuestContracts {
namespace {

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

constexpr std::array<const char*, 3> kProcessPriorityNames = {"BACKGROUND", "LOW", "NORMAL"};

}  // namespace

const char* GetConfigFieldName(std::size_t index) {
    if (index >= kConfigFieldNames.size()) {
        vyr::contracts::ThrowSubscriptOutOfRange();
    }
    return kConfigFieldNames[index];
}

std::ostream& operator<<(std::ostream& stream, Config::ProcessPriorityLevel level) {
    return stream << vyr::contracts::TableName(kProcessPriorityNames, level);
}

}  // namespace VyrGuestContracts
