#pragma once
// Writers of the guest information records. An enumeration value past its names table throws
// std::out_of_range "invalid array<T, N> subscript"; a drive layout without a value throws
// std::bad_variant_access.
#include <nlohmann/json_fwd.hpp>

#include "contracts/guest-info.h"

namespace VyrGuestContracts {

void to_json(nlohmann::json& json, const GuestOsInfo& record);
void to_json(nlohmann::json& json, const GuestSystemInfo& record);
void to_json(nlohmann::json& json, const GuestIpAddress& record);
void to_json(nlohmann::json& json, const GuestNetworkAdapter& record);
void to_json(nlohmann::json& json, const GuestDevSetupInfo& record);
void to_json(nlohmann::json& json, const GuestGptPartition& record);
void to_json(nlohmann::json& json, const GuestMbrPartition& record);
void to_json(nlohmann::json& json, const GuestRawPartition& record);
void to_json(nlohmann::json& json, const GuestGptDriveLayout& record);
void to_json(nlohmann::json& json, const GuestMbrDriveLayout& record);
void to_json(nlohmann::json& json, const GuestRawDriveLayout& record);
void to_json(nlohmann::json& json, const GuestDriveLayout& layout);
void to_json(nlohmann::json& json, const GuestDisk& record);
void to_json(nlohmann::json& json, const GuestVolumeExtent& record);
void to_json(nlohmann::json& json, const GuestVolume& record);
void to_json(nlohmann::json& json, const GuestStorageLayout& record);
void to_json(nlohmann::json& json, const GuestFilterInfo& record);

}  // namespace VyrGuestContracts
