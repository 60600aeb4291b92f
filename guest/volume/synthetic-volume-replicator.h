#pragma once
// The replicator of a generated entry of a replica disk (a partition table area, an LVM2 metadata
// area, a swap signature): there is no driver, so the entry builds packets of the ring's format
// itself. Its content never changes: after each start of sending from a number other than the last
// one handed out it sends the whole content once (CLEAN transactions of at most 1 MiB each), and
// otherwise only the markers the stream asks for. Delivery confirmations are not tracked.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "disklib/lba.h"
#include "guest/volume/volume-info.h"
#include "guest/volume/volume-replicator-interfaces.h"
#include "replication/traffic-allocator.h"

namespace vyr::guest {

class SyntheticVolumeReplicator final : public IVolumeReplicator {
public:
    // The largest transaction the content is sent in.
    static constexpr std::uint64_t kMaxTransactionBytes = 0x100000;

    SyntheticVolumeReplicator(VolumeInfo volume,
                              std::shared_ptr<const disklib::ISyntheticLbaDevice> device,
                              std::shared_ptr<IAsyncTrafficAllocator> allocator);
    // No ReadMessage call may be waiting.
    ~SyntheticVolumeReplicator() override;

    AsyncTask<Unit> Start() override;
    MessageReader ReadMessage() override;
    AsyncTask<Unit> StartSending(std::uint64_t packetNumber) override;
    AsyncTask<Unit> ConfirmDelivery(std::uint64_t packetNumber) override;
    AsyncTask<Unit> EndInterval(std::uint64_t intervalId) override;
    void SetSynchronizationConfig(const SynchronizationConfig& config) override;
    AsyncTask<Unit> PutDigests(std::uint32_t hashingAlgorithm,
                               std::span<const DigestEntry> entries) override;
    AsyncTask<Unit> PutAllocatedBlocks(AllocatedBlocksMap map) override;
    // {content bytes, 0 once the content is being sent, else the content bytes}.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> GetSyncState() override;
    AsyncTask<Unit> EnterSyncTag(std::uint64_t id) override;
    AsyncTask<Unit> ExitSyncTag(std::uint64_t id) override;
    // A synthetic volume never resumes a full synchronisation.
    bool TakeFullSyncStart() override { return false; }

private:
    enum CommandKind : std::uint64_t { kStartSending = 0, kEndInterval = 1, kSyncTag = 2 };
    struct Command {
        std::uint64_t value = 0;
        std::uint64_t kind = 0;
    };

    AsyncTask<Unit> Push(Command command);
    AsyncTask<Command> Take();
    // Builds a packet of the ring's format without payload: a marker (32 bytes) or a tagged one
    // (40 bytes).
    AsyncTask<std::unique_ptr<win_guest::FilterLocalMessage>> BuildMarker(
        IAsyncTrafficAllocator::SizedFunction& heads, std::uint16_t type, std::uint64_t id);

    const VolumeInfo mVolume;
    const std::shared_ptr<const disklib::ISyntheticLbaDevice> mDevice;
    const std::shared_ptr<IAsyncTrafficAllocator> mAllocator;
    std::uint64_t mLastPacketNumber = 0;  // the packet stream's alone
    std::atomic<bool> mContentSent{false};
    AsyncMutex mMutex;
    std::deque<Command> mCommands;  // guarded by mMutex
    AsyncMpscEvent mCommandQueued;
};

class SyntheticVolumeReplicatorConnector final : public IVolumeReplicatorConnector {
public:
    SyntheticVolumeReplicatorConnector(VolumeInfo volume,
                                       std::shared_ptr<const disklib::ISyntheticLbaDevice> device,
                                       std::shared_ptr<IAsyncTrafficAllocator> allocator);

    // A fresh replicator whose stream starts over, and an empty state; both arguments are unused.
    AsyncTask<Connection> Connect(std::shared_ptr<IVolumeSyncDigestSource> digestSource,
                                  IVolumeReplicator::SynchronizationConfig config) override;

private:
    const VolumeInfo mVolume;
    const std::shared_ptr<const disklib::ISyntheticLbaDevice> mDevice;
    const std::shared_ptr<IAsyncTrafficAllocator> mAllocator;
};

}  // namespace vyr::guest
