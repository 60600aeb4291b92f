#pragma once
// The stage that reads each item's range from the volume and decides whether it must be sent: when
// the item carries the target's digest of its block and the digest of the data read matches, the
// item is only marked to be cleaned; otherwise the data goes on with the item. All-zero data is
// never kept as a buffer: it travels as a length. Eight workers read at once, each one item at a
// time, with reads aligned to the device's access alignment in start, length and buffer address.
//
// Finished items go on together, so that the sender asks the driver once for all of them: they are
// handed on when no worker holds an item it can still finish, that is when the workers are idle
// with nothing left to read, or when every worker still holding an item waits for a read buffer.
// A finished item never keeps its buffer while a worker waits for memory that only the items
// further down the line can give back.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "async/async-task.h"
#include "async/unit.h"
#include "guest/volume/sync/volume-sync-item.h"
#include "guest/volume/sync/volume-sync-metrics.h"
#include "guest/volume/volume-info.h"
#include "replication/traffic-allocator.h"
#include "win-guest/filter/volume-device-reader.h"

namespace vyr::guest {

// True when every byte of the range is zero (and for an empty range).
bool IsZeroFilled(const void* data, std::size_t length) noexcept;
std::array<std::uint8_t, 16> Md5Digest(const void* data, std::size_t length) noexcept;
BlockDigest Blake3Digest(const void* data, std::size_t length) noexcept;

class VolumeSyncRegionReader {
public:
    static constexpr int kWorkers = 8;

    VolumeSyncRegionReader(VolumeInfo volume, std::shared_ptr<VolumeSyncQueue> poolQueue,
                           std::shared_ptr<IVolumeSyncBlockDeviceReader> deviceReader,
                           std::shared_ptr<VolumeSyncQueue> inputQueue,
                           std::shared_ptr<VolumeSyncQueue> outputQueue,
                           std::shared_ptr<IAsyncTrafficAllocator> allocator,
                           VolumeSyncCounters counters);
    VolumeSyncRegionReader(const VolumeSyncRegionReader&) = delete;
    VolumeSyncRegionReader& operator=(const VolumeSyncRegionReader&) = delete;

    // The stage task "read-items": asks the device for its alignment, then runs the workers until
    // one fails or the task is interrupted.
    AsyncTask<Unit> Run();

private:
    class Worker;

    AsyncTask<Unit> ReadRegions();
    // A worker that held an item is done with it (`item`: finished, it goes on; empty: it went back
    // to the pool), or waits for a read buffer (`waiting`). Hands the finished items on when no
    // worker can finish another one without more memory or more input; yields the next stage's
    // consumer that this worker, about to wait for input, runs on its thread.
    AsyncTask<VolumeSyncQueue::HandOver> LetGo(std::unique_ptr<VolumeSyncItem> item, bool waiting);
    // The worker that waited for a buffer holds its item again.
    void GotBuffer();

    const VolumeInfo mVolume;
    const std::shared_ptr<VolumeSyncQueue> mPoolQueue;
    const std::shared_ptr<IVolumeSyncBlockDeviceReader> mDeviceReader;
    const std::shared_ptr<VolumeSyncQueue> mInputQueue;
    const std::shared_ptr<VolumeSyncQueue> mOutputQueue;
    const std::shared_ptr<IAsyncTrafficAllocator> mAllocator;
    // The same allocator when it can answer without waiting: a worker then counts as waiting for
    // memory only when there is none now. Without it every buffer request counts as a wait.
    IMicrosnapshotAllocator* const mDirectAllocator;
    const VolumeSyncCounters mCounters;
    std::uint64_t mIoAlignment = 0;  // written once before the workers start
    std::atomic<bool> mMd5Noted{false};
    // Run under the input queue's lock: a worker counts its item as it takes it, and the check
    // for idle workers sees no item between the queue and a worker.
    const std::function<void()> mTook;
    const std::function<bool()> mNoneHeld;
    std::mutex mRoundMutex;
    VolumeSyncItemBatch mFinished;      // guarded by mRoundMutex, as are the two counts
    std::uint64_t mHolding = 0;         // workers with an item, not waiting for a buffer
    std::uint64_t mWaitingBuffers = 0;  // workers with an item, waiting for a buffer
};

}  // namespace vyr::guest
