#pragma once
// The request records of the fourteen management methods, read from the "args" object of a request.
// Every record begins with "timeout", an optional number of seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/config.h"
#include "contracts/enumerations.h"
#include "contracts/replication-config.h"

namespace VyrGuestContracts {

// "Generic.GetConfig"
struct GetConfigRequest {
    std::optional<std::uint32_t> timeout;
};

// "Generic.SetConfig": only the fields set in `config` change.
struct SetConfigRequest {
    std::optional<std::uint32_t> timeout;
    Config config;
};

// "Generic.GetTime"
struct GetTimeRequest {
    std::optional<std::uint32_t> timeout;
};

// "IoFilter.GetActiveIoFilters"
struct GetActiveIoFiltersRequest {
    std::optional<std::uint32_t> timeout;
};

// "IoFilter.ActivateIoFilters"
struct ActivateIoFiltersRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<std::string> devIds;
};

// "IoFilter.DeactivateIoFilters"
struct DeactivateIoFiltersRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<std::string> devIds;
};

// Settings shared by all replicators of one request.
struct CommonReplicationConfig {
    std::uint32_t rpo = 0;  // recovery point objective, seconds
};

struct ReplicatorEntry {
    std::string replicationId;
    ReplicationConfig config;
};

struct InitReplicatorEntry {
    std::string replicationId;
    ReplicationConfig config;
    SyntheticDisk syntheticDisk;
};

// "Replication.InitReplication"
struct InitReplicationRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<InitReplicatorEntry> replicators;
    CommonReplicationConfig commonConfig;
};

// "Replication.SetReplicationConfig"
struct SetReplicationConfigRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<ReplicatorEntry> replicators;
    CommonReplicationConfig commonConfig;
};

// "Replication.GetReplicationState"
struct GetReplicationStateRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<std::string> replicationIds;
};

// "Replication.ResetReplication"
struct ResetReplicationRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<std::string> replicationIds;
};

// "Replication.CreateLongTermRestorePoint"
struct CreateLongTermRestorePointRequest {
    std::optional<std::uint32_t> timeout;
    std::string pointId;
    vyr::RestorePointType pointType = vyr::RestorePointType::CRASH_CONSISTENT;
};

// "Generic.GetMetrics"
struct GetMetricsRequest {
    std::optional<std::uint32_t> timeout;
    std::vector<std::string> templates;
};

// "System.GetGuestInfo"
struct GetGuestInfoRequest {
    std::optional<std::uint32_t> timeout;
    std::optional<std::string> etag;
};

// "Generic.GetEvents"
struct GetEventsRequest {
    std::optional<std::uint32_t> timeout;
    std::optional<std::string> after;
    std::optional<std::uint32_t> count;
};

}  // namespace VyrGuestContracts
