#pragma once
// The twelve events the agent reports to the coordinator, held in EventVariant. The position of a
// record in the variant is its index; its type name is the coordinator method it is sent as and the
// "type" of the event in "Generic.GetEvents". Written only.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/datetime.h"
#include "common/exception.h"
#include "common/uuid.h"
#include "contracts/enumerations.h"

namespace VYR::CoordinatorContracts {

// Where an error happened.
struct ErrorContext {
    vyr::VyrNode node = vyr::VyrNode::DAEMON;
    std::optional<vyr::VyrComponent> component;
    std::optional<std::string> sourceReplicationId;
    std::optional<vyr::Uuid> targetDiskUuid;
};

struct RequireDiskSourceConfigRequest {
    static constexpr std::string_view kTypeName = "require-disk-source-config";
    std::string sourceReplicationId;
    std::string daemonId;
    vyr::RequireConfigReason reason = vyr::RequireConfigReason::NO_CONFIG;
};

struct RequireDiskTargetConfigRequest {
    static constexpr std::string_view kTypeName = "require-disk-target-config";
    std::string diskPath;
    std::string daemonId;
    vyr::RequireConfigReason reason = vyr::RequireConfigReason::NO_CONFIG;
};

struct RequireDiskSourceProxyConfigRequest {
    static constexpr std::string_view kTypeName = "require-disk-source-proxy-config";
    std::string sourceReplicationId;
    std::string proxyId;
    vyr::RequireConfigReason reason = vyr::RequireConfigReason::NO_CONFIG;
};

struct RequireDiskTargetProxyConfigRequest {
    static constexpr std::string_view kTypeName = "require-disk-target-proxy-config";
    std::string sourceReplicationId;
    std::string proxyId;
    vyr::RequireConfigReason reason = vyr::RequireConfigReason::NO_CONFIG;
};

struct RequireTargetQuotaRequest {
    static constexpr std::string_view kTypeName = "require-target-quota";
    std::string daemonId;
    std::string quotaId;
    std::uint64_t quotaSize = 0;
};

struct SourceHostConfigureRequest {
    static constexpr std::string_view kTypeName = "source-host-configure";
    std::string sourceHostId;
    std::string daemonId;
    std::string sourceReplicationId;
};

struct OnRestorePointCreatedRequest {
    static constexpr std::string_view kTypeName = "on-restore-point-created";
    vyr::Uuid targetDiskUuid;
    std::string pointId;
    vyr::Datetime timestamp;
};

struct OnSwitchSourceProxyCompleteRequest {
    static constexpr std::string_view kTypeName = "on-switch-source-proxy-complete";
    std::string sourceReplicationId;
    std::string exProxyId;
};

struct OnFirstSyncCompletedRequest {
    static constexpr std::string_view kTypeName = "on-first-sync-completed";
    std::string sourceReplicationId;
    vyr::FirstSyncState state = vyr::FirstSyncState::IN_PROGRESS;
};

struct OnVmConfigSaveCompleteRequest {
    static constexpr std::string_view kTypeName = "on-vm-config-save-complete";
    std::string pointId;
    vyr::Uuid targetDiskUuid;
    std::optional<vyr::ExceptionInfo> error;
};

struct OnErrorOccurredRequest {
    // The name keeps its established spelling: the coordinator service knows the method by it.
    static constexpr std::string_view kTypeName = "on-error-occured";
    vyr::Datetime time;
    vyr::ExceptionInfo error;
    ErrorContext context;
};

struct OnDeviceNotificationRequest {
    static constexpr std::string_view kTypeName = "on-device-notification";
    enum class NotificationType : std::uint32_t { Disk = 0, Net = 1 };
    NotificationType notificationType = NotificationType::Disk;
};

// "Disk" or "Net"; a value above 1 throws std::out_of_range "invalid array<T, N> subscript".
std::ostream& operator<<(std::ostream& stream, OnDeviceNotificationRequest::NotificationType value);

using EventVariant =
    std::variant<RequireDiskSourceConfigRequest, RequireDiskTargetConfigRequest,
                 RequireDiskSourceProxyConfigRequest, RequireDiskTargetProxyConfigRequest,
                 RequireTargetQuotaRequest, SourceHostConfigureRequest,
                 OnRestorePointCreatedRequest, OnSwitchSourceProxyCompleteRequest,
                 OnFirstSyncCompletedRequest, OnVmConfigSaveCompleteRequest, OnErrorOccurredRequest,
                 OnDeviceNotificationRequest>;

// The type name of the alternative the event holds; an event without a value throws
// std::bad_variant_access.
std::string_view GetEventTypeName(const EventVariant& event);

}  // namespace VYR::CoordinatorContracts
