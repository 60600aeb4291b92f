#pragma once
// Writers of the coordinator event records: the "args" object of a stored event and the body the
// coordinator client sends. Keys are lower case with hyphens; optional members are written only
// when set.
#include <nlohmann/json_fwd.hpp>

#include "contracts/coordinator-events.h"

namespace VYR::CoordinatorContracts {

void to_json(nlohmann::json& json, const ErrorContext& record);
void to_json(nlohmann::json& json, const RequireDiskSourceConfigRequest& record);
void to_json(nlohmann::json& json, const RequireDiskTargetConfigRequest& record);
void to_json(nlohmann::json& json, const RequireDiskSourceProxyConfigRequest& record);
void to_json(nlohmann::json& json, const RequireDiskTargetProxyConfigRequest& record);
void to_json(nlohmann::json& json, const RequireTargetQuotaRequest& record);
void to_json(nlohmann::json& json, const SourceHostConfigureRequest& record);
void to_json(nlohmann::json& json, const OnRestorePointCreatedRequest& record);
void to_json(nlohmann::json& json, const OnSwitchSourceProxyCompleteRequest& record);
void to_json(nlohmann::json& json, const OnFirstSyncCompletedRequest& record);
void to_json(nlohmann::json& json, const OnVmConfigSaveCompleteRequest& record);
void to_json(nlohmann::json& json, const OnErrorOccurredRequest& record);
void to_json(nlohmann::json& json, const OnDeviceNotificationRequest& record);
// The object of the alternative the event holds, with no mark of which one it is; an event without
// a value throws std::bad_variant_access.
void to_json(nlohmann::json& json, const EventVariant& event);

}  // namespace VYR::CoordinatorContracts
