#pragma once
// What a disk replicator is built from: the replication's id, the disk, the settings a manager may
// change later, and one entry per range of the disk (a real volume or a generated device), each with
// the state it resumes from and the connector that reaches its packet source.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guest/volume/replication-persistent-state.h"
#include "guest/volume/volume-info.h"
#include "guest/volume/volume-replicator-interfaces.h"

namespace vyr::guest {

// Settings of a running disk replication.
struct DiskReplicatorConfig {
    bool calcDigests = false;
    bool cleanUnallocated = false;
    std::uint64_t rpo = 0;  // seconds

    friend bool operator==(const DiskReplicatorConfig&, const DiskReplicatorConfig&) = default;
};

// "RPO: <rpo>s, calcDigests: <0|1>, cleanUnallocated: <0|1>"
std::string ToString(const DiskReplicatorConfig& config);

struct VolumeEntrySpec {
    VolumeInfo volume;
    ReplicationPersistentState state;  // empty for a generated device
    std::unique_ptr<IVolumeReplicatorConnector> connector;
};

struct DiskReplicatorSpec {
    std::string name;  // the replication id
    DiskInfo info;
    DiskReplicatorConfig settings;
    std::vector<VolumeEntrySpec> entries;  // in disk order
};

}  // namespace vyr::guest
