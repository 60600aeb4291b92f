#pragma once
// The reply records of the management methods, written as the "result" of a reply. The metrics
// reply, which carries a JSON document, is in metrics-response.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/exception.h"
#include "contracts/config.h"
#include "contracts/coordinator-events.h"
#include "contracts/enumerations.h"
#include "contracts/guest-info.h"

namespace VyrGuestContracts {

// "Generic.GetConfig"
struct GetConfigResponse {
    Config config;
};

// "Generic.SetConfig": written as {}.
struct SetConfigResponse {};

// "Generic.GetTime"
struct GetTimeResponse {
    vyr::Datetime timestamp;
};

// "IoFilter.GetActiveIoFilters"
struct GetActiveIoFiltersResponse {
    std::vector<std::string> devIds;
};

// One volume whose filter operation failed.
struct IoFilterError {
    std::string devId;
    vyr::ExceptionInfo error;
};

// "IoFilter.ActivateIoFilters" and "IoFilter.DeactivateIoFilters"
struct IoFilterOperationResponse {
    std::vector<IoFilterError> errors;
};

// One replicator whose operation failed.
struct ReplicationError {
    std::string replicationId;
    vyr::ExceptionInfo error;
};

// "Replication.InitReplication", "Replication.SetReplicationConfig" and
// "Replication.ResetReplication"
struct ReplicationOperationResponse {
    std::vector<ReplicationError> errors;
};

struct SyncState {
    std::uint64_t totalBytes = 0;
    std::uint64_t dirtyBytes = 0;
};

// One replicated disk.
struct ReplicationState {
    std::string replicationId;
    std::string diskId;
    vyr::TrafficType trafficState = vyr::TrafficType::UNINITED_TRAFFIC;
    std::optional<SyncState> syncState;
};

// "Replication.GetReplicationState"
struct GetReplicationStateResponse {
    std::vector<ReplicationState> states;
};

// "Replication.CreateLongTermRestorePoint": written as {}.
struct VoidResponse {};

// "System.GetGuestInfo": only "etag" when the caller's entity tag is still current.
struct GetGuestInfoResponse {
    std::string etag;
    std::optional<GuestOsInfo> osInfo;
    std::optional<GuestSystemInfo> systemInfo;
    std::optional<std::vector<GuestNetworkAdapter>> networkAdapters;
    std::optional<GuestStorageLayout> storageLayout;
    std::optional<GuestFilterInfo> filterInfo;
};

// One stored coordinator event.
struct GuestEvent {
    std::string id;
    std::string type;
    vyr::Datetime createdAt;
    VYR::CoordinatorContracts::EventVariant args;
};

// "Generic.GetEvents"
struct GetEventsResponse {
    std::vector<GuestEvent> events;
};

}  // namespace VyrGuestContracts
