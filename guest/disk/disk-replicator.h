#pragma once
// The replication of one guest disk: the disk's entries (real volumes and generated devices) joined
// through one volume multiplexer into one numbered stream toward one target connection.
//
// Producers (the target read loop, each entry's read task and connect/disconnect steps, each
// entry's digest requests, the management calls) queue events; one event loop hands them to the
// multiplexer and, after each, carries out the actions the multiplexer queued: commands for the
// entries' command loops, transfers for the target write loop, congestion window changes and
// restore point bookkeeping. Each producer may have 64 events queued and the transfer queue holds
// 64, so a slow target holds back every entry of the disk.
//
// Run runs every task of the disk until one fails or the run is interrupted. The management calls
// (restore points and settings) may be made from any task while Run runs.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/async-gen-function.h"
#include "async/async-mpsc-event.h"
#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "contracts/enumerations.h"
#include "guest/disk/completion.h"
#include "guest/disk/disk-replicator-records.h"
#include "guest/disk/producer-queue.h"
#include "guest/disk/target-connection.h"
#include "guest/disk/target-transfer.h"
#include "guest/volume/congestion-window-tracker.h"
#include "guest/volume/restore-point.h"
#include "guest/volume/sync/digest-fetcher.h"
#include "guest/volume/volume-multiplexer-actions.h"
#include "guest/volume/volume-multiplexer.h"
#include "guest/volume/volume-replicator-interfaces.h"
#include "threading/spin-locked-shared-ptr.h"
#include "transport/message.h"
#include "win-guest/filter/filter-connection.h"

namespace vyr {
class IAsyncTimers;
class IAsyncTrafficAllocator;
namespace events {
class ICoordinator;
}  // namespace events
}  // namespace vyr

namespace vyr::guest {

class IVolumeSyncQuotaTracker;

struct DiskReplicatorParameters {
    std::uint64_t congestionWindowSize = 0;  // bytes
};

class DiskReplicator {
public:
    // The widest RPO the target's messages carry (seconds).
    static constexpr std::uint64_t kMaxRpo = 0xFFFF;
    static constexpr std::uint64_t kEventsPerProducer = 64;
    static constexpr std::uint64_t kTransferQueueCapacity = 64;
    static constexpr std::uint64_t kReconnectDelayMs = 5000;

    // Throws RuntimeException when there are no entries or the RPO exceeds kMaxRpo.
    DiskReplicator(DiskReplicatorSpec&& spec, const DiskReplicatorParameters& parameters,
                   std::shared_ptr<events::ICoordinator> coordinator,
                   std::shared_ptr<IAsyncTimers> timers,
                   std::shared_ptr<ITargetConnector> targetConnector,
                   std::shared_ptr<IAsyncTrafficAllocator> trafficAllocator,
                   std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker);
    ~DiskReplicator();
    DiskReplicator(const DiskReplicator&) = delete;
    DiskReplicator& operator=(const DiskReplicator&) = delete;

    // Throws RuntimeException when `config` cannot be carried to the target (its RPO exceeds
    // kMaxRpo).
    static void CheckConfig(const DiskReplicatorConfig& config);

    // Runs every task of the disk; ends with the first task's error, or Interrupt when stopped.
    // One run at a time.
    AsyncTask<Unit> Run();

    // The management calls take their arguments by value: a call's task may start after the
    // caller's temporaries are gone.
    // Prepares restore point `tag` (replacing one in progress); ends when the multiplexer has
    // prepared it, with its error or Interrupt otherwise.
    AsyncTask<Unit> PrepareRestorePoint(std::uint64_t tag, RestorePoint point);
    // Ends when restore point `tag`, the one in progress, has been created.
    AsyncTask<Unit> WaitRestorePoint(std::uint64_t tag);
    // Drops the restore point in progress and tells the multiplexer to cancel `tag`; nothing when
    // no restore point is in progress or the disk is not running.
    AsyncTask<Unit> CancelRestorePoint(std::uint64_t tag);
    // Ends when the event loop has applied `config`.
    AsyncTask<Unit> SetConfig(DiskReplicatorConfig config);
    // Saves the state of every real volume through `save`, as the states are at one moment: on
    // the event loop while the disk runs, at once while it does not.
    AsyncTask<Unit> SaveState(VolumeMultiplexer::StateSaver save);

    // {total bytes, dirty bytes} over every entry; nothing while an entry is disconnected or does
    // not tell. Any thread.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> GetSyncState();

    const std::string& Name() const noexcept { return mName; }
    const DiskInfo& Info() const noexcept { return mInfo; }
    // The last traffic type the multiplexer reported. Any thread.
    TrafficType GetTrafficType() const noexcept {
        return static_cast<TrafficType>(mTrafficType.load(std::memory_order_acquire));
    }
    // Only while no run is in progress.
    const VolumeMultiplexer& Multiplexer() const noexcept { return mMultiplexer; }
    const CongestionWindowTracker& Window() const noexcept { return mWindow; }
    const DiskReplicatorConfig& Config() const noexcept { return mConfig; }
    // Events waiting for the event loop. Only inside a task.
    AsyncTask<std::uint64_t> QueuedEvents() { return mEvents.Size(); }

    // ---- records of the queues (public for tests)

    struct TargetMessageEvent {
        Message message;
    };
    struct SourceConnectedEvent {
        std::uint32_t volume = 0;
        std::string session;
        bool mappingActive = false;
    };
    struct SourceMessageEvent {
        std::uint32_t volume = 0;
        FilterMessagePtr message;
    };
    struct CalcHashesRequestEvent {
        std::uint32_t volume = 0;
        std::vector<std::uint64_t> offsets;  // within the volume
        bool restart = false;
        std::shared_ptr<bool> queued;  // set before `done`: whether the request went to the target
        CompletionSignal done;
    };
    struct SourceDisconnectedEvent {
        std::uint32_t volume = 0;
    };
    struct PrepareRestorePointEvent {
        std::uint64_t tag = 0;
        RestorePoint point;
    };
    struct CancelRestorePointEvent {
        std::uint64_t tag = 0;
    };
    struct SetConfigEvent {
        DiskReplicatorConfig config;
        CompletionSignal done;
    };
    struct SaveStateEvent {
        VolumeMultiplexer::StateSaver save;
        CompletionSignal done;
    };
    // The volume's full synchronisation runs again from the source message queued before it.
    struct SourceFullSyncEvent {
        std::uint32_t volume = 0;
    };
    using Event = std::variant<TargetMessageEvent, SourceConnectedEvent, SourceMessageEvent,
                               CalcHashesRequestEvent, SourceDisconnectedEvent,
                               PrepareRestorePointEvent, CancelRestorePointEvent, SetConfigEvent,
                               SaveStateEvent, SourceFullSyncEvent>;

    // Per entry; the index of each alternative is the index of the action it comes from.
    struct ConnectCommand {
        IVolumeReplicator::SynchronizationConfig config;
    };
    struct StartSendingCommand {
        std::uint64_t packetNumber = 0;
    };
    struct ConfirmDeliveryCommand {
        std::uint64_t packetNumber = 0;
    };
    struct EndIntervalCommand {
        std::uint64_t intervalId = 0;
    };
    struct PutDigestsCommand {
        std::uint32_t hashingAlgorithm = 0;
        std::vector<DigestEntry> digests;
    };
    struct PutAllocatedBlocksCommand {
        AllocatedBlocksMap map;
    };
    struct DisconnectCommand {};
    struct EnterSyncTagCommand {
        std::uint64_t tag = 0;
        CompletionSignal entered;
    };
    struct EndDigestSessionCommand {};
    struct ExitSyncTagCommand {
        std::uint64_t tag = 0;
    };
    using Command =
        std::variant<ConnectCommand, StartSendingCommand, ConfirmDeliveryCommand,
                     EndIntervalCommand, PutDigestsCommand, PutAllocatedBlocksCommand,
                     DisconnectCommand, EnterSyncTagCommand, ExitSyncTagCommand,
                     EndDigestSessionCommand>;

private:
    class EntryReplicatorTarget;

    struct Entry {
        std::uint32_t index = 0;
        VolumeInfo volume;
        std::unique_ptr<IVolumeReplicatorConnector> connector;
        ProducerQueue<Command> commands;
        std::uint64_t messageProducer = 0;
        std::uint64_t digestProducer = 0;
        SpinLockedSharedPtr<IVolumeReplicator> replicator;  // while connected
        IVolumeReplicator* source = nullptr;  // the same, for the entry's own tasks
        // Set from the end of a connection until the next one: commands sent meanwhile are not
        // carried out, so nothing waits for them.
        std::atomic<bool> connectionEnded{false};
        // The target's digest sessions that have ended, counted in the order of the entry's
        // commands: the digests routed to the volume before an end have been handed on first.
        std::atomic<std::uint64_t> endedDigestSessions{0};
        // The digest source of the current connection, woken when a session ends.
        SpinLockedSharedPtr<EntryReplicatorTarget> digestTarget;
        // Digests routed to the volume that no connection took (queued when one ended, or sent
        // while none was up). They answer requests that the volume's digest bookkeeping still
        // counts as open, so the next connection is handed them before it starts; a session end
        // forgets them. Touched by the volume loop only, and by the run's end.
        std::vector<PutDigestsCommand> unclaimedDigests;

        void EndDigestSession();
    };

    // The digest requests of one connection of an entry, queued as events of the entry.
    class EntryReplicatorTarget final : public IVolumeSyncDigestSource {
    public:
        EntryReplicatorTarget(DiskReplicator& disk, std::uint32_t volume) noexcept
            : mDisk(disk), mVolume(volume) {}
        AsyncTask<bool> RequestDigests(std::span<const std::uint64_t> offsets, bool retry) override;
        std::uint64_t EndedSessions() const noexcept override;
        AsyncTask<Unit> WaitSessionEnd(std::uint64_t ended) override;
        void WakeSessionWaiter() noexcept { mSessionEnded.Set(); }

    private:
        AsyncMutex mMutex;
        AsyncMpscEvent mSessionEnded;
        DiskReplicator& mDisk;
        const std::uint32_t mVolume;
    };

    struct ActiveRestorePoint {
        std::uint64_t tag = 0;
        RestorePoint point;
        CompletionSignal prepared;               // until the preparation is reported
        std::optional<std::exception_ptr> created;  // an outcome nobody waited for yet
        CompletionSignal createdWaiter;
    };

    AsyncTask<Unit> EventLoop();
    void Dispatch(Event& event);
    void ProcessEvent(TargetMessageEvent& event);
    // What an action leaves to be awaited: a command for one volume, the completion of its sync
    // tag, a transfer for the target.
    struct ActionOutcome {
        std::uint32_t volume = 0;
        std::optional<Command> command;
        std::optional<Completion> entered;
        std::optional<TargetTransfer> transfer;
    };

    // Carries out the queued actions until none is left.
    AsyncTask<Unit> ProcessActions();
    // Carries out an action other than a restore point report as far as it needs no wait.
    ActionOutcome TranslateAction(VolumeMultiplexerAction& action);
    AsyncTask<Unit> OnRestorePointPrepared(std::uint64_t tag, const RestorePoint& point,
                                           bool succeeded);
    AsyncTask<Unit> OnRestorePointCreated(std::uint64_t tag, const RestorePoint& point,
                                          bool succeeded);
    // The active restore point's tag; none while no restore point is active. Under mLock.
    std::optional<std::uint64_t> ActiveRestorePointTag() const;
    void ApplyConfig(const DiskReplicatorConfig& config);

    AsyncTask<Unit> VolumeLoop(Entry& entry);
    AsyncTask<IVolumeReplicatorConnector::Connection> ConnectVolume(
        Entry& entry, const IVolumeReplicator::SynchronizationConfig& config);
    AsyncTask<Unit> CommandLoop(Entry& entry);
    AsyncTask<Unit> VolumeReadLoop(Entry& entry);
    AsyncTask<Unit> ExecuteCommand(Entry& entry, IVolumeReplicator& replicator, Command& command);
    // Drops the commands queued for the entry's connection; each goes through KeepUnexecuted.
    static AsyncTask<Unit> ClearCommands(Entry& entry);
    // What outlives a command that no connection carries out: a digest session end is counted
    // (the target's session is over whatever becomes of the connection) and digests are kept for
    // the next connection.
    static void KeepUnexecuted(Entry& entry, Command& command);

    AsyncTask<Unit> RunTarget();
    AsyncTask<Unit> TargetReadLoop();
    AsyncTask<Unit> TargetWriteLoop();
    // Throws the management "Replication is stopped" error with `text` unless active; call with
    // mLock held.
    void RequireActive(const char* text) const;

    const std::string mName;
    const DiskInfo mInfo;
    const std::uint64_t mWindowSize;
    DiskReplicatorConfig mConfig;  // the event loop's; read by ProcessActions
    bool mFirstSyncPending = true;
    std::atomic<std::uint32_t> mTrafficType{static_cast<std::uint32_t>(TrafficType::DIRTY_TRAFFIC)};
    std::optional<std::uint64_t> mFirstCleanPacket;
    std::int64_t mLastShortTermTicks;
    const std::shared_ptr<events::ICoordinator> mCoordinator;
    const std::shared_ptr<IAsyncTimers> mTimers;
    const std::shared_ptr<ITargetConnector> mTargetConnector;
    const std::shared_ptr<IAsyncTrafficAllocator> mTrafficAllocator;
    std::unique_ptr<ITargetConnection> mTargetConnection;
    ProducerQueue<Event> mEvents{false};
    std::uint64_t mTargetProducer;
    std::uint64_t mManagementProducer;
    // Guards mActive and mActiveRestorePoint; never held across a wait for the event loop.
    AsyncMutex mLock;
    // Keeps management events in the order of their bookkeeping under mLock.
    AsyncMutex mManagementOrder;
    bool mActive = false;
    std::optional<ActiveRestorePoint> mActiveRestorePoint;
    ProducerQueue<TargetTransfer> mTransfers;
    std::uint64_t mTransferProducer;
    VolumeMultiplexerActions mActions;
    VolumeMultiplexer mMultiplexer;
    const std::shared_ptr<IVolumeSyncQuotaTracker> mQuotaTracker;
    CongestionWindowTracker mWindow;
    std::vector<std::unique_ptr<Entry>> mEntries;
};

}  // namespace vyr::guest
