#pragma once
// The optional stage that lets a synchronisation skip 1 MiB blocks the target already holds: for
// every disk-aligned 1 MiB item it asks the target for the digest of the same block, keeps the item
// until the digest arrives (asking again after a timeout), and hands it on with the target's digest
// attached; the region reader compares. Items whose block the target never wrote (its allocated
// blocks map) go on at once without a digest.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/async-timers.h"
#include "async/unit.h"
#include "guest/volume/sync/sync-stage-switch.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "guest/volume/sync/volume-sync-metrics.h"
#include "guest/volume/volume-info.h"
#include "guest/volume/volume-multiplexer-interfaces.h"

namespace vyr::guest {

// Where digest requests go: toward the target through the disk's multiplexer, which adds the
// volume's disk offset. The digests come back later through PutDigests, within the target session
// the request was made in: once that session has ended, no answer to it arrives any more.
class IVolumeSyncDigestSource {
public:
    virtual ~IVolumeSyncDigestSource() = default;
    // Queues a request for the digests of the 1 MiB blocks at `offsets` (bytes within the volume);
    // `retry` marks requests sent again, which restart the target's digest calculation. Completes
    // once the multiplexer has decided: true when the request goes to the target, false when it
    // was dropped (nothing is sent to the target yet) and no answer will come. Only inside a task.
    virtual AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool retry) = 0;
    // How many of the target's sessions have ended so far. Every answer to a request made before
    // an end has been handed to PutDigests by the time the end is counted here.
    virtual std::uint64_t EndedSessions() const noexcept { return 0; }
    // Completes once EndedSessions() exceeds `ended`. Only inside a task; a source whose target
    // session never ends waits until the task is interrupted.
    virtual AsyncTask<Unit> WaitSessionEnd(std::uint64_t ended);
};

// AllocatedBlocksMap and DigestEntry are the records the multiplexer routes to the volume.

class VolumeSyncDigestFetcher {
public:
    static constexpr std::uint64_t kBlockSize = 0x100000;
    static constexpr std::uint64_t kRetrySlackMs = 500;

    VolumeSyncDigestFetcher(VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds,
                            std::shared_ptr<VolumeSyncQueue> poolQueue,
                            std::shared_ptr<IVolumeSyncDigestSource> digestSource,
                            std::shared_ptr<VolumeSyncQueue> inputQueue,
                            std::shared_ptr<VolumeSyncQueue> outputQueue,
                            std::shared_ptr<SyncStageSwitch> stageSwitch,
                            VolumeSyncCounters counters, std::unique_ptr<IAsyncTimer> timer);
    VolumeSyncDigestFetcher(const VolumeSyncDigestFetcher&) = delete;
    VolumeSyncDigestFetcher& operator=(const VolumeSyncDigestFetcher&) = delete;

    // The stage task "fetch-digests"; ends only by an error or Interrupt.
    AsyncTask<Unit> Run();
    // Replaces the target's map and applies it to the items waiting for a digest.
    AsyncTask<Unit> PutAllocatedBlocks(AllocatedBlocksMap map);
    AsyncTask<Unit> PutDigests(std::uint32_t hashingAlgorithm, std::span<const DigestEntry> entries);

    // Items waiting for a digest; blocks the calling thread, for tests.
    std::size_t PendingCountBlocking();

private:
    struct Pending {
        std::uint64_t offset = 0;
        std::int64_t requestTime = 0;  // steady clock, ns
        // Answers still due to requests made for this block before this entry's own (by an
        // earlier pass, before a reset, or by another fetcher): they describe the target's block
        // as it was then and are never taken as this entry's digest.
        std::uint64_t olderAnswers = 0;
        // The digest source's EndedSessions() when the request was made: the session it waits in.
        std::uint64_t session = 0;
        std::unique_ptr<VolumeSyncItem> item;
    };

    AsyncTask<Unit> ProcessItems();
    AsyncTask<Unit> ProcessBatch(VolumeSyncItemBatch batch);
    AsyncTask<Unit> RetryLoop();
    // Returns the items that wait in a target session that has ended, as soon as it ends.
    AsyncTask<Unit> SessionLoop();
    // Under mLock: forgets the requests of every target session that has ended and moves the
    // items waiting in one to `toPool` (their regions stay dirty and are collected again).
    void TakeEndedSessions(std::uint64_t endedSessions, VolumeSyncItemBatch& toPool);
    // Under mLock: the request for `offsets` made in `session` was dropped; its items that still
    // wait go to `toNext` without a digest.
    void TakeDropped(std::span<const std::uint64_t> offsets, std::uint64_t session,
                     VolumeSyncItemBatch& toNext);
    // Hands `toNext` on and `toPool` back, either of which may be empty.
    AsyncTask<Unit> HandOn(VolumeSyncItemBatch toNext, VolumeSyncItemBatch toPool);
    // The age in ms of the youngest request not yet timed out, the full timeout when every request
    // was sent again, or nothing when no request waits.
    AsyncTask<std::optional<std::uint64_t>> RetryExpiredRequests();
    bool IsPopulatedOnTarget(const VolumeSyncItem& item) const;
    std::vector<Pending>::iterator FindPending(std::uint64_t offset);

    const VolumeInfo mVolume;
    const std::uint64_t mDigestRequestTimeout;
    const std::shared_ptr<VolumeSyncQueue> mPoolQueue;
    const std::shared_ptr<IVolumeSyncDigestSource> mDigestSource;
    const std::shared_ptr<VolumeSyncQueue> mInputQueue;
    const std::shared_ptr<VolumeSyncQueue> mOutputQueue;
    const std::shared_ptr<SyncStageSwitch> mStageSwitch;
    const VolumeSyncCounters mCounters;
    AsyncMpscEvent mRetryEvent;
    const std::unique_ptr<IAsyncTimer> mTimer;
    AsyncMutex mLock;
    std::optional<AllocatedBlocksMap> mAllocatedBlocks;  // guarded by mLock, as is mPending
    std::vector<Pending> mPending;                       // sorted by offset
};

}  // namespace vyr::guest
