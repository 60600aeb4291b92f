#pragma once
// Turns the management side's description of a replica disk into what a disk replicator is built
// from: the disk record, the settings, and one entry per range of the disk. A real volume becomes an
// entry replicated through its volume filter, with the state the service saved for it; everything
// the replica needs that no volume covers (partition tables, boot records, LVM2 metadata areas, swap
// headers) becomes an entry generated in memory by the disk layout library.
//
// The entries come out in disk order (ascending offsets), each inside the disk and none overlapping
// another; a description that breaks this is refused.
#include <memory>
#include <string>

#include "guest/disk/disk-replicator-records.h"
#include "guest/disk/guest-replicator-components.h"
#include "guest/disk/synthetic-disk-config.h"

namespace vyr::guest {

class IVolumeSyncQuotaTracker;

struct DiskSpecParts {
    DiskReplicatorSpec spec;
    // Shared by the volume connectors of the entries and the disk replicator: a limit of the
    // components' congestion window size, or no limit when that size is 0.
    std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker;
};

// Uses the components' filter connector, unallocated checkers, device readers, traffic allocator,
// storage (which must be set), timers, timer factory, congestion window size and digest request
// timeout. Throws RuntimeException on any invalid description: a sector size that is not 512 or
// 4096 (or not a power of two at all), a block shift beyond 63, what the disk layout library
// refuses, and entries that overlap or lie beyond the disk's capacity.
DiskSpecParts MakeDiskReplicatorSpec(const std::string& replicationId,
                                     const DiskReplicatorConfig& settings, SyntheticDiskConfig disk,
                                     const GuestReplicatorComponents& components);

}  // namespace vyr::guest
