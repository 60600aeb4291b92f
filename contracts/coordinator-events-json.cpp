/*
 * Turns each coordinator event record into a JSON object. A writer fills a local object key by key
 * and moves it into the output as its last step, so an exception on the way leaves the caller's
 * value as it was. The overload for EventVariant picks the writer of the record it holds, and the
 * error event reaches the ErrorContext writer in the same way, through the Json constructor.
 * Enumerations are written as their names, and UUIDs and times as text.
 */
#include "contracts/coordinator-events-json.h"

#include "contracts/json-rules.h"

namespace VYR::CoordinatorContracts {

using vyr::contracts::EnumText;
using vyr::contracts::ErrorObject;
using vyr::contracts::Json;
using vyr::contracts::LocalTimestamp;

void to_json(nlohmann::json& json, const ErrorContext& record) {
    Json object = Json::object();
    // Throws std::out_of_range for a node without a name, that is, for any value above 1.
    object["node"] = EnumText(record.node);
    // The lambda fixes the parameter type, which gives WriteOptional one concrete function to
    // call. It turns the value inside the optional into what is stored; an unset component leaves
    // no key at all, not a null.
    vyr::contracts::WriteOptional(object, "component", record.component,
                                  [](vyr::VyrComponent value) { return EnumText(value); });
    vyr::contracts::WriteOptional(object, "source-replication-id", record.sourceReplicationId,
                                  [](const std::string& text) { return text; });
    vyr::contracts::WriteOptional(object, "target-disk-uuid", record.targetDiskUuid,
                                  [](const vyr::Uuid& uuid) { return uuid.ToString(); });
    json = std::move(object);
}

void to_json(nlohmann::json& json, const RequireDiskSourceConfigRequest& record) {
    Json object = Json::object();
    object["source-replication-id"] = record.sourceReplicationId;
    object["daemon-id"] = record.daemonId;
    // A reason above 5 has no name and throws here, so the event is not written at all.
    object["reason"] = EnumText(record.reason);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const RequireDiskTargetConfigRequest& record) {
    Json object = Json::object();
    object["disk-path"] = record.diskPath;
    object["daemon-id"] = record.daemonId;
    object["reason"] = EnumText(record.reason);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const RequireDiskSourceProxyConfigRequest& record) {
    Json object = Json::object();
    object["source-replication-id"] = record.sourceReplicationId;
    object["proxy-id"] = record.proxyId;
    object["reason"] = EnumText(record.reason);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const RequireDiskTargetProxyConfigRequest& record) {
    Json object = Json::object();
    object["source-replication-id"] = record.sourceReplicationId;
    object["proxy-id"] = record.proxyId;
    object["reason"] = EnumText(record.reason);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const RequireTargetQuotaRequest& record) {
    Json object = Json::object();
    object["daemon-id"] = record.daemonId;
    object["quota-id"] = record.quotaId;
    // Stored as an unsigned 64-bit number, so 18446744073709551615 comes out with all its digits.
    object["quota-size"] = record.quotaSize;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const SourceHostConfigureRequest& record) {
    Json object = Json::object();
    object["source-host-id"] = record.sourceHostId;
    object["daemon-id"] = record.daemonId;
    object["source-replication-id"] = record.sourceReplicationId;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const OnRestorePointCreatedRequest& record) {
    Json object = Json::object();
    object["target-disk-uuid"] = record.targetDiskUuid.ToString();
    object["point-id"] = record.pointId;
    // Text with the zone offset at its end: with the zone set to UTC, the sample time gives
    // "2025-03-01T13:05:09+00:00".
    object["timestamp"] = LocalTimestamp(record.timestamp);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const OnSwitchSourceProxyCompleteRequest& record) {
    Json object = Json::object();
    object["source-replication-id"] = record.sourceReplicationId;
    object["ex-proxy-id"] = record.exProxyId;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const OnFirstSyncCompletedRequest& record) {
    Json object = Json::object();
    object["source-replication-id"] = record.sourceReplicationId;
    // An unnamed state does not throw here: 5 is written as "Unknown(5)".
    object["state"] = EnumText(record.state);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const OnVmConfigSaveCompleteRequest& record) {
    Json object = Json::object();
    object["point-id"] = record.pointId;
    object["target-disk-uuid"] = record.targetDiskUuid.ToString();
    // The presence of the key tells a failed save from a successful one, as there is no separate
    // status member.
    vyr::contracts::WriteOptional(object, "error", record.error, ErrorObject);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const OnErrorOccurredRequest& record) {
    Json object = Json::object();
    object["time"] = LocalTimestamp(record.time);
    object["error"] = ErrorObject(record.error);
    // Runs the ErrorContext writer above, so a node or component without a name makes the whole
    // event fail.
    object["context"] = Json(record.context);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const OnDeviceNotificationRequest& record) {
    Json object = Json::object();
    object["notification-type"] = EnumText(record.notificationType);
    json = std::move(object);
}

// The static type of the held record selects the overload. Every alternative needs its own
// to_json: a record without one would still compile, because it converts implicitly to
// EventVariant, and would call this function again without end.
void to_json(nlohmann::json& json, const EventVariant& event) {
    std::visit([&](const auto& request) { json = Json(request); }, event);
}

}  // namespace VYR::CoordinatorContracts
