#pragma once
// The limits that shape microsnapshots, and what microsnapshots need of their replicator's
// configuration and replication state.
#include <cstdint>

#include "common/abstract.h"

namespace vyr {

// The six microsnapshot limits a replicator configuration keeps, in their stored order.
struct MicrosnapshotSettings {
    std::uint32_t messageDataMiB = 1;  // data bytes per message, MiB; 0 means 1 MiB
    std::uint32_t metaEntryMiB = 0;    // separate meta: most one entry covers, MiB; 0: no limit
    std::uint32_t maxPackets = 128;    // packets per microsnapshot unless clean; 0: no limit
    std::uint32_t spareLimit = 50;     // kept with the others, read by nothing here
    std::uint32_t newDataPercent = 0;  // clean traffic: cut from this share of new data; 0: off
    std::uint32_t newDataMiB = 0;      // clean traffic: cut from this much new data, MiB; 0: off
};

// Microsnapshot feature bits of a replicator configuration.
inline constexpr std::uint32_t kMicrosnapshotCreate = 1;
inline constexpr std::uint32_t kMicrosnapshotMerge = 2;
inline constexpr std::uint32_t kMicrosnapshotSeparateMeta = 4;

// What the microsnapshot builder reads from and reports to its replicator. The replicator's
// configuration implements it; every call may come from the forward stream's writer thread while
// the builder holds its own lock, so implementations take only their own locks.
class IMicrosnapshotConfig : public Abstract<IMicrosnapshotConfig> {
public:
    virtual MicrosnapshotSettings GetMicrosnapshotSettings() = 0;
    // kMicrosnapshot* bits.
    virtual std::uint32_t MicrosnapshotFeatures() = 0;
    // The word of the last traffic marker (class in bits 56-63, RPO in bits 0-31); its class is 2
    // (UNINITED_TRAFFIC) before any marker.
    virtual std::uint64_t LastMarker() = 0;
    // An incoming transaction record or microsnapshot part with this packet number was taken.
    virtual void TransactionPassed(std::uint64_t packetNumber) = 0;
    virtual void MicrosnapshotPassed(std::uint64_t packetNumber) = 0;
};

}  // namespace vyr
