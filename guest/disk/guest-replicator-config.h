#pragma once
// The configuration of one replication as the management side builds it: where the replication's
// transport replicator connects (the next node), the TLS identity it connects with, and the disk
// replicator's settings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guest/disk/disk-replicator-records.h"
#include "replication/replicator-config.h"

namespace vyr {
class ITls;
}  // namespace vyr

namespace vyr::guest {

// The next node as the transport replicator's connector dials it: the connection id (sent in the
// target hello), "address:port" texts, the gate id, the retry interval in milliseconds (the wait
// before a connection is restarted; 40 times it bounds each connection step) and the flags (bit 0:
// no reconnect).
using GuestReplicatorConnection = NodeAddress;

inline constexpr std::uint32_t kGuestConnectionRetryIntervalMs = 15000;

// A connection with the given id, addresses and gate id, the default retry interval and no flags.
// The addresses are kept as given: an IPv6 literal keeps its brackets before ":port", and whoever
// reads one splits it at its last colon.
GuestReplicatorConnection MakeGuestReplicatorConnection(std::string id,
                                                        std::vector<std::string> addresses,
                                                        std::string gateId = {});

struct GuestReplicatorConfig {
    GuestReplicatorConnection connection;
    std::shared_ptr<ITls> nodeTls;  // empty: plain TCP to the next node
    std::uint64_t rpo = 0;          // seconds
    bool calcDigests = false;
    bool cleanUnallocated = true;

    // The disk replicator's share of the configuration.
    DiskReplicatorConfig DiskSettings() const { return {calcDigests, cleanUnallocated, rpo}; }
};

}  // namespace vyr::guest
