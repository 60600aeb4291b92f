/*
 * Turns replication request records into the structures the guest replicator takes.
 * MakeReplicatorConfig checks the plain values first, then builds the TLS components and fills the
 * result. MakeSyntheticDiskConfig checks the disk's geometry, then picks the GPT or MBR builder by
 * the layout the record holds; both builders share the geometry and volume helpers. Results are
 * built in locals and returned only when complete, so an exception hands the caller nothing half
 * filled.
 */
#include "win-guest/management/replicator-configs.h"

#include <bit>
#include <limits>
#include <type_traits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>

#include "common/exception.h"
#include "crypto/tls/tls-components.h"
#include "platform/utf16.h"
#include "transport/route-info.h"

namespace vyr::win_guest {

namespace {

using namespace VyrGuestContracts;

// A partition without a volume yields the empty alternative, which is a normal result and not an
// error.
guest::SyntheticPartitionContent MakeContent(const std::optional<SyntheticPartitionVolume>& volume) {
    if (!volume) {
        return std::monostate{};
    }
    // Strict mode gives no value for malformed UTF-8. Replacing bad bytes instead would produce a
    // path that names a different device or none.
    std::optional<std::u16string> device =
        platform::Utf8ToUtf16(volume->device, platform::Utf16Mode::Strict);
    if (!device) {
        VYR_THROW("Conversion failed");
    }
    guest::SyntheticVolumeConfig config;
    config.device = std::move(*device);
    config.id = volume->id;
    config.capacity = volume->capacity;
    return config;
}

// The members both layouts take from the disk; the text in front of them stays empty.
template <class Layout>
void SetGeometry(Layout& config, const SyntheticDisk& disk, std::uint8_t blockShift) {
    config.sectorSize = disk.logicalSectorSize;
    config.blockShift = blockShift;
    config.capacity = disk.capacity;
}

guest::SyntheticGptDiskConfig MakeGptLayout(const SyntheticDisk& disk,
                                            const SyntheticGptDriveLayout& layout,
                                            std::uint8_t blockShift) {
    guest::SyntheticGptDiskConfig config;
    SetGeometry(config, disk, blockShift);
    config.diskGuid = layout.diskId;
    config.partitions.reserve(layout.partitions.size());
    for (const SyntheticGptPartition& partition : layout.partitions) {
        // The values are matched to the partition's members by position, so this order must follow
        // the member order of the target struct. Several neighbours are plain integers, and
        // swapping offset and length would still compile.
        config.partitions.push_back({partition.id, partition.type, partition.attributes,
                                     partition.offset, partition.length,
                                     MakeContent(partition.volume)});
    }
    return config;
}

guest::SyntheticMbrDiskConfig MakeMbrLayout(const SyntheticDisk& disk,
                                            const SyntheticMbrDriveLayout& layout,
                                            std::uint8_t blockShift) {
    guest::SyntheticMbrDiskConfig config;
    config.signature = layout.signature;
    SetGeometry(config, disk, blockShift);
    config.partitions.reserve(layout.partitions.size());
    for (const SyntheticMbrPartition& partition : layout.partitions) {
        // The request holds the type in 32 bits, the partition in 8. The checked cast throws for
        // 256, where a plain cast would silently store 0.
        config.partitions.push_back({partition.offset, partition.length,
                                     boost::numeric_cast<std::uint8_t>(partition.type),
                                     partition.bootable, MakeContent(partition.volume)});
    }
    return config;
}

}  // namespace

void CheckRpo(std::uint32_t rpoSeconds) {
    if (rpoSeconds == 0) {
        VYR_THROW("Invalid RPO: 0 seconds.");
    }
}

// Takes the record by value because its strings are moved out below. The checks run in a fixed
// order, addresses, port, RPO, then TLS, so a record with several faults reports the first of
// these.
guest::GuestReplicatorConfig MakeReplicatorConfig(std::string replicationId,
                                                  ReplicationConfig config,
                                                  const CommonReplicationConfig& common) {
    ReplicationConnection& connection = config.connection;
    if (connection.targetAddresses.empty()) {
        VYR_THROW("Target IP address is missing.");
    }
    // The transport takes the port's low 16 bits: a larger number would connect elsewhere.
    if (connection.targetPort > std::numeric_limits<std::uint16_t>::max()) {
        VYR_THROW("Invalid target port: " + std::to_string(connection.targetPort));
    }
    CheckRpo(common.rpo);
    // Without a TLS record both texts stay unset and still go through the calls below, which then
    // leave the TLS pointer null. That keeps the decision between no TLS, full TLS and partial
    // settings in one place.
    std::optional<std::string> nodeCertificate;
    std::optional<std::string> nextNodeCertificate;
    if (connection.outgoingTls) {
        nodeCertificate = std::move(connection.outgoingTls->thisNodeCertificateWithKey);
        nextNodeCertificate = std::move(connection.outgoingTls->nextNodeCertificate);
    }
    // Settings given only in part fail here rather than leave the replication on plain TCP or
    // talking TLS to a peer it never verifies.
    std::shared_ptr<ITls> tls;
    {
        const std::shared_ptr<ITlsBackend> node =
            CreateNodeTlsComponents(replicationId, nodeCertificate);
        tls = CreateTlsComponentsWithVerifier(replicationId, node, nextNodeCertificate)->Load();
    }
    guest::GuestReplicatorConfig result;
    // Each address gets the same port, for example "fe80::1" with 7 becomes "[fe80::1]:7". Moving
    // the connection id is fine next to reading the addresses, as they are separate members.
    result.connection = guest::MakeGuestReplicatorConnection(
        std::move(connection.connectionId),
        AppendPortToAll(connection.targetAddresses, std::to_string(connection.targetPort)));
    result.nodeTls = std::move(tls);
    result.rpo = common.rpo;
    result.calcDigests = config.digestPolicy == ReplicationConfig::DigestPolicy::USE_ON_MAPPING;
    result.cleanUnallocated = true;
    return result;
}

// A power of two has exactly one bit set, and the zeros below it are the logarithm: 16384 gives
// 14. Zero has no bit set and is refused by the same test. The result is at most 63, so it also
// fits the 8-bit shift that the disk configuration takes.
std::uint32_t GetBlockShift(std::uint64_t blockSize) {
    if (!std::has_single_bit(blockSize)) {
        VYR_THROW("Invalid filter driver block size: " + std::to_string(blockSize));
    }
    return static_cast<std::uint32_t>(std::countr_zero(blockSize));
}

guest::SyntheticDiskConfig MakeSyntheticDiskConfig(const SyntheticDisk& disk,
                                                   std::uint8_t blockShift) {
    // Runs before any conversion, so bad geometry is reported ahead of an MBR type or device text
    // that would also fail. The builders below rely on it and do no range or overlap checks of
    // their own.
    CheckSyntheticDiskGeometry(disk);
    guest::SyntheticDiskConfig config;
    config.diskId = disk.diskId;
    std::visit(
        [&](const auto& layout) {
            using Layout = std::decay_t<decltype(layout)>;
            // The choice is made at compile time for each alternative of the layout. The else
            // branch receives whatever is not GPT, so a new layout kind needs its own branch here.
            if constexpr (std::is_same_v<Layout, SyntheticGptDriveLayout>) {
                config.layout = MakeGptLayout(disk, layout, blockShift);
            } else {
                config.layout = MakeMbrLayout(disk, layout, blockShift);
            }
        },
        disk.driveLayout);
    return config;
}

}  // namespace vyr::win_guest
