/*
 * Runs one disk's replication as a detached task and turns its ending into a report, a stopped
 * event and a removal request. Start launches RunReplication, which awaits the disk replicator;
 * RequestStop interrupts that task, and WaitStopped waits for the event it sets on leaving.
 * Configuration changes, restore points and state saving go straight to the disk replicator,
 * beside the running task. DiskReplicatorAdapter puts the concrete DiskReplicator behind the
 * interface, so that another implementation can be supplied through the factory.
 */
#include "guest/disk/guest-replicator.h"

#include <utility>

#include "async/async-context.h"
#include "async/interrupt.h"
#include "common/datetime.h"
#include "common/errc-categories.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "events/coordinator.h"
#include "guest/disk/disk-replicator.h"
#include "guest/disk/replication-storage.h"
#include "guest/disk/source-proxy-connector.h"
#include "replication/replicator-role.h"

namespace vyr::guest {
namespace {

// A data loss that the replicator core detected is repaired by a retransmission it starts itself;
// it is not a failure of the replication to report.
bool IsDataLossDetected(const std::exception_ptr& error) {
    // An error without a system error code does not match. The comparison covers the category as
    // well as the number, so an equal value from another category is still reported.
    std::optional<std::error_code> code;
    return FindSystemErrorCode(error, code) && code &&
           *code == make_error_code(errc::ReplicatorErrc::DataLossDetected);
}

// Passes every call on to the DiskReplicator it owns.
class DiskReplicatorAdapter final : public IGuestDiskReplicator {
public:
    // The spec and the quota tracker are separate members of `parts`, so each can be moved out on
    // its own.
    DiskReplicatorAdapter(DiskSpecParts parts, std::shared_ptr<ITargetConnector> target,
                          const GuestReplicatorComponents& components)
        : mReplicator(std::move(parts.spec),
                      DiskReplicatorParameters{components.congestionWindowSize},
                      components.coordinator, components.timers, std::move(target),
                      components.trafficAllocator, std::move(parts.quotaTracker)) {}

    const std::string& Name() const override { return mReplicator.Name(); }
    const std::string& DiskId() const override { return mReplicator.Info().GetName(); }
    TrafficType GetTrafficType() const override { return mReplicator.GetTrafficType(); }
    IGuestReplicator::SyncState GetSyncState() override { return mReplicator.GetSyncState(); }
    AsyncTask<Unit> Run() override { return mReplicator.Run(); }
    // The DiskReplicator's calls copy their arguments into their own frames.
    AsyncTask<Unit> SetConfig(const DiskReplicatorConfig& config) override {
        return mReplicator.SetConfig(config);
    }
    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) override {
        return mReplicator.PrepareRestorePoint(tag, point);
    }
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag) override {
        return mReplicator.WaitRestorePoint(tag);
    }
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag) override {
        return mReplicator.CancelRestorePoint(tag);
    }
    AsyncTask<Unit> StoreState(ReplicationStorage& storage) override {
        // The callback holds `storage` by reference, so the storage must outlive the returned
        // task. GuestReplicator::StoreState meets this by awaiting the task while it holds the
        // storage in mStorage.
        return mReplicator.SaveState([&storage](const std::string& disk, const std::string& volume,
                                                const ReplicationPersistentState& state) {
            storage.SaveState(disk, volume, state);
        });
    }

private:
    DiskReplicator mReplicator;
};

}  // namespace

std::unique_ptr<IGuestDiskReplicator> MakeDiskReplicator(
    DiskSpecParts parts, std::shared_ptr<ITargetConnector> target,
    const GuestReplicatorComponents& components) {
    return std::make_unique<DiskReplicatorAdapter>(std::move(parts), std::move(target), components);
}

// Members are initialised in the order of their declaration, so the connector exists before the
// factory receives it. By then nodeTls has been moved out of `config`; DiskSettings still works
// because it reads only calcDigests, cleanUnallocated and rpo.
GuestReplicator::GuestReplicator(const std::string& replicationId, GuestReplicatorConfig config,
                                 SyntheticDiskConfig disk,
                                 std::shared_ptr<ISourceDaemonReplicator> transport,
                                 const GuestReplicatorComponents& components,
                                 const DiskReplicatorFactory& makeDiskReplicator)
    : mSourceProxyConnector(std::make_shared<SourceProxyConnector>(
          config.connection, std::move(config.nodeTls), std::move(transport))),
      mDiskReplicator(makeDiskReplicator(
          MakeDiskReplicatorSpec(replicationId, config.DiskSettings(), std::move(disk), components),
          mSourceProxyConnector, components)),
      mStorage(components.storage),
      mCoordinator(components.coordinator),
      mOwner(components.owner),
      mInterruption(futures::detail::MakeInterruptionContext()) {
    // A factory may return an empty pointer. It is refused here because the getters and the
    // management operations dereference the disk replicator without a check.
    if (!mDiskReplicator) {
        VYR_THROW("No disk replicator was made for replication " + replicationId);
    }
}

GuestReplicator::~GuestReplicator() {
    mStopped.AssertNoWaiter();
}

// Both the shared pointer and the current context are needed: shared_from_this throws when no
// shared pointer owns the object, and the new context is derived from the calling task's.
void GuestReplicator::Start() {
    std::shared_ptr<GuestReplicator> self = shared_from_this();
    AsyncContextPtr context =
        AsyncContext::Create(AsyncContext::Current(), "replication", mInterruption);
    // The lambda passes `self` on by value, so the coroutine's own frame keeps the replicator
    // alive for as long as the task runs, even if the other holders let go.
    LaunchDetached(std::move(context), [self]() { return self->RunReplication(self); });
}

void GuestReplicator::RequestStop() {
    GetLoggerFrontend().LogFormat(3, "[%1%] [DiskReplicator] Requesting stop...",
                                  GetReplicationId());
    if (mInterruption) {
        mInterruption->Interrupt();
    }
}

AsyncTask<Unit> GuestReplicator::WaitStopped() {
    co_await mStopped;
}

// Without a storage in the components this ends at once and saves nothing.
AsyncTask<Unit> GuestReplicator::StoreState() {
    if (mStorage) {
        co_await mDiskReplicator->StoreState(*mStorage);
    }
}

// The order matters: the error is reported first, then the notifier's scope ends and sets
// mStopped, and only then is the removal queued. A waiter therefore wakes after the report was
// attempted, and whoever handles the removal finds the event already set.
AsyncTask<Unit> GuestReplicator::RunReplication(std::shared_ptr<GuestReplicator> self) {
    std::exception_ptr error;
    {
        // However the task leaves, the registry waiting for it learns that it has ended.
        AsyncMpscEventNotifier notifier(&mStopped);
        try {
            // A stop arrives here as an exception too, so `error` is set both for a failure and
            // for an interruption; ReportError tells them apart.
            co_await mDiskReplicator->Run();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            ReportError(error);
        }
    }
    // The removal is requested after a failure, a stop or a normal return alike. The owner is held
    // weakly, so if it has gone there is nobody left to ask and the step is skipped.
    if (std::shared_ptr<IReplicatorOwner> owner = mOwner.lock()) {
        owner->QueueRemoval(GetReplicationId(), IReplicatorOwner::ClientDisconnected);
    }
    mOwner.reset();
    // Rethrown last, so that the detached task ends with its real error only after the event and
    // the removal have been dealt with.
    if (error) {
        std::rethrow_exception(error);
    }
    (void)self;
}

// It runs between the end of the disk replicator and the removal request, so an exception from the
// coordinator must not escape: it would terminate the process, as the function is noexcept. The
// catch below logs it, and the ending goes on.
void GuestReplicator::ReportError(const std::exception_ptr& error) noexcept {
    if (!mCoordinator || IsInterruption(error) || IsDataLossDetected(error)) {
        return;
    }
    try {
        mCoordinator->onErrorOccurred(
            ExceptionInfo::FromException(error), Datetime::Now(),
            events::ErrorOrigin{VyrNode::DAEMON, VyrComponent::SOURCE_REPLICATOR,
                                std::string(GetReplicationId())});
    } catch (...) {
        LogException(GetLoggerFrontend(), std::current_exception(),
                     "Failed to notify coordinator of error");
    }
}

// The disk replicator is changed first; if that throws, the connector is not touched and keeps its
// former connection and TLS identity. `config` is read again after the first wait, so the caller
// must keep it alive until the task ends.
AsyncTask<Unit> GuestReplicator::SetConfig(const GuestReplicatorConfig& config) {
    co_await mDiskReplicator->SetConfig(config.DiskSettings());
    co_await mSourceProxyConnector->SetConfig(config, config.nodeTls);
}

AsyncTask<Unit> GuestReplicator::PrepareRestorePoint(std::uint64_t tag, const RestorePoint& point) {
    try {
        co_await mDiskReplicator->PrepareRestorePoint(tag, point);
    } catch (...) {
        // The disk's error stays nested as the cause of the new one. `point` is used after the
        // wait, so it has to outlive the operation.
        VYR_THROW_NESTED("Failed to start creation of restore point " + ToString(point));
    }
}

AsyncTask<Unit> GuestReplicator::WaitRestorePoint(std::uint64_t tag) {
    try {
        // Takes the tag that was given to PrepareRestorePoint; the tag alone identifies the
        // restore point here.
        co_await mDiskReplicator->WaitRestorePoint(tag);
    } catch (...) {
        VYR_THROW_NESTED("Failed to create restore point.");
    }
}

AsyncTask<Unit> GuestReplicator::CancelRestorePoint(std::uint64_t tag) {
    try {
        co_await mDiskReplicator->CancelRestorePoint(tag);
    } catch (...) {
        // An interruption during the wait is wrapped like other errors, so a caller has to look
        // into the nested cause to recognise it.
        VYR_THROW_NESTED("Failed to cancel restore point creation.");
    }
}

}  // namespace vyr::guest
