#include "guest/disk/replicator-registry.h"

#include <utility>
#include <vector>

#include "async/async-context.h"
#include "async/interruption-context.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::guest {

struct GuestReplicatorRegistry::Record {
    explicit Record(std::string_view name) : id(name) {}

    Record* next = nullptr;
    bool linked = false;
    const std::string id;
    // Handles that point here, plus one while a replicator is kept. Guarded by the registry's mutex.
    std::uint64_t references = 0;
    // Exclusive while the replication is made or stopped; shared by every Get result.
    AsyncSharedMutex lock;
    // Written only under the exclusive lock; read under a shared or exclusive one.
    std::shared_ptr<IReplicatorHandle> replicator;
};

// One reference to a record, released when destroyed.
class GuestReplicatorRegistry::RecordRef {
public:
    RecordRef(GuestReplicatorRegistry& registry, Record* record) noexcept : mRegistry(registry), mRecord(record) {}
    RecordRef(const RecordRef&) = delete;
    RecordRef& operator=(const RecordRef&) = delete;
    ~RecordRef() {
        if (mRecord != nullptr) {
            mRegistry.Release(mRecord);
        }
    }

    Record* Get() const noexcept { return mRecord; }
    Record* operator->() const noexcept { return mRecord; }

private:
    GuestReplicatorRegistry& mRegistry;
    Record* mRecord;
};

// The owner behind a record's replicator pointer: when its last copy goes (the record's own, or
// the one a Get result holds), it drops the replicator and then the record's reference. A Get
// result releases the record's lock before its copy, so the record outlives that unlock.
struct GuestReplicatorRegistry::Kept {
    Kept(std::shared_ptr<IReplicatorHandle> made, GuestReplicatorRegistry& owner, Record* kept) noexcept
        : replicator(std::move(made)), registry(owner), record(kept) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        replicator.reset();
        registry.Release(record);
    }

    std::shared_ptr<IReplicatorHandle> replicator;
    GuestReplicatorRegistry& registry;
    Record* record;
};

// What a Get result owns; members go in reverse order: the lock, the replicator, the registry.
struct GuestReplicatorRegistry::Shared {
    std::shared_ptr<GuestReplicatorRegistry> registry;
    std::shared_ptr<IReplicatorHandle> replicator;
    AsyncSharedMutex::LockHolder lock;
};

// One record that Clear has taken out of the table, with its exclusive lock once taken.
struct GuestReplicatorRegistry::Stopping {
    Stopping(GuestReplicatorRegistry& registry, Record* taken) noexcept : record(registry, taken) {}

    RecordRef record;
    AsyncSharedMutex::LockHolder hold;
    std::exception_ptr failure;
};

std::shared_ptr<GuestReplicatorRegistry> GuestReplicatorRegistry::Create() {
    return std::shared_ptr<GuestReplicatorRegistry>(new GuestReplicatorRegistry());
}

GuestReplicatorRegistry::~GuestReplicatorRegistry() {
    // No operation runs and no Get result lives (each holds the registry), so every linked record
    // holds only its replicator's reference; dropping the replicators frees the records.
    std::vector<std::shared_ptr<IReplicatorHandle>> dropped;
    {
        std::lock_guard lock(mMutex);
        for (Record* record : mBuckets) {
            for (; record != nullptr; record = record->next) {
                dropped.push_back(std::move(record->replicator));
            }
        }
    }
    dropped.clear();
    std::lock_guard lock(mMutex);
    for (Record*& head : mBuckets) {
        while (head != nullptr) {
            delete std::exchange(head, head->next);
        }
    }
}

std::uint64_t GuestReplicatorRegistry::Hash(std::string_view id) noexcept {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

void GuestReplicatorRegistry::CheckStoppedLocked() const {
    if (mStopped) {
        VYR_THROW("VYR agent has been stopped.");
    }
}

void GuestReplicatorRegistry::CheckStopped() const {
    std::lock_guard lock(mMutex);
    CheckStoppedLocked();
}

std::uint64_t GuestReplicatorRegistry::Count() const {
    std::lock_guard lock(mMutex);
    return mCount;
}

GuestReplicatorRegistry::Record* GuestReplicatorRegistry::Acquire(std::string_view id, bool create) {
    std::lock_guard lock(mMutex);
    CheckStoppedLocked();
    Record*& head = mBuckets[Hash(id) % kBucketCount];
    Record* record = head;
    while (record != nullptr && record->id != id) {
        record = record->next;
    }
    if (record == nullptr) {
        if (!create) {
            return nullptr;
        }
        record = new Record(id);
        record->next = head;
        record->linked = true;
        head = record;
        ++mCount;
    }
    ++record->references;
    return record;
}

void GuestReplicatorRegistry::Unlink(Record* record) noexcept {
    Record** link = &mBuckets[Hash(record->id) % kBucketCount];
    while (*link != record) {
        link = &(*link)->next;
    }
    *link = record->next;
    record->next = nullptr;
    record->linked = false;
    --mCount;
}

void GuestReplicatorRegistry::Release(Record* record) noexcept {
    {
        std::lock_guard lock(mMutex);
        if (--record->references != 0) {
            return;
        }
        if (record->linked) {
            Unlink(record);
        }
    }
    delete record;
}

GuestReplicatorRegistry::Record* GuestReplicatorRegistry::TakeFirst() {
    std::lock_guard lock(mMutex);
    for (Record* record : mBuckets) {
        if (record != nullptr) {
            ++record->references;
            Unlink(record);
            return record;
        }
    }
    return nullptr;
}

AsyncTask<Unit> GuestReplicatorRegistry::Init(std::string id, Maker make) {
    const std::shared_ptr<GuestReplicatorRegistry> self = shared_from_this();
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[Replicators] Initializing replicator %1%...", id);
    const RecordRef record(*this, Acquire(id, true));
    const AsyncSharedMutex::LockHolder hold = co_await record->lock.Lock();
    if (record->replicator) {
        VYR_THROW("Replicator " + id + " has been already initialized.");
    }
    CheckStopped();
    std::shared_ptr<IReplicatorHandle> made = make();
    made->Start();
    {
        std::lock_guard lock(mMutex);
        ++record->references;
    }
    auto kept = std::make_shared<Kept>(std::move(made), *this, record.Get());
    record->replicator = std::shared_ptr<IReplicatorHandle>(kept, kept->replicator.get());
    log.LogFormat(kLogInfo, "[Replicators] Initialized replicator %1%", id);
}

std::shared_ptr<IReplicatorHandle> GuestReplicatorRegistry::TryShare(std::string_view id) {
    const RecordRef record(*this, Acquire(id, false));
    if (record.Get() == nullptr || !record->lock.TryLockShared()) {
        return nullptr;
    }
    AsyncSharedMutex::LockHolder hold(&record->lock, false);
    if (!record->replicator) {
        return nullptr;
    }
    auto shared = std::make_shared<Shared>(Shared{shared_from_this(), record->replicator, std::move(hold)});
    return std::shared_ptr<IReplicatorHandle>(shared, shared->replicator.get());
}

std::shared_ptr<IReplicatorHandle> GuestReplicatorRegistry::Get(std::string_view id) {
    std::shared_ptr<IReplicatorHandle> found = TryShare(id);
    if (!found) {
        VYR_THROW("Cannot find replicator " + std::string(id) + ".");
    }
    return found;
}

ReplicatorHandles GuestReplicatorRegistry::GetAll() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mMutex);
        CheckStoppedLocked();
        ids.reserve(mCount);
        for (const Record* record : mBuckets) {
            for (; record != nullptr; record = record->next) {
                ids.push_back(record->id);
            }
        }
    }
    ReplicatorHandles all;
    all.reserve(ids.size());
    for (const std::string& id : ids) {
        // One replication that is being made or stopped must not fail a walk over all of them.
        if (std::shared_ptr<IReplicatorHandle> found = TryShare(id)) {
            all.push_back(std::move(found));
        } else {
            GetLoggerFrontend().LogFormat(kLogVerbose, "[Replicators] Skipping replicator %1%: being created or removed",
                                          id);
        }
    }
    return all;
}

AsyncTask<Unit> GuestReplicatorRegistry::StopAndStore(Record& record) {
    record.replicator->RequestStop();
    co_await WaitAndStore(record);
}

AsyncTask<Unit> GuestReplicatorRegistry::WaitAndStore(Record& record) {
    const std::shared_ptr<IReplicatorHandle> replicator = record.replicator;
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [DiskReplicator] Waiting stop...", record.id);
    co_await replicator->WaitStopped();
    co_await replicator->StoreState();
    record.replicator.reset();
}

AsyncTask<Unit> GuestReplicatorRegistry::Remove(std::string id) {
    const std::shared_ptr<GuestReplicatorRegistry> self = shared_from_this();
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.LogFormat(kLogInfo, "[Replicators] Removing replicator %1%...", id);
    const RecordRef record(*this, Acquire(id, false));
    if (record.Get() == nullptr) {
        log.LogFormat(kLogInfo, "[Replicators] Replicator %1% is already removed", id);
        co_return;
    }
    AsyncSharedMutex::LockHolder hold = co_await record->lock.Lock();
    if (!record->replicator) {
        hold.Unlock();
        log.LogFormat(kLogInfo, "[Replicators] Replicator %1% is already removed", id);
        co_return;
    }
    CheckStopped();
    co_await StopAndStore(*record.Get());
    log.LogFormat(kLogInfo, "[Replicators] Removed replicator %1%", id);
}

AsyncTask<Unit> GuestReplicatorRegistry::Clear(std::function<void()> stored) {
    const std::shared_ptr<GuestReplicatorRegistry> self = shared_from_this();
    LoggerFrontendBase& log = GetLoggerFrontend();
    log.Write(kLogInfo, "[Replicators] Clearing...");
    {
        std::lock_guard lock(mMutex);
        mStopped = true;
    }
    // Every replication is asked to stop before any stop is awaited, so one that never ends does
    // not keep the ones after it running; their states are stored as each is seen to have ended.
    std::vector<std::unique_ptr<Stopping>> stopping;
    std::exception_ptr firstFailure;
    while (Record* taken = TakeFirst()) {
        auto next = std::make_unique<Stopping>(*this, taken);
        try {
            next->hold = co_await next->record->lock.Lock();
        } catch (...) {
            next->failure = std::current_exception();
        }
        if (!next->hold.OwnsLock()) {
            // Out of the table, the record can no longer be found by anyone: its replication would
            // run on unstopped. It is stopped once whoever holds it lets go.
            LogException(log, kLogWarning, next->failure,
                         "[Replicators] Replicator " + next->record->id +
                             " is in use; it is stopped once released");
            if (!firstFailure) {
                firstFailure = next->failure;
            }
            StopWhenFree(std::move(next), stored);
            continue;
        }
        try {
            if (next->record->replicator) {
                next->record->replicator->RequestStop();
            }
        } catch (...) {
            next->failure = std::current_exception();
        }
        stopping.push_back(std::move(next));
    }
    for (const std::unique_ptr<Stopping>& each : stopping) {
        Record& record = *each->record.Get();
        if (!each->failure && record.replicator) {
            try {
                co_await WaitAndStore(record);
            } catch (...) {
                each->failure = std::current_exception();
            }
        }
        if (each->failure) {
            LogException(log, kLogError, each->failure, "[Replicators] Failed to stop replicator " + record.id);
            if (each->hold.OwnsLock()) {
                // Nothing will look it up again: the table no longer holds it.
                record.replicator.reset();
            }
            if (!firstFailure) {
                firstFailure = each->failure;
            }
        }
        each->hold.Unlock();
    }
    stopping.clear();
    log.Write(kLogInfo, "[Replicators] Cleared.");
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

void GuestReplicatorRegistry::StopWhenFree(std::unique_ptr<Stopping> stopping,
                                           std::function<void()> stored) {
    std::shared_ptr<Stopping> shared(std::move(stopping));
    LaunchDetached(AsyncContext::Create(AsyncContext::Current(), "stop-replicator", InterruptionContextRef()),
                   [self = shared_from_this(), shared, stored = std::move(stored)] {
                       return StopOnceFree(self, shared, stored);
                   });
}

AsyncTask<Unit> GuestReplicatorRegistry::StopOnceFree(std::shared_ptr<GuestReplicatorRegistry> self,
                                                      std::shared_ptr<Stopping> stopping,
                                                      std::function<void()> stored) {
    Record& record = *stopping->record.Get();
    stopping->hold = co_await record.lock.Lock();
    if (record.replicator) {
        std::exception_ptr failure;
        try {
            co_await StopAndStore(record);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            LogException(GetLoggerFrontend(), kLogError, failure,
                         "[Replicators] Failed to stop replicator " + record.id);
            record.replicator.reset();
        } else if (stored) {
            // Clear has ended and its caller has written what it had: this state comes later.
            stored();
        }
    }
    GetLoggerFrontend().LogFormat(kLogInfo, "[Replicators] Stopped replicator %1% once released", record.id);
    stopping->hold.Unlock();
    // The record's reference goes while the registry is still held.
    stopping.reset();
    self.reset();
}

}  // namespace vyr::guest
