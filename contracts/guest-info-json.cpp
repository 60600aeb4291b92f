/*
 * Turns guest records into JSON through to_json overloads that nlohmann::json finds by
 * argument-dependent lookup, so they must stay in the records' namespace. Each record's overload
 * fills a local object and moves it to the output as its last step, so a throwing enumeration
 * value or nested record never leaves the caller's value half written. Nested records and vectors
 * go to the Json constructor, which comes back to the overload for their type; a storage layout
 * thus reaches its disks, drive layouts and partitions without a loop here. Unset optionals leave
 * out their key, while empty texts and lists are written.
 */
#include "contracts/guest-info-json.h"

#include "contracts/json-rules.h"

namespace VyrGuestContracts {

using vyr::contracts::EnumText;
using vyr::contracts::Json;
using vyr::contracts::WriteOptional;

namespace {

// WriteOptional needs a converter for the value it finds; these members are text already, so this
// one hands back a copy.
const auto kSameText = [](const std::string& text) { return text; };

}  // namespace

void to_json(nlohmann::json& json, const GuestOsInfo& record) {
    Json object = Json::object();
    // EnumText writes the name, not the number: GuestOsType::Linux gives "Linux". It throws for a
    // value outside the list, before anything reaches the output.
    object["type"] = EnumText(record.type);
    WriteOptional(object, "release", record.release, kSameText);
    WriteOptional(object, "version", record.version, kSameText);
    WriteOptional(object, "machine", record.machine, kSameText);
    json = std::move(object);
}

// Both counts stay unsigned 64-bit numbers, so 8589934592 bytes is written in full digits.
void to_json(nlohmann::json& json, const GuestSystemInfo& record) {
    Json object = Json::object();
    object["totalMemoryBytes"] = record.totalMemoryBytes;
    object["cpuCoresCount"] = record.cpuCoresCount;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestIpAddress& record) {
    Json object = Json::object();
    object["addressFamily"] = record.addressFamily;
    object["ip"] = record.ip;
    // Written as the number held, such as 24, not as dotted text.
    object["netMask"] = record.netMask;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestNetworkAdapter& record) {
    Json object = Json::object();
    object["name"] = record.name;
    object["friendlyName"] = record.friendlyName;
    object["macAddress"] = record.macAddress;
    // The parentheses matter: with braces nlohmann::json can take the argument as an initializer
    // list and wrap the array in another one. An empty vector gives [], not null.
    object["ipAddresses"] = Json(record.ipAddresses);
    // The default gateway and the gateways list are copied independently. One may be filled while
    // the other is empty, and neither is derived from the other.
    object["defaultGateway"] = record.defaultGateway;
    object["dhcpEnabled"] = record.dhcpEnabled;
    object["dnsServers"] = Json(record.dnsServers);
    object["gateways"] = Json(record.gateways);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestDevSetupInfo& record) {
    Json object = Json::object();
    object["devPath"] = record.devPath;
    object["isExternalDisk"] = record.isExternalDisk;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestGptPartition& record) {
    Json object = Json::object();
    // The style comes from the record and is not fixed to GPT here, so a record with a changed
    // style is written with that style.
    object["partitionStyle"] = EnumText(record.partitionStyle);
    object["number"] = record.number;
    object["offset"] = record.offset;
    object["length"] = record.length;
    // Both GUIDs are written as text, lower case with hyphens and without braces.
    object["type"] = record.type.ToString();
    object["id"] = record.id.ToString();
    // All 64 bits are kept as an unsigned number. A consumer that holds JSON numbers as doubles
    // loses low bits once the top bit is set.
    object["attributes"] = record.attributes;
    object["name"] = record.name;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestMbrPartition& record) {
    Json object = Json::object();
    object["partitionStyle"] = EnumText(record.partitionStyle);
    object["number"] = record.number;
    object["offset"] = record.offset;
    object["length"] = record.length;
    // A number here, but GUID text under the same key in a GPT partition, so a consumer must look
    // at partitionStyle before reading "type".
    object["type"] = record.type;
    object["bootable"] = record.bootable;
    object["recognizedPartition"] = record.recognizedPartition;
    object["hiddenSectors"] = record.hiddenSectors;
    json = std::move(object);
}

// Raw partitions carry only the four members that the other two kinds also have.
void to_json(nlohmann::json& json, const GuestRawPartition& record) {
    Json object = Json::object();
    object["partitionStyle"] = EnumText(record.partitionStyle);
    object["number"] = record.number;
    object["offset"] = record.offset;
    object["length"] = record.length;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestGptDriveLayout& record) {
    Json object = Json::object();
    object["partitionStyle"] = EnumText(record.partitionStyle);
    object["diskId"] = record.diskId.ToString();
    object["maxPartitionCount"] = record.maxPartitionCount;
    object["startingUsableOffset"] = record.startingUsableOffset;
    object["usableLength"] = record.usableLength;
    // Elements keep their vector order. One partition with a bad style throws and stops the whole
    // layout.
    object["partitions"] = Json(record.partitions);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestMbrDriveLayout& record) {
    Json object = Json::object();
    object["partitionStyle"] = EnumText(record.partitionStyle);
    // Decimal, as JSON has no hexadecimal numbers.
    object["signature"] = record.signature;
    object["partitions"] = Json(record.partitions);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestRawDriveLayout& record) {
    Json object = Json::object();
    object["partitionStyle"] = EnumText(record.partitionStyle);
    object["partitions"] = Json(record.partitions);
    json = std::move(object);
}

// The layout type is an alias of std::variant, yet lookup still finds this overload because the
// variant's alternatives belong to this namespace.
void to_json(nlohmann::json& json, const GuestDriveLayout& layout) {
    // The alternative's own overload is an exact match and wins over converting back to the
    // variant, so this does not call itself. No index or tag is written; a consumer tells the
    // kinds apart by partitionStyle.
    std::visit([&](const auto& alternative) { json = Json(alternative); }, layout);
}

void to_json(nlohmann::json& json, const GuestDisk& record) {
    Json object = Json::object();
    object["diskNumber"] = record.diskNumber;
    object["capacity"] = record.capacity;
    object["isVirtualDisk"] = record.isVirtualDisk;
    object["isRemovable"] = record.isRemovable;
    object["logicalSectorSize"] = record.logicalSectorSize;
    object["readOnlyState"] = record.readOnlyState;
    object["busType"] = record.busType;
    object["friendlyName"] = record.friendlyName;
    object["devSetupInfo"] = Json(record.devSetupInfo);
    // Goes through the variant overload, so "driveLayout" holds the layout's object directly.
    object["driveLayout"] = Json(record.driveLayout);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestVolumeExtent& record) {
    Json object = Json::object();
    // Copied as it stands; no check is made that a disk with this number is in the report.
    object["diskNumber"] = record.diskNumber;
    object["startingOffset"] = record.startingOffset;
    object["extentLength"] = record.extentLength;
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestVolume& record) {
    Json object = Json::object();
    object["id"] = record.id;
    object["name"] = record.name;
    object["label"] = record.label;
    object["filesystemType"] = record.filesystemType;
    object["capacity"] = record.capacity;
    object["isClustered"] = record.isClustered;
    object["isCsv"] = record.isCsv;
    // The bits are written as one combined number, not as a list of names.
    object["roles"] = record.roles;
    object["vdsType"] = record.vdsType;
    object["vdsOfflineStatus"] = record.vdsOfflineStatus;
    object["extents"] = Json(record.extents);
    object["mountPoints"] = Json(record.mountPoints);
    json = std::move(object);
}

// Both keys are present even for an empty layout, which gives {"disks":[],"volumes":[]}.
void to_json(nlohmann::json& json, const GuestStorageLayout& record) {
    Json object = Json::object();
    object["disks"] = Json(record.disks);
    object["volumes"] = Json(record.volumes);
    json = std::move(object);
}

void to_json(nlohmann::json& json, const GuestFilterInfo& record) {
    Json object = Json::object();
    object["status"] = EnumText(record.status);
    // Depends only on whether the version is set, not on the status: an ACTIVE filter without a
    // version writes no "activeVersion" key.
    WriteOptional(object, "activeVersion", record.activeVersion, kSameText);
    json = std::move(object);
}

}  // namespace VyrGuestContracts
