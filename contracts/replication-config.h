#pragma once
// What "Replication.InitReplication" and "Replication.SetReplicationConfig" carry for each
// replicator: where and how to connect, the digest policy, and for a new replication the synthetic
// disk laid out around the replicated volumes. Only ever read from requests.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guid.h"
#include "contracts/enumerations.h"

namespace VyrGuestContracts {

struct OutgoingTlsConfig {
    std::optional<std::string> thisNodeCertificateWithKey;
    std::optional<std::string> nextNodeCertificate;
};

struct ReplicationConnection {
    std::vector<std::string> targetAddresses;
    std::uint32_t targetPort = 0;
    std::string connectionId;
    std::optional<OutgoingTlsConfig> outgoingTls;
};

struct ReplicationConfig {
    enum class DigestPolicy : std::uint32_t { DISABLE = 0, USE_ON_MAPPING = 1 };

    ReplicationConnection connection;
    DigestPolicy digestPolicy = DigestPolicy::DISABLE;
};

std::ostream& operator<<(std::ostream& stream, ReplicationConfig::DigestPolicy value);

inline constexpr std::string_view kDigestPolicyName = "ReplicationConfig::DigestPolicy";

// "DISABLE" or "USE_ON_MAPPING" exactly; fails as vyr::ParseRestorePointType does, naming
// "ReplicationConfig::DigestPolicy".
ReplicationConfig::DigestPolicy ParseDigestPolicy(std::string_view text);

// The replicated volume behind a synthetic partition.
struct SyntheticPartitionVolume {
    std::string device;
    std::string id;
    std::uint64_t capacity = 0;
};

struct SyntheticGptPartition {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    vyr::Guid id;
    vyr::Guid type;
    std::uint64_t attributes = 0;
    std::string name;
    std::optional<SyntheticPartitionVolume> volume;
};

struct SyntheticMbrPartition {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes
    std::uint32_t type = 0;    // the partition type code
    bool bootable = false;
    std::optional<SyntheticPartitionVolume> volume;
};

struct SyntheticGptDriveLayout {
    PartitionStyle partitionStyle = PartitionStyle::GPT;
    vyr::Guid diskId;
    std::vector<SyntheticGptPartition> partitions;
};

struct SyntheticMbrDriveLayout {
    PartitionStyle partitionStyle = PartitionStyle::MBR;
    std::uint32_t signature = 0;
    std::vector<SyntheticMbrPartition> partitions;
};

// Alternative 0 GPT, 1 MBR; the layout's "partitionStyle" text chooses it.
using SyntheticDriveLayout = std::variant<SyntheticGptDriveLayout, SyntheticMbrDriveLayout>;

// A disk as a request describes it; CheckSyntheticDiskGeometry tells whether it can be laid out.
struct SyntheticDisk {
    std::string diskId;
    std::uint64_t capacity = 0;  // bytes
    std::uint32_t logicalSectorSize = 0;
    SyntheticDriveLayout driveLayout;
};

// Refuses, with a RuntimeException naming the disk, a geometry that cannot be laid out: the sector
// size must be a power of two, the capacity a whole number of sectors, and every partition must lie
// inside the capacity (computed without overflow) without sharing a byte with another.
void CheckSyntheticDiskGeometry(const SyntheticDisk& disk);

}  // namespace VyrGuestContracts
