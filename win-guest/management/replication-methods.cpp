/*
 * Carries out the management requests that initialize, reconfigure, reset and query replications
 * and that create long-term restore points. The initialize, configure and reset requests fan out
 * into one task per entry, and an entry's failure becomes an item in the response instead of
 * failing the request. Initializing and configuring first set the short-term ticker from the
 * request's RPO, and an error there ends the request before an entry starts. State queries and
 * restore point creation have no such list, so an exception in them ends the whole request. The
 * methods reach the replicators through the pool held by the session components.
 */
#include "win-guest/management/replication-methods.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async-mutex.h"
#include "async/task-group.h"
#include "common/exception.h"
#include "common/logging/log-singleton.h"
#include "common/text.h"
#include "guest/disk/replicator-pool.h"
#include "guest/disk/restore-point-creator.h"
#include "guest/disk/short-term-ticker.h"
#include "guest/volume/restore-point.h"
#include "service/config-impl.h"
#include "win-guest/management/management-log.h"
#include "win-guest/management/management-session-components.h"
#include "win-guest/management/replicator-configs.h"

namespace vyr::win_guest {

// The entry tasks of the replication methods. A named namespace: coroutine frames in a unity
// group may hold only types with linkage.
namespace replication_entries {

using VyrGuestContracts::ReplicationError;

// The error list of one request, filled by its entry tasks in the order they fail.
struct EntryErrors {
    // Entry tasks can fail at the same time, so each append to the list happens under this lock.
    AsyncMutex lock;
    std::vector<ReplicationError> errors;  // guarded by lock
};

// The callable is type-erased, so the coroutines below depend on the item type and not on a
// caller's lambda type. It is copied into every entry task, so what it captures must be copyable.
template <class Item>
using EntryStep = std::function<AsyncTask<Unit>(Item)>;

// Chosen over the template below for plain string items, which are their own id, as in a reset
// request.
inline const std::string& IdOf(const std::string& id) {
    return id;
}

template <class Entry>
const std::string& IdOf(const Entry& entry) {
    return entry.replicationId;
}

// Turns an exception from one step into an entry of the shared list, so the other entries carry
// on. The parameters are taken by value because the coroutine frame must own them across
// suspensions; `method` is only a view, so its text has to outlive the task.
template <class Item>
AsyncTask<Unit> RunEntry(std::shared_ptr<EntryErrors> shared, std::string_view method,
                         EntryStep<Item> step, Item item) {
    // Copied before the item is moved into the step, since the error report still needs the id
    // afterwards.
    const std::string id = IdOf(item);
    std::exception_ptr error;
    try {
        co_await step(std::move(item));
    } catch (...) {
        // C++ forbids co_await inside a catch handler, so the exception is kept here and the lock
        // is awaited after the block.
        error = std::current_exception();
    }
    if (error) {
        const AsyncMutex::ScopedLock lock = co_await shared->lock.Lock();
        shared->errors.push_back({id, ExceptionInfo::FromExceptionWithContext(error, method)});
    }
}

// Runs `step` once per item, every item in a task of its own named after the method, and waits
// for all of them, also when the request is interrupted (each interrupted entry is then reported
// as failed). Inside a task only.
template <class Item>
AsyncTask<std::vector<ReplicationError>> RunReplicationTasks(std::vector<Item> items,
                                                             std::string_view method,
                                                             EntryStep<Item> step) {
    // Shared ownership keeps the list alive for as long as any entry task still refers to it.
    auto shared = std::make_shared<EntryErrors>();
    TaskGroup group;
    for (Item& item : items) {
        // The lambda is not a coroutine itself: it passes its captures by value to RunEntry, whose
        // frame then owns them. It moves its item out, so it can be run only once. Items with
        // equal ids are not merged; each gets its own task.
        group.Launch(
            [shared, method, step, item = std::move(item)]() mutable {
                return RunEntry<Item>(shared, method, step, std::move(item));
            },
            method);
    }
    co_await group.Wait();
    const AsyncMutex::ScopedLock lock = co_await shared->lock.Lock();
    // All tasks have finished by now, so the list can be moved out. With no items nothing was
    // launched and the result is empty.
    co_return std::move(shared->errors);
}

}  // namespace replication_entries

namespace {

using namespace VyrGuestContracts;
using guest::GuestReplicatorPool;

// A service part the method needs; a clear error instead of a null dereference when the service
// has not set it up.
template <class Part>
std::shared_ptr<Part> Need(const std::shared_ptr<Part>& part, const char* name) {
    if (!part) {
        VYR_THROW(std::string(name) + " is not available: the service has not set it up.");
    }
    return part;
}

template <class Entry>
std::string JoinedIds(const std::vector<Entry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const Entry& entry : entries) {
        ids.push_back(entry.replicationId);
    }
    return JoinStrings(ids, ",");
}

std::shared_ptr<GuestReplicatorPool> NeedPool(const ManagementSessionComponents& components) {
    return Need(components.mReplicatorPool, "The replicator pool");
}

// Both configurations are built before the pool is called, so an entry that cannot be converted
// fails without reaching InitReplicator. Only `entry.config` is moved from, which leaves the id
// and the disk part usable.
AsyncTask<Unit> InitEntry(std::shared_ptr<GuestReplicatorPool> pool, InitReplicatorEntry entry,
                          CommonReplicationConfig common) {
    guest::GuestReplicatorConfig config =
        MakeReplicatorConfig(entry.replicationId, std::move(entry.config), common);
    const std::uint32_t shift =
        GetBlockShift(service::config::ServiceConfig::Instance()->GetFilterBlockSize());
    guest::SyntheticDiskConfig disk =
        MakeSyntheticDiskConfig(entry.syntheticDisk, static_cast<std::uint8_t>(shift));
    co_await pool->InitReplicator(entry.replicationId, std::move(config), std::move(disk));
}

// The configuration is converted before the replicator is looked up, so a conversion error leaves
// the replicator untouched.
AsyncTask<Unit> SetConfigEntry(std::shared_ptr<GuestReplicatorPool> pool, ReplicatorEntry entry,
                               CommonReplicationConfig common) {
    const guest::GuestReplicatorConfig config =
        MakeReplicatorConfig(entry.replicationId, std::move(entry.config), common);
    const auto replicator = co_await pool->GetReplicator(entry.replicationId);
    co_await replicator->SetConfig(config);
}

AsyncTask<Unit> ResetEntry(std::shared_ptr<GuestReplicatorPool> pool, std::string id) {
    co_await pool->Remove(std::move(id));
}

// The ticker follows the request's RPO before any replication is touched.
AsyncTask<Unit> FollowRpo(const ManagementSessionComponents& components,
                          const CommonReplicationConfig& common) {
    const auto ticker =
        Need(components.mShortTermTicker, "The short-term restore point ticker");
    // Comes before SetInterval so that an RPO it rejects by throwing never reaches the ticker.
    CheckRpo(common.rpo);
    // Widened before multiplying: an RPO of 3000000 gives 3000000000, which would not fit in a
    // signed 32-bit integer.
    co_await ticker->SetInterval(static_cast<std::int64_t>(common.rpo) * 1000);
}

VyrGuestContracts::ReplicationState StateOf(guest::IGuestReplicator& replicator) {
    VyrGuestContracts::ReplicationState state;
    const auto sync = replicator.GetSyncState();
    state.replicationId = replicator.GetReplicationId();
    state.diskId = replicator.GetDiskId();
    state.trafficState = replicator.GetTrafficState();
    // Without sync information `syncState` keeps its initial value; it must not be dereferenced
    // then.
    if (sync) {
        state.syncState = VyrGuestContracts::SyncState{sync->first, sync->second};
    }
    return state;
}

}  // namespace

namespace replication_entries {

// "Replication.InitReplication" and "Replication.SetReplicationConfig" once logged: the ticker
// follows the RPO, then `entryStep` runs once per entry.
template <class Entry>
AsyncTask<ReplicationOperationResponse> ConfigureReplications(
    const ManagementSessionComponents& components, std::string_view method,
    std::vector<Entry> entries, CommonReplicationConfig common,
    AsyncTask<Unit> (*entryStep)(std::shared_ptr<GuestReplicatorPool>, Entry,
                                 CommonReplicationConfig)) {
    auto pool = NeedPool(components);
    // Awaited before any entry task is launched. An exception from here or from NeedPool leaves
    // the coroutine and does not become an entry error.
    co_await FollowRpo(components, common);
    EntryStep<Entry> step = [pool, common, entryStep](Entry entry) {
        return entryStep(pool, std::move(entry), common);
    };
    ReplicationOperationResponse response;
    response.errors = co_await RunReplicationTasks<Entry>(std::move(entries), method, std::move(step));
    co_return response;
}

}  // namespace replication_entries

// Not a coroutine: it logs at once and returns the task of ConfigureReplications. That task keeps
// `components` by reference, so the caller must keep them alive until it completes. The ids are
// logged before the entries are moved away.
AsyncTask<ReplicationOperationResponse> InitReplication::Execute(
    const ManagementSessionComponents& components, Request request) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Initializing %2%", kMethod,
                                  ShownInLog(JoinedIds(request.replicators)));
    return replication_entries::ConfigureReplications<InitReplicatorEntry>(
        components, kMethod, std::move(request.replicators), request.commonConfig, &InitEntry);
}

// Same flow and lifetime rule as InitReplication, with SetConfigEntry as the step, which works on
// replicators obtained from the pool.
AsyncTask<ReplicationOperationResponse> SetReplicationConfig::Execute(
    const ManagementSessionComponents& components, Request request) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) Setting configuration for %2%",
                                  kMethod, ShownInLog(JoinedIds(request.replicators)));
    return replication_entries::ConfigureReplications<ReplicatorEntry>(
        components, kMethod, std::move(request.replicators), request.commonConfig,
        &SetConfigEntry);
}

AsyncTask<ReplicationOperationResponse> ResetReplication::Execute(
    const ManagementSessionComponents& components, Request request) {
    std::vector<std::string> ids = std::move(request.replicationIds);
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) replicationIds: %2%", kMethod,
                                  ShownInLog(JoinStrings(ids, ",")));
    auto pool = NeedPool(components);
    ReplicationOperationResponse response;
    // Each copy of the step shares ownership of the pool, so the pool outlives every running
    // removal.
    replication_entries::EntryStep<std::string> step = [pool](std::string id) {
        return ResetEntry(pool, std::move(id));
    };
    response.errors = co_await replication_entries::RunReplicationTasks<std::string>(
        std::move(ids), kMethod, std::move(step));
    co_return response;
}

AsyncTask<GetReplicationStateResponse> GetReplicationState::Execute(
    const ManagementSessionComponents& components, Request request) {
    // Built before the ids are moved out of the request below. An empty id list selects all
    // replicators.
    const std::string shown = request.replicationIds.empty()
                                  ? std::string("all replicators")
                                  : ShownInLog(JoinStrings(request.replicationIds, ", "));
    GetLoggerFrontend().LogFormat(kLogVerbose, "[Management] (%1%) for %2%", kMethod, shown);
    const auto pool = NeedPool(components);
    const std::vector<std::string> ids = std::move(request.replicationIds);
    GetReplicationStateResponse response;
    if (ids.empty()) {
        for (const auto& replicator : co_await pool->GetReplicators()) {
            response.states.push_back(StateOf(*replicator));
        }
    } else {
        // Looked up one after another, so the states follow the order of the requested ids and a
        // repeated id yields a repeated state. An exception for one id discards the states already
        // collected.
        for (const std::string& id : ids) {
            const auto replicator = co_await pool->GetReplicator(id);
            response.states.push_back(StateOf(*replicator));
        }
    }
    co_return response;
}

AsyncTask<VoidResponse> CreateLongTermRestorePoint::Execute(
    const ManagementSessionComponents& components, Request request) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[Management] (%1%) pointId: %2%, pointType: %3%",
                                  kMethod, ShownInLog(request.pointId), request.pointType);
    const auto pool = NeedPool(components);
    // Both parts are checked before the replicators are fetched, so a missing creator fails the
    // request early.
    const auto creator = Need(components.mRestorePointCreator, "The restore point creator");
    guest::ReplicatorHandles replicators = co_await pool->GetReplicators();
    const guest::RestorePoint point = guest::LongTermRestorePoint{request.pointId, request.pointType};
    // One call covers all replicators of the pool with the same point, so a failure is raised for
    // the request as a whole and not per replicator.
    co_await creator->CreateRestorePoint(std::move(replicators), point,
                                         kLongTermRestorePointTimeoutMs);
    co_return VoidResponse{};
}

}  // namespace vyr::win_guest
