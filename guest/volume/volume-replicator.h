#pragma once
// The replication of one real volume: the only reader of the volume's filter connection. Its
// traffic loop reads the driver's packets, checks that transactions stay inside the volume, follows
// the stream's traffic class (a DIRTY stream runs a synchroniser, a CLEAN one stops it), turns sync
// item tags into transactions that carry the synchronised data at the tag's place in the stream,
// pauses behind the sync tag of a restore point until that tag is exited, and queues every message
// in ring order for the disk replicator (at most 64, so a slow disk leaves the backlog in the ring).
//
// All coroutines run on the disk replicator's executor, possibly on several threads at once; each
// shared member has its own guard (see the members).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "async/async-timers.h"
#include "guest/volume/sync/volume-synchronizer.h"
#include "guest/volume/volume-info.h"
#include "guest/volume/volume-metrics.h"
#include "guest/volume/volume-replicator-interfaces.h"
#include "replication/traffic-allocator.h"
#include "threading/spin-locked-shared-ptr.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr::guest {

// The bounded queue between the traffic loop (the one pusher) and the reader of ReadMessage (the
// one popper). Messages still queued are destroyed with the queue.
class VolumeMessageQueue {
public:
    static constexpr std::size_t kCapacity = 64;

    VolumeMessageQueue() = default;
    ~VolumeMessageQueue();
    VolumeMessageQueue(const VolumeMessageQueue&) = delete;
    VolumeMessageQueue& operator=(const VolumeMessageQueue&) = delete;

    // Waits while the queue is full. Interruptible. `startsFullSync` marks the message from which
    // a full synchronisation of the volume runs.
    AsyncTask<Unit> Push(FilterMessagePtr message, bool startsFullSync = false);
    // Waits while the queue is empty. Interruptible. Stores the message's mark in `startsFullSync`
    // when given.
    AsyncTask<FilterMessagePtr> Pop(bool* startsFullSync = nullptr);

private:
    struct Queued {
        FilterMessagePtr message;
        bool startsFullSync = false;
    };

    AsyncMutex mMutex;
    std::deque<Queued> mMessages;  // guarded by mMutex
    AsyncMpscEvent mNotEmpty;
    AsyncMpscEvent mNotFull;
};

// Whether the driver counts every byte of the volume as dirty, so that nothing of it is known to be
// on the replica; empty when the driver does not report both counters. Asks the driver.
std::optional<bool> IsWholeVolumeDirty(IFilterConnection& connection);

class VolumeReplicator final : public IVolumeReplicator {
public:
    // The ring capacity every volume connection asks the driver for (32 MiB).
    static constexpr std::uint64_t kRingCapacity = 0x2000000;

    // Made by the volume's connector only. Applies `config` to the switches as
    // SetSynchronizationConfig does and lets the metrics read the driver through `connection`.
    VolumeReplicator(VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds,
                     std::shared_ptr<IAsyncTimers> timers,
                     std::shared_ptr<IFilterConnection> connection,
                     std::shared_ptr<IVolumeSyncDigestSource> digestSource,
                     std::shared_ptr<IVolumeSyncUnallocatedCheckers> unallocatedCheckers,
                     std::shared_ptr<IVolumeSyncBlockDeviceReaders> blockDeviceReaders,
                     std::shared_ptr<IAsyncTrafficAllocator> allocator,
                     std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker,
                     const SynchronizationConfig& config, SyncStageSwitches switches,
                     std::shared_ptr<VolumeReplicatorMetrics> metrics,
                     std::shared_ptr<std::atomic<bool>> fullSyncResumed = nullptr);
    // Only after Start has completed and with no reader waiting in ReadMessage.
    ~VolumeReplicator() override;

    AsyncTask<Unit> Start() override;
    MessageReader ReadMessage() override;
    AsyncTask<Unit> StartSending(std::uint64_t packetNumber) override;
    AsyncTask<Unit> ConfirmDelivery(std::uint64_t packetNumber) override;
    AsyncTask<Unit> EndInterval(std::uint64_t intervalId) override;
    void SetSynchronizationConfig(const SynchronizationConfig& config) override;
    AsyncTask<Unit> PutDigests(std::uint32_t hashingAlgorithm,
                               std::span<const DigestEntry> entries) override;
    AsyncTask<Unit> PutAllocatedBlocks(AllocatedBlocksMap map) override;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> GetSyncState() override;
    AsyncTask<Unit> EnterSyncTag(std::uint64_t id) override;
    AsyncTask<Unit> ExitSyncTag(std::uint64_t id) override;
    bool TakeFullSyncStart() override;

private:

    AsyncTask<Unit> ReadFilterMessages();
    AsyncTask<Unit> SynchronizationLoop();
    AsyncTask<Unit> RunSynchronizer(std::shared_ptr<VolumeSynchronizer> synchronizer);
    // Stops the current synchroniser, waits for its pass to end and returns it (null: none).
    AsyncTask<std::shared_ptr<VolumeSynchronizer>> StopSynchronizer();
    // Replaces a synchroniser made without the stages by one with them, after a start below the
    // driver's confirmed packet resumed a full synchronisation while the stream was DIRTY. True
    // when the current synchroniser runs a stage.
    AsyncTask<bool> RestartSynchronizerWithStages();
    // True when the stream turned DIRTY with a full synchronisation resumed.
    AsyncTask<bool> SwitchTraffic();
    void StartSynchronizer();
    // True when it turned the stages on.
    bool ResumeFullSyncIfWholeVolumeDirty();
    AsyncTask<FilterMessagePtr> ConvertSyncItemTag(FilterMessagePtr message);
    // The data of the item whose tag is `id`, from the replaced synchronisers' senders or else
    // from the current one's.
    AsyncTask<VolumeSyncItemSender::ItemData> TakeItemData(VolumeSynchronizer& current,
                                                           std::uint64_t id);
    // Throws unless the transaction or zero transaction whose head is `head` lies inside the volume.
    void CheckInBounds(const std::uint8_t* head) const;
    void SetTrafficState(const win_guest::FilterLocalMessage& message) noexcept;

    const VolumeInfo mVolume;
    const std::uint64_t mDigestRequestTimeoutSeconds;
    const std::shared_ptr<IAsyncTimers> mTimers;
    const std::shared_ptr<IFilterConnection> mConnection;
    const std::shared_ptr<IVolumeSyncDigestSource> mDigestSource;
    const std::shared_ptr<IVolumeSyncUnallocatedCheckers> mUnallocatedCheckers;
    const std::shared_ptr<IVolumeSyncBlockDeviceReaders> mBlockDeviceReaders;
    const std::shared_ptr<IAsyncTrafficAllocator> mAllocator;
    const std::shared_ptr<IVolumeSyncQuotaTracker> mQuotaTracker;
    // 1 DIRTY, 0 CLEAN; empty until a message carried a class. Touched by the traffic loop only.
    std::optional<std::uint32_t> mTrafficState;
    const SyncStageSwitches mSwitches;
    // The stages the configuration allows; set by SetSynchronizationConfig from any thread. The
    // guard also covers turning stages back on, so that a stage the configuration has just
    // forbidden is never turned on.
    std::mutex mConfigMutex;
    bool mCalculateDigests = true;  // guarded by mConfigMutex
    bool mCleanUnallocated = true;  // guarded by mConfigMutex
    // Set when a full synchronisation resumed on this connection; shared with the connector, which
    // keeps the volume's mapping state between connections. May be null.
    const std::shared_ptr<std::atomic<bool>> mFullSyncResumed;
    // Set by ReadMessage when it yielded the message a resumed full synchronisation starts from.
    std::atomic<bool> mFullSyncYielded{false};
    // Set by StartSending when it resumed a full synchronisation while a synchroniser ran; the
    // traffic loop then restarts the pass with the stages.
    std::atomic<bool> mRestartPending{false};
    // The senders of synchronisers replaced while the stream stayed DIRTY, oldest first, each
    // holding the items whose tags it had requested before it stopped. Those tags are ahead in
    // the ring in the same order: all of one sender's come before any of a younger one's, and
    // before any of the current synchroniser's. Touched by the traffic loop only.
    std::deque<std::shared_ptr<VolumeSyncItemSender>> mRetired;
    const std::shared_ptr<VolumeReplicatorMetrics> mMetrics;
    VolumeMessageQueue mQueue;
    SpinLockedSharedPtr<VolumeSynchronizer> mSynchronizer;  // present while the stream is DIRTY
    AsyncMpscEvent mSynchronizerReady;
    std::atomic<std::uint32_t> mSynchronizing{1};
    std::atomic<std::uint64_t> mActiveSyncTag{0};  // 0: none
    AsyncMpscEvent mSyncTagExited;
};

}  // namespace vyr::guest
