/*
 * Wires the stages of one pass from back to front, runs them as sibling tasks and takes them apart
 * once the pass is over. The constructor settles which optional stages exist, and the later null
 * checks on the cleaner and the fetcher follow that choice. Items leave the pool, pass from queue
 * to queue and come back to the pool. An atomic run state arbitrates between a runner and Stop:
 * whichever first moves it out of kNotStarted decides whether the pass may run. Retire resets
 * stages without a lock, so it must come after the pass has ended or was stopped before it ran.
 */
#include "guest/volume/sync/volume-synchronizer.h"

#include <exception>

#include "async/async-context.h"
#include "async/task-group.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

namespace sm = sync_metric;

VolumeSynchronizer::VolumeSynchronizer(
    VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds, IAsyncTimers& timers,
    IVolumeSyncUnallocatedCheckers& checkers, std::shared_ptr<IVolumeSyncSource> source,
    std::shared_ptr<IVolumeSyncDigestSource> digestSource, IVolumeSyncBlockDeviceReaders& readers,
    std::shared_ptr<IAsyncTrafficAllocator> allocator,
    std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker, SyncStageSwitches switches,
    std::shared_ptr<VolumeSyncMetrics> metrics)
    : mVolume(std::move(volume)),
      mMetrics(std::move(metrics)),
      mRegistrations(std::make_shared<VolumeSyncRegistrations>(std::move(source))),
      mDigestSwitch(switches.digest) {
    // The stages reach the driver through the record of what the pass holds there.
    source = mRegistrations;
    {
        // The pool starts with all 16 items and no stage is given a way to refill it here, so an
        // item that is not handed back is one fewer for the rest of the pass.
        VolumeSyncItemBatch items;
        for (std::size_t i = 0; i < kItemCount; ++i) {
            items.PushBack(std::make_unique<VolumeSyncItem>());
        }
        mPoolQueue = std::make_shared<VolumeSyncQueue>(std::move(items));
    }
    // Created ahead of both its users: the sender takes from this queue and the region reader puts
    // into it.
    auto senderInput = std::make_shared<VolumeSyncQueue>();
    mQueues = {mPoolQueue, senderInput};
    std::shared_ptr<IVolumeSyncBlockDeviceReader> deviceReader =
        readers.Create(mVolume.GetName(), mVolume.GetPath());
    mSender = std::make_shared<VolumeSyncItemSender>(mVolume, mPoolQueue, source, senderInput,
                                                     mMetrics->Counters(sm::kSender));
    // From here on, head is the input of the stage built last, and so the output of the next stage
    // upstream. With both switches on, the fetcher writes to the reader's queue, the cleaner to
    // the fetcher's and the collector to the cleaner's; with both off, the collector writes
    // straight to the reader's.
    auto head = std::make_shared<VolumeSyncQueue>();
    mQueues.push_back(head);
    mReader = std::make_shared<VolumeSyncRegionReader>(mVolume, mPoolQueue, std::move(deviceReader),
                                                       head, senderInput, std::move(allocator),
                                                       mMetrics->Counters(sm::kReader));
    // A null switch counts as off. The switch is asked once, so turning it on later does not add
    // the stage to this synchroniser.
    if (switches.digest && switches.digest->IsOn()) {
        auto input = std::make_shared<VolumeSyncQueue>();
        mQueues.push_back(input);
        mFetcher = std::make_shared<VolumeSyncDigestFetcher>(
            mVolume, digestRequestTimeoutSeconds, mPoolQueue, std::move(digestSource), input, head,
            switches.digest, mMetrics->Counters(sm::kFetcher), timers.Create());
        head = std::move(input);
    }
    const bool cleanUnallocated = switches.unallocated && switches.unallocated->IsOn();
    if (cleanUnallocated) {
        auto input = std::make_shared<VolumeSyncQueue>();
        mQueues.push_back(input);
        auto description = std::make_shared<VolumeSyncVolumeInfo>(
            VolumeSyncVolumeInfo{mVolume.GetPath(), mVolume.GetName()});
        mCleaner = std::make_shared<VolumeSyncUnallocatedCleaner>(
            mVolume, mPoolQueue, checkers.Create(std::move(description)), source, input, head,
            switches.unallocated, mMetrics->Counters(sm::kCleaner));
        head = std::move(input);
    }
    // Built last because it takes whatever head has become, and because source is moved into it
    // after the sender and the cleaner took their copies.
    mCollector = std::make_shared<VolumeSyncDirtyItemsCollector>(
        mVolume, mPoolQueue, std::move(source), head, timers.Create(), std::move(quotaTracker),
        cleanUnallocated, mMetrics->Counters(sm::kCollector));
    // Items waiting for the target's digests may wait long; every other item comes back soon.
    std::function<std::uint64_t()> parked;
    if (mFetcher) {
        // The lambda owns its copy of the counters and does not capture this. Without a fetcher
        // the function stays empty.
        parked = [counters = mMetrics->Counters(sm::kFetcher)] {
            return counters.Get(sm::kFetcherActive);
        };
    }
    mCollector->GatherRounds(kItemCount, std::move(parked));
    AsyncContext* parent = AsyncContext::TryCurrent();
    mInterruption = futures::detail::NewNamedInterruptionContext(
        parent != nullptr ? parent->interruption : InterruptionContextRef(), "volume-sync-active");
}

VolumeSynchronizer::~VolumeSynchronizer() {
    mFinished.AssertNoWaiter();
}

// Succeeds at most once, since no transition leads back to kNotStarted. A second call finds
// kRunning, and a call after an early Stop finds kStoppedBeforeRun; both return false.
bool VolumeSynchronizer::TryBeginRun() noexcept {
    std::uint32_t expected = kNotStarted;
    return mRunState.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

// A failed exchange reloads state, so the loop chooses its branch again. If state was read as 0
// and TryBeginRun then made it 1, the first exchange fails and the next round interrupts the
// running pass.
void VolumeSynchronizer::Stop() noexcept {
    std::uint32_t state = mRunState.load(std::memory_order_acquire);
    for (;;) {
        if (state == kNotStarted) {
            if (mRunState.compare_exchange_weak(state, kStoppedBeforeRun, std::memory_order_acq_rel)) {
                // No run will follow to signal the end, so a waiter on the event would otherwise
                // wait for ever.
                mFinished.Set();
                return;
            }
        } else if (state == kRunning) {
            if (mRunState.compare_exchange_weak(state, kStopping, std::memory_order_acq_rel)) {
                if (mInterruption) {
                    mInterruption->Interrupt();
                }
                return;
            }
        } else {
            return;  // stopped already
        }
    }
}

// Does not look at the run state: the caller must have won TryBeginRun first. The stage lambdas
// hold a bare this, so the synchroniser has to outlive the task.
AsyncTask<Unit> VolumeSynchronizer::Run() {
    const std::string& name = mVolume.GetName();
    GetLoggerFrontend().LogFormat(3, "[%1%] [VolumeReplicator] Started synchronization.", name);
    mMetrics->BeginPass();
    std::exception_ptr failure;
    try {
        TaskGroup group;
        group.Launch([this] { return mCollector->Run(); }, "collect-dirty-items");
        group.Launch([this] { return mReader->Run(); }, "read-items");
        group.Launch([this] { return mSender->Run(); }, "send-items");
        if (mCleaner) {
            group.Launch([this] { return mCleaner->Run(); }, "clean-unallocated");
        }
        if (mFetcher) {
            group.Launch([this] { return mFetcher->Run(); }, "fetch-digests");
        }
        co_await group.Wait();
    } catch (...) {
        // Kept rather than rethrown at once, so that the metrics and the log record the end of a
        // cancelled or failed pass too.
        failure = std::current_exception();
    }
    mMetrics->EndPass();
    GetLoggerFrontend().LogFormat(3, "[%1%] [VolumeReplicator] Stopped synchronization.", name);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

AsyncTask<std::shared_ptr<VolumeSyncItemSender>> VolumeSynchronizer::Retire() {
    VolumeSyncItemBatch idle;
    for (const std::shared_ptr<VolumeSyncQueue>& queue : mQueues) {
        // Items are gathered from every queue first and stay alive in idle until the stages are
        // gone.
        idle.Splice(co_await queue->TryPopAll());
    }
    // No task of the pass runs any more, so nothing else touches these stages.
    mCollector.reset();
    mCleaner.reset();
    mReader.reset();
    const bool waiting = !(co_await mSender->RequestedIds()).empty();
    idle.Clear();
    DropRegistrations();
    // The caller shares ownership of the sender, which can therefore outlive this synchroniser.
    co_return waiting ? mSender : nullptr;
}

void VolumeSynchronizer::DropRegistrations() noexcept {
    // An exception leaving this noexcept method would end the process; logging it lets Retire
    // still hand over the sender.
    try {
        mRegistrations->DropAll();
    } catch (...) {
        // The driver reuses the slots of registrations nobody drops.
        LogException(GetLoggerFrontend(), 2, std::current_exception(),
                     "[" + mVolume.GetName() +
                         "] [VolumeSynchronizer] Failed to drop the sync regions of a replaced "
                         "synchronizer");
    }
}

// The span does not own its entries, so the caller keeps them alive until the task completes.
AsyncTask<Unit> VolumeSynchronizer::PutDigests(std::uint32_t hashingAlgorithm,
                                               std::span<const DigestEntry> entries) {
    if (mFetcher) {
        co_await mFetcher->PutDigests(hashingAlgorithm, entries);
    } else if (mDigestSwitch) {
        // Nobody waits for these answers, but they still answer the oldest requests for their
        // blocks: left counted, they would make a later request's own answer look stale.
        for (const DigestEntry& entry : entries) {
            mDigestSwitch->NoteAnswered(entry.offset);
        }
    }
}

AsyncTask<Unit> VolumeSynchronizer::PutAllocatedBlocks(AllocatedBlocksMap map) {
    // Unlike digests, a dropped map leaves no request count to settle.
    if (mFetcher) {
        co_await mFetcher->PutAllocatedBlocks(std::move(map));
    }
}

}  // namespace vyr::guest
