#pragma once
// The limits that shape microsnapshots, as a replicator configuration keeps them.
#include <cstdint>

namespace vyr {

class IReplicatorConfig;

// The six microsnapshot limits, in their stored order (the configuration's MicrosnapshotSetting0
// to MicrosnapshotSetting5).
struct MicrosnapshotSettings {
    std::uint32_t messageDataMiB = 1;  // data bytes per message, MiB; 0 means 1 MiB
    std::uint32_t metaEntryMiB = 0;    // separate meta: most one entry covers, MiB; 0: no limit
    std::uint32_t maxPackets = 128;    // packets per microsnapshot unless clean; 0: no limit
    std::uint32_t spareLimit = 50;     // kept with the others, read by nothing here
    std::uint32_t newDataPercent = 0;  // clean traffic: cut from this share of new data; 0: off
    std::uint32_t newDataMiB = 0;      // clean traffic: cut from this much new data, MiB; 0: off

    // The defaults of a replicator role (0 to 3); RuntimeException "Role not found" for others.
    static MicrosnapshotSettings GetDefault(std::uint32_t roleId);
};

MicrosnapshotSettings ReadMicrosnapshotSettings(const IReplicatorConfig& configuration);
// Stores the six limits into the configuration, in their stored order.
void WriteMicrosnapshotSettings(const MicrosnapshotSettings& settings,
                                IReplicatorConfig& configuration);

}  // namespace vyr
