#pragma once
// Readers of the management request records (the "args" object of a request). A record whose
// members are all optional reads a value that is not an object as a record with every member unset;
// a record with a required member fails on it with "cannot use at() with <type>".
#include <nlohmann/json_fwd.hpp>

#include "contracts/requests.h"

namespace VyrGuestContracts {

void from_json(const nlohmann::json& json, GetConfigRequest& record);
void from_json(const nlohmann::json& json, SetConfigRequest& record);
void from_json(const nlohmann::json& json, GetTimeRequest& record);
void from_json(const nlohmann::json& json, GetActiveIoFiltersRequest& record);
void from_json(const nlohmann::json& json, ActivateIoFiltersRequest& record);
void from_json(const nlohmann::json& json, DeactivateIoFiltersRequest& record);
void from_json(const nlohmann::json& json, CommonReplicationConfig& record);
void from_json(const nlohmann::json& json, ReplicatorEntry& record);
void from_json(const nlohmann::json& json, InitReplicatorEntry& record);
void from_json(const nlohmann::json& json, InitReplicationRequest& record);
void from_json(const nlohmann::json& json, SetReplicationConfigRequest& record);
void from_json(const nlohmann::json& json, GetReplicationStateRequest& record);
void from_json(const nlohmann::json& json, ResetReplicationRequest& record);
void from_json(const nlohmann::json& json, CreateLongTermRestorePointRequest& record);
void from_json(const nlohmann::json& json, GetMetricsRequest& record);
void from_json(const nlohmann::json& json, GetGuestInfoRequest& record);
void from_json(const nlohmann::json& json, GetEventsRequest& record);

}  // namespace VyrGuestContracts
