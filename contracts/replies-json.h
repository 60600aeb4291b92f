#pragma once
// Writers of the management reply records. A failure of a nested writer (an enumeration value past
// its table, a variant without a value) ends the writing of the whole reply.
#include <nlohmann/json_fwd.hpp>

#include "contracts/replies.h"

namespace VyrGuestContracts {

void to_json(nlohmann::json& json, const GetConfigResponse& record);
void to_json(nlohmann::json& json, const SetConfigResponse& record);
void to_json(nlohmann::json& json, const GetTimeResponse& record);
void to_json(nlohmann::json& json, const GetActiveIoFiltersResponse& record);
void to_json(nlohmann::json& json, const IoFilterError& record);
void to_json(nlohmann::json& json, const IoFilterOperationResponse& record);
void to_json(nlohmann::json& json, const ReplicationError& record);
void to_json(nlohmann::json& json, const ReplicationOperationResponse& record);
void to_json(nlohmann::json& json, const SyncState& record);
void to_json(nlohmann::json& json, const ReplicationState& record);
void to_json(nlohmann::json& json, const GetReplicationStateResponse& record);
void to_json(nlohmann::json& json, const VoidResponse& record);
void to_json(nlohmann::json& json, const GetGuestInfoResponse& record);
void to_json(nlohmann::json& json, const GuestEvent& record);
void to_json(nlohmann::json& json, const GetEventsResponse& record);

}  // namespace VyrGuestContracts
