/*
 * Builds the next node's address from the caller's id, addresses and gate id, adding the 15000 ms
 * retry interval and flags 0, which leaves reconnecting on.
 */
#include "guest/disk/guest-replicator-config.h"

#include <algorithm>
#include <utility>

namespace vyr::guest {

GuestReplicatorConnection MakeGuestReplicatorConnection(std::string id,
                                                        std::vector<std::string> addresses,
                                                        std::string gateId) {
    return GuestReplicatorConnection{std::move(id), std::move(addresses), std::move(gateId),
                                     kGuestConnectionRetryIntervalMs, 0};
}

}  // namespace vyr::guest
