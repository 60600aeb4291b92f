#pragma once
// The replication records of "Replication.InitReplication" and "Replication.SetReplicationConfig"
// turned into what the guest replicator machinery takes: the replicator configuration of an entry
// and the synthetic disk of a new replication. Stateless; any thread. Every failure is an exception
// and leaves nothing behind, so the caller fails only the entry at hand.
#include <cstdint>
#include <string>

#include "contracts/replication-config.h"
#include "contracts/requests.h"
#include "guest/disk/guest-replicator-config.h"
#include "guest/disk/synthetic-disk-config.h"

namespace vyr::win_guest {

// Refuses an RPO of 0 seconds, which would have the replicator and the short-term ticker cut
// restore points without pause: RuntimeException "Invalid RPO: 0 seconds.".
void CheckRpo(std::uint32_t rpoSeconds);

// The connection (every address followed by ":" and the port in decimal), the TLS identity toward
// the next node, the RPO, digests when the policy is USE_ON_MAPPING, and unallocated blocks
// cleaned. `replicationId` names the TLS log lines only. Throws "Target IP address is missing."
// for an empty address list, "Invalid target port: <port>" for a port above 65535, the TLS layer's
// error for a certificate text it cannot read or for TLS settings given only in part (a node
// certificate without a trusted peer certificate, or the reverse), and CheckRpo's error.
guest::GuestReplicatorConfig MakeReplicatorConfig(
    std::string replicationId, VyrGuestContracts::ReplicationConfig config,
    const VyrGuestContracts::CommonReplicationConfig& common);

// The base-2 logarithm of the filter block size in bytes; RuntimeException "Invalid filter driver
// block size: <size>" for 0 or a size that is not a power of two.
std::uint32_t GetBlockShift(std::uint64_t blockSize);

// The disk's layout with `blockShift` and, per partition in request order, its numbers and the
// volume it holds (device path as UTF-16). Throws the contracts' geometry error
// (CheckSyntheticDiskGeometry), "bad numeric conversion: positive overflow" for an MBR partition
// type above 255, "Conversion failed" for a device text that is not UTF-8, and
// std::bad_variant_access for a layout without a value.
guest::SyntheticDiskConfig MakeSyntheticDiskConfig(const VyrGuestContracts::SyntheticDisk& disk,
                                                   std::uint8_t blockShift);

}  // namespace vyr::win_guest
