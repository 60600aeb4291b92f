#include "guest/disk/replicator-pool.h"

#include <functional>
#include <utility>

#include "async/async-context.h"
#include "async/async-mpsc-event.h"
#include "async/async-timers.h"
#include "common/logging/log-singleton.h"
#include "async/interrupt.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "guest/disk/guest-replicator.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/replicator-registry.h"
#include "guest/disk/source-proxy-connector.h"
#include "guest/disk/transport-replicators.h"
#include "replication/replicator.h"
#include "threading/inline-executor.h"

namespace vyr::guest {
namespace {

// Saves the states of every running replication into the document; one that cannot be saved keeps
// the state it had there.
AsyncTask<Unit> SaveRunningStates(GuestReplicatorRegistry& registry) {
    for (const std::shared_ptr<IReplicatorHandle>& replicator : registry.GetAll()) {
        try {
            co_await replicator->StoreState();
        } catch (...) {
            if (IsInterruption(std::current_exception())) {
                throw;
            }
            LogException(GetLoggerFrontend(), kLogWarning, std::current_exception(),
                         "[Replicators] Failed to save the state of replicator " + replicator->GetReplicationId());
        }
    }
}

// Until interrupted: every period, the states of the running replications go into the document, and
// the document into the file when it changed.
AsyncTask<Unit> WriteStatePeriodically(std::shared_ptr<GuestReplicatorRegistry> registry,
                                       std::shared_ptr<ReplicationStorage> storage, std::shared_ptr<IAsyncTimers> timers,
                                       std::shared_ptr<AsyncMpscEvent> ended, std::uint64_t periodMs) {
    // Set however the task ends, also when its timer cannot be made: Clear waits for it.
    const AsyncMpscEventNotifier notifier(ended.get());
    const std::unique_ptr<IAsyncTimer> timer = timers->Create();
    for (;;) {
        co_await timer->Wait(periodMs);
        co_await SaveRunningStates(*registry);
        storage->WriteFileIfChanged();
    }
}

// Makes the transport replicator and then the guest replicator over it from the references, when
// the registry asks for it: only once the id is known to be free, so that a refused creation makes
// nothing that shares the running replication's name.
GuestReplicatorRegistry::Maker GuestReplicatorMaker(const std::string& id, GuestReplicatorConfig& config,
                                                    SyntheticDiskConfig& disk, const TransportMaker& makeTransport,
                                                    std::shared_ptr<IReplicatorOwner> owner,
                                                    GuestReplicatorComponents& components) {
    return [&id, &config, &disk, &makeTransport, owner = std::move(owner), &components]() mutable {
        TransportReplicatorParts transport = makeTransport(id, std::move(owner));
        components.trafficAllocator = std::move(transport.trafficAllocator);
        return std::make_shared<GuestReplicator>(id, std::move(config), std::move(disk),
                                                 std::move(transport.replicator), components, MakeDiskReplicator);
    };
}

}  // namespace

TransportMaker MakeTransportMaker(std::shared_ptr<TransportReplicators> transports) {
    return [transports = std::move(transports)](const std::string& id, std::shared_ptr<IReplicatorOwner> owner) {
        std::shared_ptr<Replicator> replicator =
            transports->CreateReplicator(id, std::move(owner), GetGlobalLoggerFrontend());
        std::shared_ptr<IAsyncTrafficAllocator> allocator = replicator->TrafficAllocator();
        return TransportReplicatorParts{AsSourceDaemonReplicator(std::move(replicator)), std::move(allocator)};
    };
}

GuestReplicatorPool::GuestReplicatorPool(GuestReplicatorComponents shared,
                                         std::shared_ptr<TransportReplicators> transports)
    : GuestReplicatorPool(std::move(shared), MakeTransportMaker(std::move(transports))) {}

GuestReplicatorPool::GuestReplicatorPool(GuestReplicatorComponents shared, TransportMaker makeTransport)
    : mShared(std::move(shared)), mMakeTransport(std::move(makeTransport)), mRegistry(GuestReplicatorRegistry::Create()) {
    if (!mShared.storage) {
        mShared.storage = std::make_shared<ReplicationStorage>();
    }
    mShared.trafficAllocator.reset();
    mShared.owner.reset();
}

GuestReplicatorPool::~GuestReplicatorPool() {
    if (mWritesInterruption) {
        mWritesInterruption->Interrupt();
    }
}

void GuestReplicatorPool::StartStateWrites(std::shared_ptr<IExecutor> executor, std::uint64_t periodMs) {
    auto ended = std::make_shared<AsyncMpscEvent>();
    AsyncContextPtr context = MakeTaskContext(std::move(executor), "write-replication-state");
    mWritesInterruption = context->interruption;
    mWritesEnded = ended;
    LaunchDetached(std::move(context),
                   [registry = mRegistry, storage = mShared.storage, timers = mShared.timers, ended, periodMs] {
                       return WriteStatePeriodically(registry, storage, timers, ended, periodMs);
                   });
}

AsyncTask<Unit> GuestReplicatorPool::InitReplicator(std::string id, GuestReplicatorConfig config,
                                                    SyntheticDiskConfig disk) {
    const std::shared_ptr<GuestReplicatorPool> self = shared_from_this();
    if (!mMakeTransport) {
        VYR_THROW("No transport replicators to replicate " + id);
    }
    GuestReplicatorComponents components = mShared;
    components.owner = weak_from_this();
    co_await mRegistry->Init(id, GuestReplicatorMaker(id, config, disk, mMakeTransport, self, components));
}

AsyncTask<Unit> GuestReplicatorPool::InitReplicator(std::string id, ReplicatorMaker make) {
    GuestReplicatorComponents components = mShared;
    components.owner = weak_from_this();
    return mRegistry->Init(std::move(id), [make = std::move(make), components = std::move(components)]() mutable {
        return make(components);
    });
}

AsyncTask<std::shared_ptr<IReplicatorHandle>> GuestReplicatorPool::GetReplicator(std::string id) {
    co_return mRegistry->Get(id);
}

AsyncTask<ReplicatorHandles> GuestReplicatorPool::GetReplicators() { co_return mRegistry->GetAll(); }

AsyncTask<Unit> GuestReplicatorPool::Remove(std::string id) { return mRegistry->Remove(std::move(id)); }

AsyncTask<Unit> GuestReplicatorPool::EndStateWrites() {
    if (!mWritesInterruption) {
        co_return;
    }
    mWritesInterruption->Interrupt();
    co_await *mWritesEnded;
}

AsyncTask<Unit> GuestReplicatorPool::Clear() {
    const std::shared_ptr<GuestReplicatorPool> self = shared_from_this();
    co_await EndStateWrites();
    // A replication stopped only after Clear gave up on it writes the file again once stored.
    std::function<void()> writeAgain = [storage = mShared.storage] { storage->WriteFile(); };
    std::exception_ptr failure;
    try {
        co_await mRegistry->Clear(writeAgain);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever could be stored is written: a replication that could not be stopped keeps the
    // state it had in the file, and every other one gets its latest.
    mShared.storage->WriteFile();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void GuestReplicatorPool::QueueRemoval(const std::string& name, int reason) {
    if (reason != ClientDisconnected && reason != QueueDropped) {
        return;
    }
    GetLoggerFrontend().LogFormat(kLogInfo, "[Replicators] Queueing replication removal, reason: %1%",
                                  reason == ClientDisconnected ? "CLIENT_DISCONNECTED" : "QUEUE_DROPPED");
    LaunchDetached(MakeTaskContext(InlineExecutor::Instance(), "erase-replicator"),
                   [pool = shared_from_this(), name] { return pool->Remove(name); });
}

}  // namespace vyr::guest
