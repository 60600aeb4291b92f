#pragma once
// Readers of the replication configuration and synthetic disk records.
#include <nlohmann/json_fwd.hpp>

#include "contracts/replication-config.h"

namespace VyrGuestContracts {

void from_json(const nlohmann::json& json, OutgoingTlsConfig& record);
void from_json(const nlohmann::json& json, ReplicationConnection& record);
void from_json(const nlohmann::json& json, ReplicationConfig& record);
void from_json(const nlohmann::json& json, SyntheticPartitionVolume& record);
void from_json(const nlohmann::json& json, SyntheticGptPartition& record);
void from_json(const nlohmann::json& json, SyntheticMbrPartition& record);
void from_json(const nlohmann::json& json, SyntheticGptDriveLayout& record);
void from_json(const nlohmann::json& json, SyntheticMbrDriveLayout& record);
// Chooses the alternative by the layout's "partitionStyle" ("GPT" or "MBR"; "RAW" is refused).
// Every failure comes out as RuntimeException "Failed to parse synthetic drive layout from JSON:
// <compact layout>" with the cause nested inside.
void from_json(const nlohmann::json& json, SyntheticDriveLayout& layout);
// Reads the members only; the geometry is checked where the disk is used
// (CheckSyntheticDiskGeometry), so that one bad disk fails only its own entry.
void from_json(const nlohmann::json& json, SyntheticDisk& record);

}  // namespace VyrGuestContracts
