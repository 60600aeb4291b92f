#pragma once
// One entry of a replicated disk as the disk replicator drives it: a real volume read from its
// filter's ring, or a generated device that builds the same packets itself. The disk replicator
// reads the entry's packets in order through ReadMessage and steers the stream with the other
// operations; a connector makes a fresh replicator for every (re)connection of the entry.
//
// Every operation that returns a task does its work only when awaited, inside a task.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "async/async-gen-function.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "guest/volume/volume-multiplexer-interfaces.h"
#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest {

class IVolumeSyncDigestSource;

class IVolumeReplicator {
public:
    // What the synchroniser of a volume may use to skip regions.
    struct SynchronizationConfig {
        bool calculateDigests = false;  // ask the replica for digests and skip matching regions
        bool cleanUnallocated = false;  // skip regions the file system does not use
    };

    using MessageReader = AsyncGenFunction<std::unique_ptr<win_guest::FilterLocalMessage>()>;

    virtual ~IVolumeReplicator() = default;

    // Runs the replication until an error or an interruption ends it.
    virtual AsyncTask<Unit> Start() = 0;
    // The entry's packets in stream order, one per call; never ends by itself. One reader at a time.
    virtual MessageReader ReadMessage() = 0;
    // The stream goes on after `packetNumber` (the entry's own numbering).
    virtual AsyncTask<Unit> StartSending(std::uint64_t packetNumber) = 0;
    // The target holds everything up to `packetNumber`.
    virtual AsyncTask<Unit> ConfirmDelivery(std::uint64_t packetNumber) = 0;
    // Puts an interval marker with `intervalId` into the stream.
    virtual AsyncTask<Unit> EndInterval(std::uint64_t intervalId) = 0;
    virtual void SetSynchronizationConfig(const SynchronizationConfig& config) = 0;
    // Replica information for the synchroniser; dropped when no synchronisation runs.
    virtual AsyncTask<Unit> PutDigests(std::uint32_t hashingAlgorithm,
                                       std::span<const DigestEntry> entries) = 0;
    virtual AsyncTask<Unit> PutAllocatedBlocks(AllocatedBlocksMap map) = 0;
    // {total bytes, dirty bytes}, or nothing when the driver does not tell.
    virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> GetSyncState() = 0;
    // Brackets a restore point's sync tag: the stream pauses behind the tag until it is exited.
    virtual AsyncTask<Unit> EnterSyncTag(std::uint64_t id) = 0;
    virtual AsyncTask<Unit> ExitSyncTag(std::uint64_t id) = 0;
    // True once for each message ReadMessage yielded from which a full synchronisation of the
    // entry runs again after the connection had chosen a partial one; the entry's mapping state is
    // active from that message on. Asked by the reader after each message. Any thread.
    virtual bool TakeFullSyncStart() = 0;
};

// What the disk replicator keeps of a volume between connections (and persists).
struct VolumeReplicationState {
    std::string session;  // the driver's tracking session as lower-case GUID text; empty: none seen
    bool mappingActive = false;  // the volume's initial full synchronisation is under way

    friend bool operator==(const VolumeReplicationState&, const VolumeReplicationState&) = default;
};

class IVolumeReplicatorConnector {
public:
    struct Connection {
        std::unique_ptr<IVolumeReplicator> replicator;
        VolumeReplicationState state;
    };

    virtual ~IVolumeReplicatorConnector() = default;
    // A new replicator of the entry and the entry's state after the connection.
    virtual AsyncTask<Connection> Connect(std::shared_ptr<IVolumeSyncDigestSource> digestSource,
                                          IVolumeReplicator::SynchronizationConfig config) = 0;
};

}  // namespace vyr::guest
