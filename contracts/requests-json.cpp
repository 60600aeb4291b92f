/*
 * Turns the JSON arguments of a management request into typed records through from_json overloads,
 * which nlohmann::json finds by argument-dependent lookup when get<T>() is called. Templates in
 * the unnamed namespace cover the shapes that recur, and the other overloads read field by field.
 * Nested records go through get<T>() as well, so a replication request pulls in its entries, their
 * configs and the common config by the same mechanism. Each overload fills a separate record and
 * assigns it to the output as its last step, so a read that throws leaves the caller's record as
 * it was.
 */
#include "contracts/requests-json.h"

#include <cstdint>
#include <string>

#include "common/exception.h"
#include "contracts/config-json.h"
#include "contracts/json-rules.h"
#include "contracts/replication-config-json.h"

namespace VyrGuestContracts {
namespace {

using vyr::contracts::Json;
using vyr::contracts::ReadList;
using vyr::contracts::ReadOptional;
using vyr::contracts::ReadText;
using vyr::contracts::ReadU32;
using vyr::contracts::Required;

// The recovery point objective in seconds. A negative number is refused: its low 32 bits would
// make it an objective of decades.
std::uint32_t ReadRpo(const Json& value) {
    // The sign is tested per stored type: the parser keeps -5 as number_integer, 5 as
    // number_unsigned and -0.5 as number_float. Unsigned values therefore skip both tests.
    // Unchecked, -1 would become 4294967295 seconds.
    const bool negative =
        (value.type() == Json::value_t::number_integer && value.get<std::int64_t>() < 0) ||
        (value.type() == Json::value_t::number_float && value.get<double>() < 0);
    if (negative) {
        VYR_THROW("Invalid RPO: " + value.dump() + " seconds.");
    }
    // Values that are not numbers pass the sign test and are left to ReadU32 to judge.
    return ReadU32(value);
}

template <class Record>
Record ReadTimeoutOnly(const Json& json) {
    Record read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    return read;
}

// `list` is a pointer to member, so one body serves records whose lists have different names: with
// &ActivateIoFiltersRequest::devIds, read.*list is read.devIds. Record is deduced from that
// pointer, so callers give no template argument. The JSON key is passed separately and has to be
// kept in step with the member by hand.
template <class Record>
Record ReadWithTextList(const Json& json, const char* key, std::vector<std::string> Record::*list) {
    Record read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    ReadList(json, key, read.*list, ReadText);
    return read;
}

// Gives get<Entry>() the form of a plain function, so that ReadList can take it as the element
// reader in the same place where ReadText goes for strings.
template <class Entry>
Entry ReadEntry(const Json& value) {
    return value.get<Entry>();
}

template <class Record>
Record ReadReplicationRequest(const Json& json) {
    Record read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    using Entry = typename decltype(read.replicators)::value_type;
    // The entry type is taken from the record's own vector: InitReplicatorEntry for
    // InitReplicationRequest, ReplicatorEntry for SetReplicationConfigRequest. Changing the
    // vector's type in the record changes the reader with it.
    ReadList(json, "replicators", read.replicators, ReadEntry<Entry>);
    read.commonConfig = Required(json, "commonConfig").get<CommonReplicationConfig>();
    return read;
}

}  // namespace

void from_json(const nlohmann::json& json, GetConfigRequest& record) {
    record = ReadTimeoutOnly<GetConfigRequest>(json);
}

void from_json(const nlohmann::json& json, SetConfigRequest& record) {
    SetConfigRequest read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    read.config = Required(json, "config").get<Config>();
    record = std::move(read);
}

void from_json(const nlohmann::json& json, GetTimeRequest& record) {
    record = ReadTimeoutOnly<GetTimeRequest>(json);
}

void from_json(const nlohmann::json& json, GetActiveIoFiltersRequest& record) {
    record = ReadTimeoutOnly<GetActiveIoFiltersRequest>(json);
}

void from_json(const nlohmann::json& json, ActivateIoFiltersRequest& record) {
    record = ReadWithTextList(json, "devIds", &ActivateIoFiltersRequest::devIds);
}

void from_json(const nlohmann::json& json, DeactivateIoFiltersRequest& record) {
    record = ReadWithTextList(json, "devIds", &DeactivateIoFiltersRequest::devIds);
}

void from_json(const nlohmann::json& json, CommonReplicationConfig& record) {
    CommonReplicationConfig read;
    read.rpo = ReadRpo(Required(json, "rpo"));
    record = read;
}

void from_json(const nlohmann::json& json, ReplicatorEntry& record) {
    ReplicatorEntry read;
    read.replicationId = ReadText(Required(json, "replicationId"));
    read.config = Required(json, "config").get<ReplicationConfig>();
    record = std::move(read);
}

// Reads the fields of ReplicatorEntry plus a required syntheticDisk. The two entry types are
// unrelated structs, so a field added to both has to be read in both overloads.
void from_json(const nlohmann::json& json, InitReplicatorEntry& record) {
    InitReplicatorEntry read;
    read.replicationId = ReadText(Required(json, "replicationId"));
    read.config = Required(json, "config").get<ReplicationConfig>();
    read.syntheticDisk = Required(json, "syntheticDisk").get<SyntheticDisk>();
    record = std::move(read);
}

void from_json(const nlohmann::json& json, InitReplicationRequest& record) {
    record = ReadReplicationRequest<InitReplicationRequest>(json);
}

void from_json(const nlohmann::json& json, SetReplicationConfigRequest& record) {
    record = ReadReplicationRequest<SetReplicationConfigRequest>(json);
}

void from_json(const nlohmann::json& json, GetReplicationStateRequest& record) {
    record = ReadWithTextList(json, "replicationIds", &GetReplicationStateRequest::replicationIds);
}

void from_json(const nlohmann::json& json, ResetReplicationRequest& record) {
    record = ReadWithTextList(json, "replicationIds", &ResetReplicationRequest::replicationIds);
}

void from_json(const nlohmann::json& json, CreateLongTermRestorePointRequest& record) {
    CreateLongTermRestorePointRequest read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    read.pointId = ReadText(Required(json, "pointId"));
    // Two steps: ReadEnumWord takes the word from the JSON value and ParseRestorePointType maps it
    // to the enumerator. As pointType is required, the CRASH_CONSISTENT default of the record is
    // no fallback for a request that leaves it out.
    read.pointType =
        vyr::ParseRestorePointType(vyr::contracts::ReadEnumWord(Required(json, "pointType")));
    record = std::move(read);
}

void from_json(const nlohmann::json& json, GetMetricsRequest& record) {
    record = ReadWithTextList(json, "templates", &GetMetricsRequest::templates);
}

void from_json(const nlohmann::json& json, GetGuestInfoRequest& record) {
    GetGuestInfoRequest read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    ReadOptional(json, "etag", read.etag, ReadText);
    record = std::move(read);
}

void from_json(const nlohmann::json& json, GetEventsRequest& record) {
    GetEventsRequest read;
    ReadOptional(json, "timeout", read.timeout, ReadU32);
    ReadOptional(json, "after", read.after, ReadText);
    // An absent count stays an unset optional instead of becoming 0, so whoever handles the
    // request can choose its own default.
    ReadOptional(json, "count", read.count, ReadU32);
    record = std::move(read);
}

}  // namespace VyrGuestContracts
