#pragma once
// The agent's configuration record: 47 optional values, each set or not. The member order is the
// field index 0 to 46, which also orders the JSON form, the registry accesses and the dump; the
// field names are the registry value names, the JSON keys and the dump names alike.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace VyrGuestContracts {

struct Config {
    enum class ProcessPriorityLevel : std::uint32_t { BACKGROUND = 0, LOW = 1, NORMAL = 2 };

    std::optional<std::uint32_t> AgentMaxLogCount;
    std::optional<std::uint32_t> AgentMaxLogSize;
    std::optional<bool> CoordinatorClientEnabled;
    std::optional<std::string> CoordinatorCertificate;
    std::optional<std::string> CoordinatorCertificatePath;
    std::optional<std::string> CoordinatorName;
    std::optional<std::uint32_t> CoordinatorKeepConnectionTimeoutInMs;
    std::optional<std::uint32_t> CoordinatorReconnectTimeoutInMs;
    std::optional<std::uint32_t> CoordinatorServicePort;
    std::optional<std::uint32_t> EventStorageCount;
    std::optional<std::uint32_t> EventStorageTtl;
    std::optional<std::string> FilenamePrefix;
    std::optional<bool> FipsMode;
    std::optional<std::uint32_t> FlushLoggingLevel;
    std::optional<bool> FirewallRulesAutoupdate;
    std::optional<std::string> GuestCertificateFriendlyName;
    std::optional<std::string> GuestCertificatePath;
    std::optional<std::string> GuestCertificateThumbprint;
    std::optional<std::string> GuestId;
    std::optional<std::string> LogDirectory;
    std::optional<std::uint32_t> LoggingLevel;
    std::optional<std::uint32_t> ManagementPort;
    std::optional<std::uint32_t> MemoryLimitMb;
    std::optional<std::uint32_t> SkipModuleCompatibilityCheck;
    std::optional<std::string> StorageDirectory;
    std::optional<std::uint32_t> TcpKeepAliveIntervalInSecs;
    std::optional<std::uint32_t> TcpKeepAliveTimeInSecs;
    std::optional<bool> TcpOutgoingNoDelay;
    std::optional<std::uint32_t> TcpOutgoingRecvBuffer;
    std::optional<std::uint32_t> TcpOutgoingSendBuffer;
    std::optional<std::string> TlsCipherList;
    std::optional<bool> UseTlsManagementProtocol;
    std::optional<std::uint32_t> LinuxFilterLoggingLevel;
    std::optional<std::uint64_t> MetricsArchivesCountLimit;
    std::optional<std::uint64_t> MetricsArchivesSizeLimit;
    std::optional<std::uint64_t> MetricsDumpIntervalMs;
    std::optional<std::uint64_t> MetricsJsonFilesCountLimit;
    std::optional<std::uint64_t> MetricsJsonFilesSizeLimit;
    std::optional<std::string> MetricsOutputDirectory;
    std::optional<std::uint32_t> MemoryAlmostExceededLimit;
    std::optional<std::uint32_t> MemoryAvailableLimit;
    std::optional<std::uint64_t> CongestionWindowSizeMb;
    std::optional<std::uint64_t> FilterBlockSize;
    std::optional<ProcessPriorityLevel> ProcessPriority;
    std::optional<bool> EnableMetricsEndpoint;
    std::optional<std::uint32_t> MetricsPort;
    std::optional<std::uint32_t> FilterConnectionTimeoutMs;

    friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr std::size_t kConfigFieldCount = 47;

// The member of each field, by field index.
inline constexpr auto kConfigFields = std::make_tuple(
    &Config::AgentMaxLogCount, &Config::AgentMaxLogSize, &Config::CoordinatorClientEnabled,
    &Config::CoordinatorCertificate, &Config::CoordinatorCertificatePath, &Config::CoordinatorName,
    &Config::CoordinatorKeepConnectionTimeoutInMs, &Config::CoordinatorReconnectTimeoutInMs,
    &Config::CoordinatorServicePort, &Config::EventStorageCount, &Config::EventStorageTtl,
    &Config::FilenamePrefix, &Config::FipsMode, &Config::FlushLoggingLevel,
    &Config::FirewallRulesAutoupdate, &Config::GuestCertificateFriendlyName,
    &Config::GuestCertificatePath, &Config::GuestCertificateThumbprint, &Config::GuestId,
    &Config::LogDirectory, &Config::LoggingLevel, &Config::ManagementPort, &Config::MemoryLimitMb,
    &Config::SkipModuleCompatibilityCheck, &Config::StorageDirectory,
    &Config::TcpKeepAliveIntervalInSecs, &Config::TcpKeepAliveTimeInSecs,
    &Config::TcpOutgoingNoDelay, &Config::TcpOutgoingRecvBuffer, &Config::TcpOutgoingSendBuffer,
    &Config::TlsCipherList, &Config::UseTlsManagementProtocol, &Config::LinuxFilterLoggingLevel,
    &Config::MetricsArchivesCountLimit, &Config::MetricsArchivesSizeLimit,
    &Config::MetricsDumpIntervalMs, &Config::MetricsJsonFilesCountLimit,
    &Config::MetricsJsonFilesSizeLimit, &Config::MetricsOutputDirectory,
    &Config::MemoryAlmostExceededLimit, &Config::MemoryAvailableLimit,
    &Config::CongestionWindowSizeMb, &Config::FilterBlockSize, &Config::ProcessPriority,
    &Config::EnableMetricsEndpoint, &Config::MetricsPort, &Config::FilterConnectionTimeoutMs);

static_assert(std::tuple_size_v<decltype(kConfigFields)> == kConfigFieldCount);

// Calls visit(index, member) for every field in index order; `member` is a pointer to the Config
// member, so one visitor can reach the same field of several records.
template <class Visit>
constexpr void ForEachConfigField(Visit&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (visit(I, std::get<I>(kConfigFields)), ...);
    }
    (std::make_index_sequence<kConfigFieldCount>());
}

// The agent's built-in defaults: every field set, the empty texts included.
Config MakeDefaultConfig();

// The name of a field; an index above 46 throws std::out_of_range "invalid array<T, N> subscript".
const char* GetConfigFieldName(std::size_t index);

// The level named exactly (case-sensitively) `word`; any other word, the empty one included, throws
// std::runtime_error "Unknown Config::ProcessPriorityLevel: <word>".
Config::ProcessPriorityLevel ParseProcessPriorityName(std::string_view word);

// "BACKGROUND", "LOW" or "NORMAL"; a value above 2 throws std::out_of_range "invalid array<T, N>
// subscript".
std::ostream& operator<<(std::ostream& stream, Config::ProcessPriorityLevel level);

}  // namespace VyrGuestContracts
