/*
 * Fills the replication and synthetic-disk records from JSON. Nested records go through get<T>(),
 * which calls the matching from_json, so a disk leads to its layout, then to the chosen GPT or MBR
 * record, its partitions and their volumes. The readers of plain records fill a local and move it
 * out at the end, which leaves the caller's record untouched when a member fails. Members are read
 * in a fixed order and the first bad one decides the error. Only the layout reader wraps what is
 * thrown below it.
 */
#include "contracts/replication-config-json.h"

#include <string>
#include <utility>
#include <vector>

#include "common/windows/storage/win-partition-style.h"
#include "contracts/json-rules.h"

namespace VyrGuestContracts {
namespace {

using vyr::contracts::Json;
using vyr::contracts::Optional;
using vyr::contracts::ReadGuid;
using vyr::contracts::ReadText;
using vyr::contracts::ReadU32;
using vyr::contracts::ReadU64;
using vyr::contracts::Required;

// Reads the style again although ReadDriveLayout has already looked at it, because the GPT and MBR
// readers can also be called directly and store the style in their own record.
PartitionStyle ReadLayoutStyle(const Json& layout) {
    return ParsePartitionStyle(vyr::contracts::ReadEnumWord(Required(layout, "partitionStyle")));
}

// Keeps "not given" apart from "given but faulty": an absent or null member leaves the result
// empty, while an error inside a present one propagates.
template <class Record>
std::optional<Record> ReadOptionalRecord(const Json& object, const char* key) {
    std::optional<Record> record;
    vyr::contracts::ReadOptional(object, key, record,
                                 [](const Json& value) { return value.get<Record>(); });
    return record;
}

// The alternative is decided by the system's partition-style text. The layout object is looked up
// without operator[], so a layout that is not an object, or one without "partitionStyle", is an
// error rather than undefined behaviour.
SyntheticDriveLayout ReadDriveLayout(const Json& json) {
    // Must come before the lookup below, which would report a non-object with a different error
    // (304, about at()). The text "GPT" in place of an object ends in "argument with string".
    if (!json.is_object()) {
        vyr::contracts::ThrowTypeError(
            305,
            std::string("cannot use operator[] with a string argument with ") + json.type_name());
    }
    const std::string text = ReadText(Required(json, "partitionStyle"));
    // Unknown text such as "gpt" already throws here, with its own message.
    const vyr::WinPartitionStyle style = vyr::WinPartitionStyle::FromString(text);
    if (style.value == vyr::WinPartitionStyle::GPT) {
        return json.get<SyntheticGptDriveLayout>();
    }
    if (style.value == vyr::WinPartitionStyle::MBR) {
        return json.get<SyntheticMbrDriveLayout>();
    }
    // Reached by a style that is recognised but has no layout record, such as RAW.
    VYR_THROW(std::string("Invalid partition style: ") + vyr::WinPartitionStyle::ToString(style));
}

// Writing JSON text recurses once per level of nesting; a layout nested deeper than this is
// described by a placeholder instead, so that a hostile document cannot exhaust the stack while its
// error is being reported.
constexpr std::size_t kMaxDescribedDepth = 256;

// Walks the tree with a list of its own instead of recursing, so the depth of the input costs heap
// and not call stack. The root is level 1 and only arrays and objects count: {"x":[[]]} has three
// levels, so a limit of 2 gives true and a limit of 3 false.
bool NestedDeeperThan(const Json& json, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&json, 1}};
    while (!pending.empty()) {
        // Has to be a copy: pop_back destroys the entry, and a reference would dangle.
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        // Tested before the children are queued, so the walk ends at the first container past the
        // limit.
        if (depth > limit) {
            return true;
        }
        // Iterating an object yields its values. The pointers stay valid because the document is
        // not changed during the walk.
        for (const Json& element : *value) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return false;
}

// The compact text of a layout for its error report.
std::string LayoutText(const Json& json) {
    if (NestedDeeperThan(json, kMaxDescribedDepth)) {
        return "<JSON value nested deeper than " + std::to_string(kMaxDescribedDepth) + " levels>";
    }
    // The text of a value the parser accepted is valid UTF-8; replacing keeps the report from
    // failing on one built in memory.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Neither member is required, so an empty object gives a record with both unset.
void from_json(const nlohmann::json& json, OutgoingTlsConfig& record) {
    OutgoingTlsConfig read;
    vyr::contracts::ReadOptional(json, "thisNodeCertificateWithKey",
                                 read.thisNodeCertificateWithKey, ReadText);
    vyr::contracts::ReadOptional(json, "nextNodeCertificate", read.nextNodeCertificate, ReadText);
    record = std::move(read);
}

// Only the addresses and the TLS record may be left out; without addresses the list stays empty.
void from_json(const nlohmann::json& json, ReplicationConnection& record) {
    ReplicationConnection read;
    vyr::contracts::ReadList(json, "targetAddresses", read.targetAddresses, ReadText);
    read.targetPort = ReadU32(Required(json, "targetPort"));
    read.connectionId = ReadText(Required(json, "connectionId"));
    read.outgoingTls = ReadOptionalRecord<OutgoingTlsConfig>(json, "outgoingTls");
    record = std::move(read);
}

// The connection comes first, so its error wins when the policy is wrong too.
void from_json(const nlohmann::json& json, ReplicationConfig& record) {
    ReplicationConfig read;
    read.connection = Required(json, "connection").get<ReplicationConnection>();
    read.digestPolicy =
        ParseDigestPolicy(vyr::contracts::ReadEnumWord(Required(json, "digestPolicy")));
    record = std::move(read);
}

// The volume itself is optional in a partition, but once given it needs all three members; {}
// fails on "device".
void from_json(const nlohmann::json& json, SyntheticPartitionVolume& record) {
    SyntheticPartitionVolume read;
    read.device = ReadText(Required(json, "device"));
    read.id = ReadText(Required(json, "id"));
    read.capacity = ReadU64(Required(json, "capacity"));
    record = std::move(read);
}

// Offset and length are taken as they come, without comparing them to the disk, whose capacity is
// not known here.
void from_json(const nlohmann::json& json, SyntheticGptPartition& record) {
    SyntheticGptPartition read;
    read.offset = ReadU64(Required(json, "offset"));
    read.length = ReadU64(Required(json, "length"));
    read.id = ReadGuid(Required(json, "id"));
    read.type = ReadGuid(Required(json, "type"));
    read.attributes = ReadU64(Required(json, "attributes"));
    read.name = ReadText(Required(json, "name"));
    read.volume = ReadOptionalRecord<SyntheticPartitionVolume>(json, "volume");
    record = std::move(read);
}

void from_json(const nlohmann::json& json, SyntheticMbrPartition& record) {
    SyntheticMbrPartition read;
    read.offset = ReadU64(Required(json, "offset"));
    read.length = ReadU64(Required(json, "length"));
    read.type = ReadU32(Required(json, "type"));
    read.bootable = vyr::contracts::ReadFlag(Required(json, "bootable"));
    read.volume = ReadOptionalRecord<SyntheticPartitionVolume>(json, "volume");
    record = std::move(read);
}

// A layout without "partitions" is accepted and has an empty list.
void from_json(const nlohmann::json& json, SyntheticGptDriveLayout& record) {
    SyntheticGptDriveLayout read;
    read.partitionStyle = ReadLayoutStyle(json);
    read.diskId = ReadGuid(Required(json, "diskId"));
    vyr::contracts::ReadList(json, "partitions", read.partitions,
                             [](const Json& value) { return value.get<SyntheticGptPartition>(); });
    record = std::move(read);
}

void from_json(const nlohmann::json& json, SyntheticMbrDriveLayout& record) {
    SyntheticMbrDriveLayout read;
    read.partitionStyle = ReadLayoutStyle(json);
    read.signature = ReadU32(Required(json, "signature"));
    vyr::contracts::ReadList(json, "partitions", read.partitions,
                             [](const Json& value) { return value.get<SyntheticMbrPartition>(); });
    record = std::move(read);
}

void from_json(const nlohmann::json& json, SyntheticDriveLayout& layout) {
    try {
        // Assigned only after the whole layout has been read, so a failure leaves the caller's
        // variant as it was.
        layout = ReadDriveLayout(json);
    } catch (...) {
        // Has to run inside the handler, where the cause is still the current exception and can be
        // nested.
        VYR_THROW_NESTED("Failed to parse synthetic drive layout from JSON: " + LayoutText(json));
    }
}

void from_json(const nlohmann::json& json, SyntheticDisk& record) {
    SyntheticDisk read;
    read.diskId = ReadText(Required(json, "diskId"));
    read.capacity = ReadU64(Required(json, "capacity"));
    read.logicalSectorSize = ReadU32(Required(json, "logicalSectorSize"));
    // Read last, so a missing "logicalSectorSize" is reported plainly even when the layout is
    // faulty as well.
    read.driveLayout = Required(json, "driveLayout").get<SyntheticDriveLayout>();
    record = std::move(read);
}

}  // namespace VyrGuestContracts
