#pragma once
// The table of the service's replications, keyed by replication id. It makes three things safe at
// once: one creation or removal of an id at a time (each record has an asynchronous shared lock,
// held exclusively while a replication is made or stopped); no removal under a management call
// that uses the replication (every Get result holds the record's lock shared until it is
// released); and nothing created, found or removed once the service stops (Clear).
//
// Thread-safe. The table's mutex is held only for short updates, never across an await. Always
// held by a shared pointer: every Get result and every running operation keeps the registry alive.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "async/async-shared-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "guest/disk/replicator-handle.h"
#include "threading/function.h"

namespace vyr::guest {

class GuestReplicatorRegistry : public std::enable_shared_from_this<GuestReplicatorRegistry> {
public:
    // Makes a replication that is not started yet; runs under the record's exclusive lock.
    using Maker = Function<std::shared_ptr<IReplicatorHandle>()>;

    static constexpr std::size_t kBucketCount = 32;

    static std::shared_ptr<GuestReplicatorRegistry> Create();
    // Drops the replications still in the table without stopping them.
    ~GuestReplicatorRegistry();
    GuestReplicatorRegistry(const GuestReplicatorRegistry&) = delete;
    GuestReplicatorRegistry& operator=(const GuestReplicatorRegistry&) = delete;

    // FNV-1a, 64 bits, over the id's bytes; the bucket is its low five bits.
    static std::uint64_t Hash(std::string_view id) noexcept;

    // Makes the replication `id` with `make`, starts it and keeps it. Fails with "Replicator <id>
    // has been already initialized." when it exists; waits for a removal of the id in progress.
    AsyncTask<Unit> Init(std::string id, Maker make);
    // The running replication `id`; never empty. Never waits: fails with "Cannot find replicator
    // <id>." when there is none or it is being created or removed. The result holds the record's
    // shared lock until its last copy is gone.
    std::shared_ptr<IReplicatorHandle> Get(std::string_view id);
    // Every running replication in table order (bucket 0 to 31, each chain from its head).
    // Replications being created or removed at that moment are left out.
    ReplicatorHandles GetAll();
    // Stops the replication `id`, waits for its end, stores its volumes' states and drops it. An
    // unknown id only logs "is already removed". Waits until every Get result of the id is gone.
    AsyncTask<Unit> Remove(std::string id);
    // Marks the registry stopped, asks every replication to stop, then waits for each, stores its
    // state and drops it, in table order. A replication that cannot be stopped (an interrupted wait)
    // is logged and dropped without storing its state; the others are still stopped and, once
    // ended, stored; the first failure is thrown at the end. A replication whose lock Clear was
    // interrupted waiting for is still stopped, stored and dropped, by a task that no interruption
    // ends, once the lock is free ("stop-replicator"); `stored`, when given, is called after each
    // such late store, once Clear has ended, so that the state can still be written out.
    AsyncTask<Unit> Clear(std::function<void()> stored = {});
    // Throws "VYR agent has been stopped." once Clear has begun.
    void CheckStopped() const;

    // The number of records in the table, for tests and diagnostics.
    std::uint64_t Count() const;

private:
    struct Record;
    class RecordRef;
    struct Kept;
    struct Shared;
    struct Stopping;

    GuestReplicatorRegistry() = default;

    // Finds the record of `id` (or links a new one when `create` is set) and takes one reference;
    // null when there is none. Throws when the registry is stopped.
    Record* Acquire(std::string_view id, bool create);
    // Drops one reference; the last one unlinks and frees the record.
    void Release(Record* record) noexcept;
    // Takes one reference to the first record in table order and unlinks it; null when empty.
    Record* TakeFirst();
    void Unlink(Record* record) noexcept;
    // A Get result for `id`, or null when there is no running replication of that id.
    std::shared_ptr<IReplicatorHandle> TryShare(std::string_view id);
    void CheckStoppedLocked() const;
    // Under the record's exclusive lock: stop, wait, store, drop.
    static AsyncTask<Unit> StopAndStore(Record& record);
    // Under the record's exclusive lock, once its stop was requested: wait, store, drop.
    static AsyncTask<Unit> WaitAndStore(Record& record);
    // Starts a task that no interruption ends, on the current task's executor, which takes the
    // record's exclusive lock and stops, stores and drops its replication.
    void StopWhenFree(std::unique_ptr<Stopping> stopping, std::function<void()> stored);
    static AsyncTask<Unit> StopOnceFree(std::shared_ptr<GuestReplicatorRegistry> self,
                                        std::shared_ptr<Stopping> stopping,
                                        std::function<void()> stored);

    mutable std::mutex mMutex;
    bool mStopped = false;
    std::array<Record*, kBucketCount> mBuckets{};
    std::uint64_t mCount = 0;
};

}  // namespace vyr::guest
