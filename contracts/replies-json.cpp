/*
 * Turns reply records into JSON objects, one to_json overload per record, which the JSON library
 * finds by argument type. Building a Json from a list or nested record calls the overload of its
 * element, so a reply with events reaches GuestEvent and then the writer of its args. Each
 * overload fills a local object and moves it to the output as its last step, so a throw on the way
 * leaves the output untouched.
 */
#include "contracts/replies-json.h"

#include "contracts/config-json.h"
#include "contracts/coordinator-events-json.h"
#include "contracts/guest-info-json.h"
#include "contracts/json-rules.h"
#include "contracts/metrics-response.h"

namespace VyrGuestContracts {

using vyr::contracts::Json;

namespace {

// Gives WriteOptional a plain function per type. The to_json overload is looked up at
// instantiation through the type's namespace, so this template can stand above the overloads; a
// vector goes through the library's array conversion, element by element.
template <class T>
Json AsJson(const T& value) {
    return Json(value);
}

}  // namespace

void to_json(nlohmann::json& json, const GetConfigResponse& record) {
    Json object = Json::object();
    object["config"] = Json(record.config);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const SetConfigResponse&) {
    // Starting from Json::object() matters even with nothing to add: a default Json is null, and
    // the reply must be {}.
    Json object = Json::object();
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GetTimeResponse& record) {
    Json object = Json::object();
    object["timestamp"] = vyr::contracts::LocalTimestamp(record.timestamp);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GetActiveIoFiltersResponse& record) {
    Json object = Json::object();
    object["devIds"] = Json(record.devIds);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const IoFilterError& record) {
    Json object = Json::object();
    object["devId"] = record.devId;
    object["error"] = vyr::contracts::ErrorObject(record.error);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const IoFilterOperationResponse& record) {
    Json object = Json::object();
    object["errors"] = Json(record.errors);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const ReplicationError& record) {
    Json object = Json::object();
    object["replicationId"] = record.replicationId;
    // An error without content still gives the full object: an empty category, code 0 and an empty
    // msg list.
    object["error"] = vyr::contracts::ErrorObject(record.error);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const ReplicationOperationResponse& record) {
    Json object = Json::object();
    object["errors"] = Json(record.errors);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const SyncState& record) {
    Json object = Json::object();
    object["totalBytes"] = record.totalBytes;
    object["dirtyBytes"] = record.dirtyBytes;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const ReplicationState& record) {
    Json object = Json::object();
    object["replicationId"] = record.replicationId;
    object["diskId"] = record.diskId;
    // A value without a name becomes text such as Unknown(9) instead of a throw, so one odd state
    // does not cost the caller the other disks.
    object["trafficState"] = vyr::contracts::EnumText(record.trafficState);
    // Without a sync state the key is left out, not written as null.
    vyr::contracts::WriteOptional(object, "syncState", record.syncState, AsJson<SyncState>);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GetReplicationStateResponse& record) {
    Json object = Json::object();
    object["states"] = Json(record.states);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const VoidResponse&) {
    Json object = Json::object();
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GetMetricsResponse& record) {
    Json object = Json::object();
    // Already a JSON document, so it is copied as it stands, with no look at its shape.
    object["metrics"] = record.metrics;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GetGuestInfoResponse& record) {
    Json object = Json::object();
    object["etag"] = record.etag;
    vyr::contracts::WriteOptional(object, "osInfo", record.osInfo, AsJson<GuestOsInfo>);
    vyr::contracts::WriteOptional(object, "systemInfo", record.systemInfo, AsJson<GuestSystemInfo>);
    vyr::contracts::WriteOptional(object, "networkAdapters", record.networkAdapters,
                                  AsJson<std::vector<GuestNetworkAdapter>>);
    vyr::contracts::WriteOptional(object, "storageLayout", record.storageLayout,
                                  AsJson<GuestStorageLayout>);
    vyr::contracts::WriteOptional(object, "filterInfo", record.filterInfo, AsJson<GuestFilterInfo>);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestEvent& record) {
    Json object = Json::object();
    object["id"] = record.id;
    object["type"] = record.type;
    object["createdAt"] = vyr::contracts::LocalTimestamp(record.createdAt);
    // The active alternative decides the shape of args. Nothing here compares it with type, so the
    // code that fills the event must keep the two in agreement.
    object["args"] = Json(record.args);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GetEventsResponse& record) {
    Json object = Json::object();
    object["events"] = Json(record.events);
    json = std::move(object);
}

}  // namespace VyrGuestContracts
