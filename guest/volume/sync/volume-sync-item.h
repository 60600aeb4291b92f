#pragma once
// The unit of synchronisation and what carries it between the synchroniser's stages. An item covers
// at most 1 MiB of the volume and never crosses a 1 MiB boundary of the disk, so it lies inside one
// of the replica's digest blocks. A synchroniser allocates its 16 items once and recycles them;
// each item is owned by exactly one place at a time (a queue, a batch, a stage's table, an item
// data result), so nothing guards an item itself.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "async/waiter.h"
#include "buffers/buffer.h"
#include "guest/volume/sync/volume-sync-quota-tracker.h"

namespace vyr::guest {

// Digest algorithms of the target's block digests; any other value means no digest.
enum HashingAlgorithm : std::uint32_t {
    kHashingMd5 = 1,
    kHashingBlake3 = 2,
};
constexpr std::size_t kBlockDigestSize = 32;
using BlockDigest = std::array<std::uint8_t, kBlockDigestSize>;

// Item data: a run of zero bytes carried as its length, or a view into a read buffer that the view
// keeps alive.
struct VolumeSyncZeroData {
    std::uint64_t count = 0;
};
struct VolumeSyncBufferData {
    std::shared_ptr<IBuffer> owner;
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
};
using VolumeSyncItemData = std::variant<VolumeSyncZeroData, VolumeSyncBufferData>;

struct VolumeSyncItemLinks {
    VolumeSyncItemLinks* next = nullptr;
    VolumeSyncItemLinks* prev = nullptr;
};

struct VolumeSyncItem : VolumeSyncItemLinks {
    std::uint64_t id = 0;      // the driver's sync item id; 0: the item carries nothing
    std::uint64_t offset = 0;  // bytes from the start of the volume
    std::uint64_t size = 0;    // bytes, 1 to 1 MiB
    std::uint8_t dataFlag = 0;   // the driver reports the range unchanged since it was dirtied
    std::uint8_t cleanOnly = 0;  // the target holds the data: clean it, send nothing
    // Reading the range failed: the collector waits its retry delay before filling the item again,
    // so that a failure that lasts (no memory, a device error) is not retried without a pause.
    // Kept by Reset; the collector clears it.
    std::uint8_t readFailed = 0;
    std::uint32_t digestAlgorithm = 0;
    BlockDigest targetDigest{};
    QuotaHolding quota;
    std::optional<VolumeSyncItemData> data;

    // Back to the pool: everything but id, offset, size and readFailed is cleared and the quota
    // given back.
    void Reset() noexcept;
};

// "id: <decimal>, offset: 0x<hex>, size: <decimal>".
std::string ItemText(const VolumeSyncItem& item);
std::ostream& operator<<(std::ostream& stream, const VolumeSyncItem& item);

// A move-only list that owns its items, in order.
class VolumeSyncItemBatch {
public:
    VolumeSyncItemBatch() noexcept { mHead.next = mHead.prev = &mHead; }
    VolumeSyncItemBatch(VolumeSyncItemBatch&& other) noexcept : VolumeSyncItemBatch() {
        Splice(std::move(other));
    }
    VolumeSyncItemBatch& operator=(VolumeSyncItemBatch&& other) noexcept {
        if (this != &other) {
            Clear();
            Splice(std::move(other));
        }
        return *this;
    }
    VolumeSyncItemBatch(const VolumeSyncItemBatch&) = delete;
    VolumeSyncItemBatch& operator=(const VolumeSyncItemBatch&) = delete;
    ~VolumeSyncItemBatch() { Clear(); }

    bool IsEmpty() const noexcept { return mCount == 0; }
    std::uint64_t Count() const noexcept { return mCount; }

    // The first item; the batch must not be empty.
    VolumeSyncItem& Front() noexcept;
    std::unique_ptr<VolumeSyncItem> PopFront() noexcept;
    void PushBack(std::unique_ptr<VolumeSyncItem> item) noexcept;
    // Moves every item of `other` to the back.
    void Splice(VolumeSyncItemBatch&& other) noexcept;
    // Frees the items still owned (their quota and data are given back).
    void Clear() noexcept;

    template <class F>
    void ForEach(F&& f) const {
        for (VolumeSyncItemLinks* link = mHead.next; link != &mHead; link = link->next) {
            f(static_cast<VolumeSyncItem&>(*link));
        }
    }

private:
    VolumeSyncItemLinks mHead;
    std::uint64_t mCount = 0;
};

// A queue between stages. A push hands its items to the consumers already waiting, in their
// arrival order, under the queue's lock, and then wakes every consumer it served at once: each
// resumes on its own executor thread without taking any lock after the hand-over, so the readers
// of one round start together instead of one after another.
//
// A stage that pushes and then only waits for its own input can keep one consumer its push served
// (PushHandingOver) and pass it to that wait: when the wait has to suspend, the consumer runs at
// once on the stage's thread, which would otherwise fall idle, instead of waiting for another
// thread to wake up.
class VolumeSyncQueue {
public:
    // Where the compiler does not turn the switch to a handed-over consumer into a tail call
    // (unoptimised or instrumented builds), each one nests a frame on the thread's stack: a thread
    // runs at most this many hand-overs in a row, then wakes the next consumer through its executor.
    static constexpr unsigned kMaxHandOversInARow = 64;

    // A consumer served by a push and not woken yet, of the pusher's executor. Run by the pusher's
    // next wait when that suspends; woken through its executor when the wait needs no suspension,
    // and when the hand-over is dropped or released, so that it is never left asleep.
    class HandOver {
    public:
        HandOver() noexcept = default;
        HandOver(HandOver&& other) noexcept : mWaiter(std::exchange(other.mWaiter, {})) {}
        HandOver& operator=(HandOver&& other) noexcept {
            if (this != &other) {
                Release();
                mWaiter = std::exchange(other.mWaiter, {});
            }
            return *this;
        }
        HandOver(const HandOver&) = delete;
        HandOver& operator=(const HandOver&) = delete;
        ~HandOver() { Release(); }

        explicit operator bool() const noexcept { return mWaiter.coroutine != nullptr; }
        // Wakes the consumer through its executor now.
        void Release() noexcept;

    private:
        friend class VolumeSyncQueue;
        explicit HandOver(::vyr::detail::Waiter waiter) noexcept : mWaiter(waiter) {}
        ::vyr::detail::Waiter Take() noexcept { return std::exchange(mWaiter, {}); }

        ::vyr::detail::Waiter mWaiter;
    };

    VolumeSyncQueue() = default;
    // A queue that starts with `items`.
    explicit VolumeSyncQueue(VolumeSyncItemBatch items) noexcept : mItems(std::move(items)) {}
    VolumeSyncQueue(const VolumeSyncQueue&) = delete;
    VolumeSyncQueue& operator=(const VolumeSyncQueue&) = delete;
    ~VolumeSyncQueue();

    // Appends every item and serves the waiting consumers.
    AsyncTask<Unit> Push(VolumeSyncItemBatch batch);
    AsyncTask<Unit> PushOne(std::unique_ptr<VolumeSyncItem> item);
    // Push, except that the last consumer served, when it runs on the calling task's executor, is
    // not woken but handed to the caller, for its next wait (see HandOver).
    AsyncTask<HandOver> PushHandingOver(VolumeSyncItemBatch batch);

    // The waits take an optional hand-over from the caller's last push: when the wait suspends, the
    // thread goes on with that consumer.
    //
    // Waits for at least one item and takes everything queued. Interruptible.
    AsyncTask<VolumeSyncItemBatch> Pop(HandOver next = {});
    // Waits for an item and takes the first one. Interruptible.
    AsyncTask<std::unique_ptr<VolumeSyncItem>> PopOne();
    // Waits until at least one item is queued and `ready` holds for the number queued, then takes
    // everything queued. `ready` is asked under the queue's lock on every push and every Wake; what
    // it throws ends this wait, which then takes nothing. Interruptible.
    AsyncTask<VolumeSyncItemBatch> PopWhen(std::function<bool(std::uint64_t)> ready,
                                           HandOver next = {});
    // Takes everything queued without waiting; the batch may be empty.
    AsyncTask<VolumeSyncItemBatch> TryPopAll();
    // The same, calling `taken` under the queue's lock as the item leaves the queue; what it throws
    // ends this wait and the item stays queued.
    AsyncTask<std::unique_ptr<VolumeSyncItem>> PopOne(std::function<void()> taken,
                                                      HandOver next = {});
    // Whether nothing is queued and `idle` holds, asked under the queue's lock: a consumer that
    // counts its items in `taken` of PopOne is never seen between the two.
    AsyncTask<bool> IsIdle(std::function<bool()> idle);
    // Makes a waiting PopWhen ask its condition again: for producers whose state the condition
    // reads, after they changed it.
    AsyncTask<Unit> Wake();
    // Reset each item, then push.
    AsyncTask<Unit> ReturnItems(VolumeSyncItemBatch batch);
    AsyncTask<Unit> ReturnItem(std::unique_ptr<VolumeSyncItem> item);
    // Reset each item, then PushHandingOver.
    AsyncTask<HandOver> ReturnItemsHandingOver(VolumeSyncItemBatch batch);

    // The number of queued items, for tests; blocks the calling thread, never call it from a task.
    std::uint64_t CountBlocking();

private:
    struct Consumer;
    class ConsumerAwaiter;

    // Under mMutex: gives `consumer` what it waits for, if the queue holds it now; true also when
    // its callback threw, which it then keeps for the consumer to throw.
    bool TryServeLocked(Consumer& consumer) noexcept;
    // Under mMutex: serves the waiting consumers in order while items last; returns those served,
    // chained, to be woken once the lock is released.
    Consumer* ServeLocked() noexcept;
    // Splices `batch` in and serves the waiting consumers; wakes those served, except the last one
    // when `handOver` and it runs on `executor`: that one is returned.
    ::vyr::detail::Waiter Serve(VolumeSyncItemBatch batch, bool handOver, const IExecutor* executor);
    void UnlinkLocked(Consumer& consumer) noexcept;
    static void WakeServed(Consumer* served) noexcept;
    void OnInterrupted(Consumer& consumer) noexcept;

    std::mutex mMutex;
    VolumeSyncItemBatch mItems;    // guarded by mMutex
    Consumer* mFirst = nullptr;    // waiting consumers, oldest first; guarded by mMutex
    Consumer* mLast = nullptr;
};

// YieldTimeSlice for a stage that holds the consumer its last push served: when the slice has run
// out, that consumer is woken through the executor first instead of waiting for the stage to get a
// thread back.
AsyncTask<Unit> YieldTimeSliceHandingOn(VolumeSyncQueue::HandOver& next);

}  // namespace vyr::guest
