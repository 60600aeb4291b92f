/*
 * Copies the changes of a disk's volumes to one target and brings the target's answers back to the
 * volumes. Volume readers, the target reader and the management calls put events into one queue; a
 * single event loop feeds these to the multiplexer, then turns the actions it asks for into
 * commands for a volume or transfers for the target writer. During a run that loop alone drives
 * the multiplexer, so it has no lock of its own. The running flag and the active restore point are
 * shared with callers and guarded by mLock, while mManagementOrder keeps management events in the
 * order of the changes they stem from. A restore point is first prepared, then waited for, and its
 * outcome may arrive before or after the wait begins.
 */
#include "guest/disk/disk-replicator.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <span>
#include <string>

#include "async/async-context.h"
#include "async/async-timers.h"
#include "async/interrupt.h"
#include "async/task-group.h"
#include "async/time-slice.h"
#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/management-error-category.h"
#include "events/coordinator.h"
#include "guest/guest-error.h"
#include "guest/volume/sync/volume-sync-quota-tracker.h"
#include "platform/little-endian.h"
#include "replication/traffic-allocator.h"
#include "transport/message-bodies.h"
#include "transport/stream-message-header.h"

namespace vyr::guest {
namespace {

// Carried by the system error that RequireActive raises when no run is in progress.
constexpr std::uint32_t kReplicationStopped = 0xF000000A;
// Stride in bytes of the array in a FILTER_PUT_HASHES body: an 8-byte little-endian offset, then
// the digest. Entry 2 therefore starts at byte 80 and its digest at byte 88.
constexpr std::uint64_t kDigestEntrySize = 40;

// Wall-clock time since the epoch in units of 100 nanoseconds, so one second is 10,000,000 ticks
// and 250 ns is cut down to 2. The system clock can be set back, so a later call may return a
// smaller value.
std::int64_t SystemTicks() {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() /
                                     100);
}

// Tells an Interrupt aimed at this task from one that merely reports a completion whose signal was
// dropped. A task without an interruption object counts as not interrupted.
bool CurrentTaskInterrupted() {
    const AsyncContext& current = AsyncContext::Current();
    return current.interruption && current.interruption->IsInterrupted();
}

// Throws and catches at once to get an exception pointer with what VYR_THROW puts into an error.
// The result can be kept in the active restore point or handed to a waiter's signal.
std::exception_ptr RestorePointFailure() {
    try {
        VYR_THROW("Failed to create restore point.");
    } catch (...) {
        return std::current_exception();
    }
}

std::int32_t LogLevelOf(const RestorePoint& point) {
    return std::holds_alternative<LongTermRestorePoint>(point) ? kLogInfo : kLogVerbose;
}

// Logs how a step of restore point `tag` ended: `done` at the point's own level, `failed` as an
// error; each pattern takes the disk's name, the tag and the point.
void LogRestorePointStep(const std::string& disk, std::uint64_t tag, const RestorePoint& point,
                         bool succeeded, string::ConstCharArrayView done,
                         string::ConstCharArrayView failed) {
    GetLoggerFrontend().LogFormat(succeeded ? LogLevelOf(point) : kLogError,
                                  succeeded ? done : failed, disk, tag, point);
}

// Whether the outcome of a step of restore point `tag` concerns the active restore point, whose
// tag is `active` (none: no restore point is active). When another one is active, logs at info
// level that the outcome is ignored: `done` or `failed`, each taking the disk's name, the tag and
// the active tag.
bool ConcernsActiveRestorePoint(const std::string& disk, std::uint64_t tag,
                                std::optional<std::uint64_t> active, bool succeeded,
                                string::ConstCharArrayView done,
                                string::ConstCharArrayView failed) {
    if (!active) {
        return false;
    }
    if (*active != tag) {
        GetLoggerFrontend().LogFormat(kLogInfo, succeeded ? done : failed, disk, tag, *active);
        return false;
    }
    return true;
}

// Keeps the order of the spec, so the volume number the multiplexer uses in its actions is also
// the index into mEntries. Session and packet numbers carry over the point each volume had
// reached.
std::vector<VolumeMultiplexer::EntrySpec> MultiplexerEntries(const DiskReplicatorSpec& spec) {
    std::vector<VolumeMultiplexer::EntrySpec> entries;
    entries.reserve(spec.entries.size());
    for (const VolumeEntrySpec& entry : spec.entries) {
        entries.push_back({entry.volume, entry.state.session, entry.state.packetNumbers});
    }
    return entries;
}

// Hands its argument back so that the checks can run inside the constructor's initializer list,
// ahead of the constructor body that moves the connectors out of the spec.
const DiskReplicatorSpec& CheckedSpec(const DiskReplicatorSpec& spec) {
    if (spec.entries.empty()) {
        VYR_THROW("Invalid disk replicator configuration: no volumes configured.");
    }
    DiskReplicator::CheckConfig(spec.settings);
    return spec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and run

DiskReplicator::DiskReplicator(DiskReplicatorSpec&& spec, const DiskReplicatorParameters& parameters,
                               std::shared_ptr<events::ICoordinator> coordinator,
                               std::shared_ptr<IAsyncTimers> timers,
                               std::shared_ptr<ITargetConnector> targetConnector,
                               std::shared_ptr<IAsyncTrafficAllocator> trafficAllocator,
                               std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker)
    : mName(CheckedSpec(spec).name),
      mInfo(spec.info),
      mWindowSize(parameters.congestionWindowSize),
      mConfig(spec.settings),
      mLastShortTermTicks(SystemTicks()),
      mCoordinator(std::move(coordinator)),
      mTimers(std::move(timers)),
      mTargetConnector(std::move(targetConnector)),
      mTrafficAllocator(std::move(trafficAllocator)),
      mTargetProducer(mEvents.AddProducer(kEventsPerProducer)),
      mManagementProducer(mEvents.AddProducer(kEventsPerProducer)),
      mTransferProducer(mTransfers.AddProducer(kTransferQueueCapacity)),
      mMultiplexer(mActions, mActions, std::string(spec.name), MultiplexerEntries(spec)),
      mQuotaTracker(std::move(quotaTracker)),
      mWindow(CongestionWindowTracker::CapacityFor(mWindowSize)) {
    // Index, volume and connector all come from position i, which must stay equal to the
    // multiplexer's volume number: actions are routed with mEntries.at(volume).
    for (std::size_t i = 0; i < spec.entries.size(); ++i) {
        auto entry = std::make_unique<Entry>();
        entry->index = static_cast<std::uint32_t>(i);
        entry->volume = spec.entries[i].volume;
        entry->connector = std::move(spec.entries[i].connector);
        // Unbounded, so the event loop does not wait for room when it pushes a command. With a
        // limit it could wait for a volume that is itself waiting for room in mEvents, and neither
        // would go on. This is producer 0, the number ProcessActions pushes with.
        entry->commands.AddProducer(ProducerQueue<Command>::kUnbounded);
        // Digest requests and stream messages come from different tasks of one volume, so each
        // kind gets its own producer in the shared queue. A backlog of messages then does not use
        // up the share of the requests.
        entry->digestProducer = mEvents.AddProducer(kEventsPerProducer);
        entry->messageProducer = mEvents.AddProducer(kEventsPerProducer);
        mEntries.push_back(std::move(entry));
    }
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [DiskReplicator] Created, %2% entries", mName,
                                  mEntries.size());
}

DiskReplicator::~DiskReplicator() = default;

// Accepts an RPO equal to kMaxRpo and refuses anything above it. Both the constructor and
// SetConfig call it before a value is taken over, which is why ApplyConfig makes no check.
void DiskReplicator::CheckConfig(const DiskReplicatorConfig& config) {
    if (config.rpo > kMaxRpo) {
        VYR_THROW("Invalid RPO value: " + std::to_string(config.rpo) +
                  " seconds exceeds the maximum of " + std::to_string(kMaxRpo) + " seconds.");
    }
}

// Runs until a loop fails or the task is interrupted; there is no normal return. Once it has
// ended, another call may start a new run, which goes on from the state the multiplexer holds. A
// call during a run throws.
AsyncTask<Unit> DiskReplicator::Run() {
    {
        auto lock = co_await mLock.Lock();
        if (mActive) {
            VYR_THROW("The disk replicator " + mName + " is already running.");
        }
        // Tested and set under one lock, so of two simultaneous calls just one can start. From
        // here on management calls are accepted and SaveState leaves the multiplexer to the event
        // loop.
        mActive = true;
    }
    // Every run closes the queue at its end, so it has to be opened again before the loops that
    // use it are launched.
    co_await mEvents.SetOpen(true);
    std::exception_ptr error;
    {
        TaskGroup group;
        for (const std::unique_ptr<Entry>& entry : mEntries) {
            // The task outlives this iteration, so it gets a pointer of its own. Entries sit
            // behind unique_ptr in mEntries, which keeps the address valid for the whole run.
            Entry* e = entry.get();
            group.Launch([this, e] { return VolumeLoop(*e); }, "volume-replication");
        }
        group.Launch([this] { return RunTarget(); }, "disk-replication-target");
        group.Launch([this] { return EventLoop(); }, "disk-replication");
        try {
            co_await group.Wait();
        } catch (...) {
            // Stored instead of handled here because a coroutine cannot await inside a catch
            // block, and the cleanup below awaits. Leaving the scope also destroys the group
            // before the shared state is taken apart.
            error = std::current_exception();
        }
    }
    std::optional<ActiveRestorePoint> dropped;
    {
        auto lock = co_await mLock.Lock();
        // The flag falls and the restore point goes under the same lock. A prepare call that gets
        // the lock earlier has its point dropped here, and one that gets it later is refused by
        // RequireActive, so no caller is left waiting for a run that has ended.
        mActive = false;
        dropped = std::move(mActiveRestorePoint);
        // Moving from an optional leaves it engaged, so without the reset the disk would still
        // appear to have an active restore point.
        mActiveRestorePoint.reset();
    }
    dropped.reset();  // its waiters end with Interrupt
    // Nothing queued for this run may reach a later one.
    co_await mEvents.SetOpen(false);
    co_await mTransfers.Clear();
    for (const std::unique_ptr<Entry>& entry : mEntries) {
        // Clearing the commands puts digest answers that were not executed into unclaimedDigests.
        // Those are meant for the next connection within the same run, so the list is emptied
        // after this call and not before it.
        co_await ClearCommands(*entry);
        entry->unclaimedDigests.clear();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    // Reached when the group ended without an error. The caller then gets an Interrupt, so a
    // finished run is not mistaken for a success.
    ThrowInterrupt();
}

// Adds up the pairs of the volumes: (10, 100) and (5, 50) give (15, 150). One volume that is not
// connected or has no state makes the whole result empty, since a partial sum would look like that
// of the full disk. The volumes are read one after another, so the sum is no snapshot of a single
// moment.
std::optional<std::pair<std::uint64_t, std::uint64_t>> DiskReplicator::GetSyncState() {
    std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
    for (const std::unique_ptr<Entry>& entry : mEntries) {
        // The shared pointer keeps the replicator alive for this pass even if VolumeLoop takes it
        // out of the entry meanwhile.
        const std::shared_ptr<IVolumeReplicator> replicator = entry->replicator.Load();
        if (!replicator) {
            return std::nullopt;
        }
        const auto state = replicator->GetSyncState();
        if (!state) {
            return std::nullopt;
        }
        sum.first += state->first;
        sum.second += state->second;
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Event loop

AsyncTask<Unit> DiskReplicator::EventLoop() {
    auto& log = GetLoggerFrontend();
    log.LogFormat(kLogVerbose, "[%1%] [VolumeMultiplexer] Starting", mMultiplexer.DiskName());
    // Starts the disk by queueing a connect action for each volume the multiplexer does not count
    // as connected. ProcessActions turns these into the ConnectCommand that every VolumeLoop waits
    // for; without them no volume would leave its disconnected state.
    for (std::uint32_t i = 0; i < mMultiplexer.VolumeCount(); ++i) {
        if (!mMultiplexer.Connected(i)) {
            mActions.Connect(i);
        }
    }
    co_await ProcessActions();
    for (;;) {
        co_await YieldTimeSlice();
        // One event at a time, and all actions that follow from it are carried out before the next
        // is taken. The multiplexer, the congestion window and mConfig are therefore touched by
        // one task during a run.
        Event event = co_await mEvents.Pop();
        if (log.IsEnabled(kLogVerbose)) {
            const std::uint64_t size = co_await mEvents.Size();
            log.LogFormat(kLogVerbose, "[%1%] [DiskReplicator] Event: %2%, queue size: %3%", mName,
                          event.index(), size);
        }
        Dispatch(event);
        co_await ProcessActions();
    }
}

// Feeds one event to the multiplexer without awaiting anything; the actions that result are left
// in mActions for ProcessActions. The case numbers are positions in the Event variant, so a change
// to its order must be repeated here.
void DiskReplicator::Dispatch(Event& event) {
    switch (event.index()) {
        case 0:
            ProcessEvent(std::get<0>(event));
            break;
        case 1: {
            auto& e = std::get<1>(event);
            mMultiplexer.OnSourceConnected(e.volume, std::move(e.session), e.mappingActive);
            break;
        }
        case 2: {
            auto& e = std::get<2>(event);
            mMultiplexer.OnSourceMessage(e.volume, *e.message);
            break;
        }
        case 3: {
            auto& e = std::get<3>(event);
            const bool queued =
                mMultiplexer.OnSourceCalcHashes(e.volume, std::move(e.offsets), e.restart);
            if (e.queued) {
                *e.queued = queued;
            }
            // Signalled after the result has been written, because RequestDigests reads the flag
            // as soon as it wakes up.
            e.done.Succeed();
            break;
        }
        case 4:
            mMultiplexer.OnSourceDisconnected(std::get<4>(event).volume);
            break;
        // Unlike settings and saved states, this event carries no completion. The outcome comes
        // back as one of the actions 17 to 20, possibly after many other events.
        case 5: {
            auto& e = std::get<5>(event);
            mMultiplexer.PrepareRestorePoint(e.tag, std::move(e.point));
            break;
        }
        case 6:
            mMultiplexer.CancelRestorePoint(std::get<6>(event).tag);
            break;
        case 7: {
            auto& e = std::get<7>(event);
            ApplyConfig(e.config);
            e.done.Succeed();
            break;
        }
        case 8: {
            auto& e = std::get<8>(event);
            mMultiplexer.StoreState(e.save);
            e.done.Succeed();
            break;
        }
        case 9:
            mMultiplexer.OnSourceFullSyncStarted(std::get<9>(event).volume);
            break;
        default:
            // Also catches a variant left without a value by an exception, whose index is
            // std::variant_npos.
            throw std::bad_variant_access();
    }
}

// Decodes a message of the target and passes its contents to the multiplexer. A malformed body
// throws out of the event loop; a message of a type not listed here is ignored.
void DiskReplicator::ProcessEvent(TargetMessageEvent& event) {
    const Message& message = event.message;
    switch (MessageHeader::Type(message)) {
        case protocol::FILTER_START_SENDING:
            mMultiplexer.OnTargetStartSending(
                ReadBody<ProtocolFilterStartSending>(message).lastPacketNumber);
            break;
        case protocol::FILTER_DELIVERY_CONFIRM: {
            // Ends the first synchronization once the packet that closed the first clean interval
            // is confirmed. With mFirstCleanPacket at 120, a confirmation of 119 leaves it pending
            // and 120 completes it, provided the multiplexer has sent that far. The flag is
            // cleared before the coordinator is told, so later confirmations do not report it
            // again.
            const std::uint64_t confirmed = ReadBody<ProtocolFilterDeliveryConfirm>(message).packetNumber;
            // A confirmation beyond what was sent is refused below; it completes nothing.
            if (mFirstSyncPending && mFirstCleanPacket && confirmed >= *mFirstCleanPacket &&
                confirmed <= mMultiplexer.Sent()) {
                mFirstSyncPending = false;
                mFirstCleanPacket.reset();
                if (mCoordinator) {
                    mCoordinator->onFirstSyncCompleted(mName, FirstSyncState::SUCCEED);
                }
            }
            mMultiplexer.OnTargetDeliveryConfirm(confirmed);
            break;
        }
        case protocol::FILTER_PUT_ALLOCATED_BLOCKS: {
            // The reader refuses a body shorter than its 9 fixed bytes plus the map it declares.
            const auto body = ReadBody<ProtocolFilterPutAllocatedBlocks>(message);
            const std::uint64_t size = body.blocksMap.size;
            // Rounds the bits up to whole bytes: 17 bits need (17 + 7) / 8 = 3, so a map of 2
            // bytes is refused and one of 3 or more is accepted. The sum is made in 64 bits so
            // that a large bit count cannot wrap around and pass.
            if (size < (std::uint64_t{body.bitsCount} + 7) / 8) {
                VYR_THROW("Invalid block map size. The actual size " + std::to_string(size) +
                          " is smaller than required to store allocation state for " +
                          std::to_string(body.bitsCount) + " bits.");
            }
            std::optional<std::span<const std::uint8_t>> map;
            // A map flagged as zero data is passed on as absent, with just its bit count.
            // Otherwise the span points into the message, which lives until the event loop is done
            // with this event.
            if (body.blocksMap.isZeroData == 0) {
                map = std::span<const std::uint8_t>(body.blocksMap.data, size);
            }
            mMultiplexer.PutAllocatedBlocks(map, body.bitsCount);
            break;
        }
        case protocol::FILTER_PUT_HASHES: {
            const auto body = ReadBody<ProtocolFilterPutHashes>(message);
            std::vector<DigestEntry> digests(body.count);
            for (std::uint32_t i = 0; i < body.count; ++i) {
                const std::uint8_t* at = body.hashes + i * kDigestEntrySize;
                // Read as little-endian whatever the byte order of the host, and without asking
                // for alignment of the received body.
                digests[i].offset = platform::LoadLe64(at);
                std::memcpy(digests[i].digest.data(), at + 8, digests[i].digest.size());
            }
            mMultiplexer.PutHashes(body.hashingAlgorithm, std::move(digests));
            break;
        }
        default:
            break;
    }
}

// Takes over the fields that differ and logs each change. The two synchronization flags reach a
// volume with its next ConnectCommand, so a volume that is already connected keeps the old ones,
// while the RPO goes out with the next transfer that carries it.
void DiskReplicator::ApplyConfig(const DiskReplicatorConfig& config) {
    auto& log = GetLoggerFrontend();
    if (config.calcDigests != mConfig.calcDigests) {
        log.LogFormat(kLogInfo, "[%1%] [DiskReplicator] Digest calculation: %2% -> %3%", mName,
                      mConfig.calcDigests ? 1 : 0, config.calcDigests ? 1 : 0);
        mConfig.calcDigests = config.calcDigests;
    }
    if (config.cleanUnallocated != mConfig.cleanUnallocated) {
        log.LogFormat(kLogInfo, "[%1%] [DiskReplicator] Unallocated cleaning: %2% -> %3%", mName,
                      mConfig.cleanUnallocated ? 1 : 0, config.cleanUnallocated ? 1 : 0);
        mConfig.cleanUnallocated = config.cleanUnallocated;
    }
    if (config.rpo != mConfig.rpo) {
        log.LogFormat(kLogInfo, "[%1%] [DiskReplicator] RPO: %2%s -> %3%s", mName, mConfig.rpo,
                      config.rpo);
        mConfig.rpo = config.rpo;
    }
}

// ---------------------------------------------------------------------------------------------
// Actions

AsyncTask<Unit> DiskReplicator::ProcessActions() {
    std::deque<VolumeMultiplexerAction>& queue = mActions.Queue();
    while (!queue.empty()) {
        // The action stays at the front while it is carried out, and parts of it may be moved out.
        // A deque keeps references to its elements valid when more are appended at the end, so
        // actions added meanwhile do no harm and are handled in this same loop.
        VolumeMultiplexerAction& action = queue.front();
        switch (action.index()) {
            // The four restore point outcomes are handled here because they must await mLock.
            // TranslateAction cannot await and rejects these numbers as invalid.
            case 17:
                co_await OnRestorePointPrepared(std::get<17>(action).tag, std::get<17>(action).point,
                                                true);
                break;
            case 18:
                co_await OnRestorePointPrepared(std::get<18>(action).tag, std::get<18>(action).point,
                                                false);
                break;
            case 19:
                co_await OnRestorePointCreated(std::get<19>(action).tag, std::get<19>(action).point,
                                               true);
                break;
            case 20:
                co_await OnRestorePointCreated(std::get<20>(action).tag, std::get<20>(action).point,
                                               false);
                break;
            default: {
                // The values handed on are named locals: none is a temporary of the awaits.
                ActionOutcome outcome = TranslateAction(action);
                if (outcome.command) {
                    Command command = std::move(*outcome.command);
                    co_await mEntries.at(outcome.volume)->commands.Push(0, std::move(command));
                }
                if (outcome.entered) {
                    // Nothing further is carried out until the volume stands at the tag. A volume
                    // whose connection ends first drops the command; its disconnection, which
                    // follows, counts as having reached the tag, so the disk goes on.
                    bool dropped = mEntries.at(outcome.volume)->connectionEnded.load();
                    // VolumeLoop raises connectionEnded before it clears the commands. If the flag
                    // is down, the clear still to come destroys the signal and ends the wait
                    // below. If it is up, the command may have been pushed after the clear, and
                    // VolumeLoop takes it after announcing the disconnection, which may need room
                    // in the queue that this loop would not be emptying.
                    if (!dropped) {
                        try {
                            co_await outcome.entered->Wait();
                        } catch (const Interrupt&) {
                            // The same exception means two things here. If this task was
                            // interrupted, it must pass through and end the loop; otherwise the
                            // signal was destroyed along with its command.
                            if (CurrentTaskInterrupted()) {
                                throw;
                            }
                            dropped = true;
                        }
                    }
                    if (dropped) {
                        GetLoggerFrontend().LogFormat(
                            kLogWarning,
                            "[%1%] [DiskReplicator] [%2%] Sync tag not entered: the volume's "
                            "connection ended",
                            mName, mEntries.at(outcome.volume)->volume.GetName());
                    }
                }
                if (outcome.transfer) {
                    TargetTransfer transfer = std::move(*outcome.transfer);
                    // This queue has a capacity, so a target that takes messages slowly holds up
                    // the event loop here. The event queue then fills, and the volume readers have
                    // to wait in turn.
                    co_await mTransfers.Push(mTransferProducer, std::move(transfer));
                }
                break;
            }
        }
        queue.pop_front();
    }
}

// Turns an action into at most one volume command or one target transfer and leaves the pushing to
// ProcessActions, since it cannot await. Some actions yield neither and just change the window,
// the traffic type or the log. The case numbers are positions in VolumeMultiplexerAction.
DiskReplicator::ActionOutcome DiskReplicator::TranslateAction(VolumeMultiplexerAction& action) {
    auto& log = GetLoggerFrontend();
    const auto rpo = static_cast<std::int32_t>(mConfig.rpo);
    ActionOutcome outcome;
    auto command = [&outcome](std::uint32_t volume, Command value) {
        outcome.volume = volume;
        outcome.command = std::move(value);
    };
    switch (action.index()) {
        case 0:
            command(std::get<0>(action).volume,
                    ConnectCommand{{mConfig.calcDigests, mConfig.cleanUnallocated}});
            break;
        case 1: {
            auto& a = std::get<1>(action);
            command(a.volume, StartSendingCommand{a.volumePacketNumber});
            break;
        }
        case 2: {
            auto& a = std::get<2>(action);
            command(a.volume, ConfirmDeliveryCommand{a.volumePacketNumber});
            break;
        }
        case 3: {
            auto& a = std::get<3>(action);
            command(a.volume, EndIntervalCommand{a.tag});
            break;
        }
        case 4: {
            auto& a = std::get<4>(action);
            command(a.volume, PutDigestsCommand{a.hashingAlgorithm, std::move(a.digests)});
            break;
        }
        case 5: {
            auto& a = std::get<5>(action);
            command(a.volume, PutAllocatedBlocksCommand{std::move(a.map)});
            break;
        }
        case 6:
            command(std::get<6>(action).volume, DisconnectCommand{});
            break;
        case 7: {
            auto& a = std::get<7>(action);
            // The signal travels inside the command and the other half stays with ProcessActions,
            // which waits on it. If the command is destroyed without being executed, the signal
            // goes too and the wait ends with Interrupt.
            auto [entered, signal] = Completion::Make();
            command(a.volume, EnterSyncTagCommand{a.tag, std::move(signal)});
            outcome.entered.emplace(std::move(entered));
            break;
        }
        case 8: {
            auto& a = std::get<8>(action);
            command(a.volume, ExitSyncTagCommand{a.tag});
            break;
        }
        case 9:
        case 10: {
            // Gives back quota recorded by action 22. If packet 7 was added with 4096 bytes and
            // the window returns those 4096 on its confirmation or rollback, that amount is
            // released in the tracker. A result of zero, or having no tracker, leaves nothing to
            // release.
            const std::uint64_t bytes =
                action.index() == 9 ? mWindow.Confirm(std::get<9>(action).packetNumber)
                                    : mWindow.Rollback(std::get<10>(action).packetNumber);
            if (bytes != 0 && mQuotaTracker) {
                mQuotaTracker->Release(bytes);
            }
            break;
        }
        case 11:
            outcome.transfer = transfer::StartCalcHashes{std::get<11>(action).calculationId};
            break;
        case 12:
            outcome.transfer = transfer::CalcHashes{std::get<12>(action).offsets};
            break;
        case 13:
            outcome.transfer = transfer::StopCalcHashes{};
            break;
        case 14: {
            auto& a = std::get<14>(action);
            // Makes the intervals adjoin: one that ends at tick 1600 is followed by one that
            // starts at 1600. The first starts at the time the object was constructed.
            const std::int64_t previous = mLastShortTermTicks;
            const std::int64_t now = SystemTicks();
            mLastShortTermTicks = now;
            if (mFirstSyncPending) {
                // Remembers where the current unbroken series of clean intervals began. Clean ones
                // at packets 100 and 110 keep 100; one of another traffic type at 120 forgets it,
                // and a clean one at 130 sets 130. The first sync is thus complete when the target
                // confirms a packet after which no other traffic has been noted.
                if (a.traffic != TrafficType::CLEAN_TRAFFIC) {
                    mFirstCleanPacket.reset();
                } else if (!mFirstCleanPacket) {
                    mFirstCleanPacket = a.packetNumber;
                }
            }
            log.LogFormat(kLogVerbose,
                          "[%1%] [DiskReplicator] Created short term restore point %2% - %3%, traffic: %4%",
                          mName, previous, now, a.traffic);
            outcome.transfer = transfer::EndShortTermInterval{
                a.packetNumber, previous, now, static_cast<std::int32_t>(a.traffic), rpo};
            break;
        }
        case 15: {
            auto& a = std::get<15>(action);
            // Logged ahead of the transfer below, which moves the id out of the action.
            log.LogFormat(kLogInfo, "[%1%] [DiskReplicator] Created long term restore point, id: %2%.",
                          mName, a.id);
            outcome.transfer = transfer::CreateLongTermRestorePoint{
                a.packetNumber, SystemTicks(), static_cast<std::int32_t>(a.traffic), std::move(a.id),
                static_cast<std::int32_t>(a.type)};
            break;
        }
        case 16:
            log.LogFormat(kLogError,
                          "[%1%] [DiskReplicator] Failed to create long-term restore point, id: %2%",
                          mName, std::get<16>(action).id);
            break;
        case 21: {
            auto& a = std::get<21>(action);
            const std::int64_t now = SystemTicks();
            log.LogFormat(kLogInfo, "[%1%] [DiskReplicator] Traffic marker: %2%, traffic: %3%", mName,
                          now, a.traffic);
            outcome.transfer =
                transfer::SetMarker{a.packetNumber, now, static_cast<std::int32_t>(a.traffic), rpo};
            break;
        }
        case 22: {
            auto& a = std::get<22>(action);
            // The quota stays in use in the tracker until the window gives it back.
            const std::uint64_t quota = a.release.Detach();
            // A packet without quota is not recorded, as it would have nothing to give back on
            // confirmation or rollback.
            if (quota != 0) {
                mWindow.Add(a.packetNumber, quota);
            }
            outcome.transfer = transfer::TakeTransaction{
                a.packetNumber, SystemTicks(), static_cast<std::int32_t>(a.traffic), rpo,
                a.diskOffset,   std::move(a.header), std::move(a.data)};
            break;
        }
        case 23:
            mTrafficType.store(static_cast<std::uint32_t>(std::get<23>(action).traffic),
                               std::memory_order_release);
            break;
        // Sent through the volume's command queue like the digests of action 4, so the end of the
        // session is counted after the answers queued ahead of it have been handled.
        case 24:
            command(std::get<24>(action).volume, EndDigestSessionCommand{});
            break;
        default:
            VYR_THROW("Invalid action: " + std::to_string(action.index()));
    }
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// Volumes

AsyncTask<Unit> DiskReplicator::VolumeLoop(Entry& entry) {
    auto& log = GetLoggerFrontend();
    // Each pass covers one connection: wait for a ConnectCommand, connect, run the three tasks
    // until they end, drop what is left and announce the disconnection. A reconnect needs a new
    // ConnectCommand from the multiplexer.
    for (;;) {
        co_await YieldTimeSlice();
        Command command = co_await entry.commands.Pop();
        if (command.index() != 0) {
            // Command 9, the end of a digest session, still takes effect in KeepUnexecuted, so it
            // is not reported as skipped.
            if (command.index() != 9) {
                log.LogFormat(kLogInfo,
                              "[%1%] [DiskReplicator] [%2%] Skipping command %3% in disconnected state",
                              mName, entry.volume.GetName(), command.index());
            }
            KeepUnexecuted(entry, command);
            continue;
        }
        IVolumeReplicatorConnector::Connection connection =
            co_await ConnectVolume(entry, std::get<0>(command).config);
        // Lowered before the connected event is queued. Otherwise the event loop could take a sync
        // tag meant for the new connection as dropped and not wait for it.
        entry.connectionEnded.store(false);
        std::shared_ptr<IVolumeReplicator> replicator(std::move(connection.replicator));
        entry.replicator.Exchange(replicator);
        // A plain pointer for the tasks of this connection, which the local shared pointer keeps
        // valid. It is set back to null before that pointer is released.
        entry.source = replicator.get();
        std::exception_ptr failure;
        try {
            // Before the connection can ask for digests: the answers it never saw settle the
            // requests they belong to, so that none of its own answers is taken for one of them.
            std::vector<PutDigestsCommand> unclaimed = std::move(entry.unclaimedDigests);
            entry.unclaimedDigests.clear();
            for (PutDigestsCommand& digests : unclaimed) {
                co_await replicator->PutDigests(digests.hashingAlgorithm, digests.digests);
            }
            // Connected, message and disconnected events of a volume all use messageProducer, so
            // they stay in that order. The read loop starts after this push, so no message can
            // come ahead of the connection it belongs to.
            Event connected = SourceConnectedEvent{entry.index, std::move(connection.state.session),
                                                   connection.state.mappingActive};
            co_await mEvents.Push(entry.messageProducer, std::move(connected));
            // The connection's tasks end together; their errors end the connection only.
            TaskGroup group(true);
            group.Launch([replicator] { return replicator->Start(); }, "volume-replicator");
            group.Launch([this, &entry] { return VolumeReadLoop(entry); }, "volume-replicator-read");
            group.Launch([this, &entry] { return CommandLoop(entry); }, "volume-replicator-command");
            co_await group.Wait();
        } catch (...) {
            failure = std::current_exception();
        }
        // Done after failures as well, so that the entry keeps no reference to a replicator that
        // is going away. The failure, for example an interruption of this loop, is rethrown
        // afterwards and ends the loop without announcing a disconnection.
        entry.source = nullptr;
        entry.replicator.Exchange(nullptr);
        entry.digestTarget.Exchange(nullptr);
        replicator.reset();
        if (failure) {
            std::rethrow_exception(failure);
        }
        // The commands left for this connection go with it before its end is announced: the event
        // loop may be waiting for one of them (a sync tag to enter) and so take no announcement.
        entry.connectionEnded.store(true);
        co_await ClearCommands(entry);
        Event disconnected = SourceDisconnectedEvent{entry.index};
        co_await mEvents.Push(entry.messageProducer, std::move(disconnected));
    }
}

AsyncTask<Unit> DiskReplicator::ClearCommands(Entry& entry) {
    // The dropped commands are destroyed when this function ends, along with the signals they
    // hold. That is what releases an event loop waiting for a sync tag.
    std::vector<Command> dropped = co_await entry.commands.Clear();
    for (Command& command : dropped) {
        KeepUnexecuted(entry, command);
    }
}

// A request left counted as unanswered would make the next pass take its own request's answer for
// that one's and wait out a retry: it is settled by its answer, or forgotten with its session.
void DiskReplicator::KeepUnexecuted(Entry& entry, Command& command) {
    // The end of a session makes the answers kept so far pointless, while later ones belong to a
    // new session. From the dropped commands digests A, end, digests B, just B is kept and one
    // ended session is counted.
    if (std::holds_alternative<EndDigestSessionCommand>(command)) {
        entry.unclaimedDigests.clear();
        entry.EndDigestSession();
    } else if (auto* digests = std::get_if<PutDigestsCommand>(&command)) {
        entry.unclaimedDigests.push_back(std::move(*digests));
    }
}

AsyncTask<IVolumeReplicatorConnector::Connection> DiskReplicator::ConnectVolume(
    Entry& entry, const IVolumeReplicator::SynchronizationConfig& config) {
    // Tries until a connection yields a replicator, pausing for kReconnectDelayMs after an attempt
    // that gave none or failed. An interruption or a guest error breaks off the retries and leaves
    // VolumeLoop as well.
    for (;;) {
        co_await YieldTimeSlice();
        // Every attempt gets a new target, so a connection that failed halfway shares no state
        // with the next one.
        auto target = std::make_shared<EntryReplicatorTarget>(*this, entry.index);
        std::exception_ptr failure;
        try {
            IVolumeReplicatorConnector::Connection connection =
                co_await entry.connector->Connect(target, config);
            if (connection.replicator) {
                // Stored once the attempt has succeeded, so that EndDigestSession wakes the waiter
                // of the connection in use.
                entry.digestTarget.Exchange(std::move(target));
                co_return std::move(connection);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Checked before the logging, so that stopping the disk does not leave a connection
            // error in the log.
            if (CurrentTaskInterrupted()) {
                std::rethrow_exception(failure);
            }
            LogException(GetLoggerFrontend(), kLogError, failure,
                         "Failed to connect to replicator " + entry.volume.GetName());
            if (IsGuestError(failure)) {
                std::rethrow_exception(failure);
            }
        }
        const std::unique_ptr<IAsyncTimer> timer = mTimers->Create();
        co_await timer->Wait(kReconnectDelayMs);
    }
}

AsyncTask<Unit> DiskReplicator::CommandLoop(Entry& entry) {
    for (;;) {
        co_await YieldTimeSlice();
        // Commands are executed one by one in the order they were queued, so a slow one delays
        // those behind it.
        Command command = co_await entry.commands.Pop();
        co_await ExecuteCommand(entry, *entry.source, command);
    }
}

AsyncTask<Unit> DiskReplicator::ExecuteCommand(Entry& entry, IVolumeReplicator& replicator,
                                               Command& command) {
    switch (command.index()) {
        // VolumeLoop has consumed the ConnectCommand that opened this connection. A second one
        // contradicts the state of the volume, and the error ends the connection.
        case 0:
            VYR_THROW("Unable to connect volume " + entry.volume.GetName() +
                      ": it is already connected.");
        case 1:
            co_await replicator.StartSending(std::get<1>(command).packetNumber);
            break;
        case 2:
            co_await replicator.ConfirmDelivery(std::get<2>(command).packetNumber);
            break;
        case 3:
            co_await replicator.EndInterval(std::get<3>(command).intervalId);
            break;
        case 4: {
            auto& c = std::get<4>(command);
            co_await replicator.PutDigests(c.hashingAlgorithm, c.digests);
            break;
        }
        case 5:
            co_await replicator.PutAllocatedBlocks(std::move(std::get<5>(command).map));
            break;
        case 6:
            break;
        case 7: {
            auto& c = std::get<7>(command);
            // The event loop carries out no further action until the signal below is given, which
            // must not happen before the volume stands at the tag. If this call throws, the signal
            // is destroyed with the command and the wait ends as a dropped one.
            co_await replicator.EnterSyncTag(c.tag);
            c.entered.Succeed();
            break;
        }
        case 8:
            co_await replicator.ExitSyncTag(std::get<8>(command).tag);
            break;
        case 9:
            entry.EndDigestSession();
            break;
        default:
            VYR_THROW("Invalid insert action: " + std::to_string(command.index()));
    }
}

AsyncTask<Unit> DiskReplicator::VolumeReadLoop(Entry& entry) {
    IVolumeReplicator::MessageReader reader = entry.source->ReadMessage();
    for (;;) {
        co_await YieldTimeSlice();
        std::optional<FilterMessagePtr> message = co_await reader();
        // A replicator's stream has no regular end. Throwing makes the task group end the other
        // two tasks and with them the connection.
        if (!message) {
            VYR_THROW("The packet stream of " + entry.volume.GetName() + " ended.");
        }
        Event event = SourceMessageEvent{entry.index, std::move(*message)};
        co_await mEvents.Push(entry.messageProducer, std::move(event));
        // Right behind the message it starts from, so that the volume's mapping state follows
        // the stream's order (a later CLEAN turns it off again).
        if (entry.source->TakeFullSyncStart()) {
            Event started = SourceFullSyncEvent{entry.index};
            co_await mEvents.Push(entry.messageProducer, std::move(started));
        }
    }
}

// Counts first and wakes afterwards: a woken waiter reads the counter again and would go back to
// sleep if it had not changed yet. Without a connection there is no target to wake, but the
// session is still counted.
void DiskReplicator::Entry::EndDigestSession() {
    endedDigestSessions.fetch_add(1, std::memory_order_acq_rel);
    if (const std::shared_ptr<EntryReplicatorTarget> target = digestTarget.Load()) {
        target->WakeSessionWaiter();
    }
}

// Asks the event loop to queue a digest calculation for these offsets and returns whether the
// multiplexer took it. The offsets are copied into the event, since the span refers to memory of
// the caller.
AsyncTask<bool> DiskReplicator::EntryReplicatorTarget::RequestDigests(
    std::span<const std::uint64_t> offsets, bool retry) {
    auto [done, signal] = Completion::Make();
    // Shared with the event because this coroutine may be interrupted and gone by the time the
    // event loop writes the answer.
    auto queued = std::make_shared<bool>(false);
    {
        // Held for the push alone, so that requests enter the queue one at a time through the
        // volume's digest producer. The answer is awaited without it, and another request can be
        // queued meanwhile.
        auto lock = co_await mMutex.Lock();
        Entry& entry = *mDisk.mEntries.at(mVolume);
        Event event = CalcHashesRequestEvent{
            mVolume, std::vector<std::uint64_t>(offsets.begin(), offsets.end()), retry, queued,
            std::move(signal)};
        co_await mDisk.mEvents.Push(entry.digestProducer, std::move(event));
    }
    co_await done.Wait();
    co_return *queued;
}

std::uint64_t DiskReplicator::EntryReplicatorTarget::EndedSessions() const noexcept {
    return mDisk.mEntries.at(mVolume)->endedDigestSessions.load(std::memory_order_acquire);
}

// Returns once more sessions have ended than the caller had read from EndedSessions. With 3 passed
// in, it waits while the counter is 3 or less and returns at 4, or at once if that end has already
// come. The loop checks the counter again after each wake-up.
AsyncTask<Unit> DiskReplicator::EntryReplicatorTarget::WaitSessionEnd(std::uint64_t ended) {
    while (EndedSessions() <= ended) {
        co_await mSessionEnded;
    }
}

// ---------------------------------------------------------------------------------------------
// Target

AsyncTask<Unit> DiskReplicator::RunTarget() {
    // The replicator behind the connector refuses a new stream while an older one of the same
    // replication is open, so the previous run's connection goes first.
    mTargetConnection.reset();
    // There is a single attempt: unlike a volume, which is retried, a target that cannot be
    // connected ends the run.
    std::unique_ptr<ITargetConnection> connection = co_await mTargetConnector->Connect();
    // Kept in the object because the read and write loops share this connection. It remains after
    // the run and is closed when the next run begins or the object is destroyed.
    mTargetConnection = std::move(connection);
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [DiskReplicator] Target connected", mName);
    TaskGroup group;
    group.Launch([this] { return TargetReadLoop(); }, "read-target");
    group.Launch([this] { return TargetWriteLoop(); }, "write-target");
    co_await group.Wait();
    ThrowInterrupt();  // not reached: neither loop ends without an error
}

AsyncTask<Unit> DiskReplicator::TargetReadLoop() {
    ITargetConnection::MessageReader reader = mTargetConnection->ReadMessage();
    for (;;) {
        co_await YieldTimeSlice();
        try {
            std::optional<Message> message = co_await reader();
            if (!message) {
                VYR_THROW("The target's message stream ended.");
            }
            Event event = TargetMessageEvent{std::move(*message)};
            co_await mEvents.Push(mTargetProducer, std::move(event));
        } catch (...) {
            // The end of the stream and errors in reading or queueing alike leave here with the
            // disk's name, the cause nested inside.
            VYR_THROW_NESTED("Failed to read a message from source VYR proxy for machine disk " +
                             mName);
        }
    }
}

AsyncTask<Unit> DiskReplicator::TargetWriteLoop() {
    ITargetConnection::MessageWriter writer = mTargetConnection->WriteMessage();
    IAsyncTrafficAllocator::SizedFunction allocate = mTrafficAllocator->AllocateFunction();
    auto& log = GetLoggerFrontend();
    for (;;) {
        co_await YieldTimeSlice();
        TargetTransfer transfer = co_await mTransfers.Pop();
        std::optional<Message> message;
        if (auto* t = std::get_if<transfer::TakeTransaction>(&transfer)) {
            // A transaction is first converted in place. If that yields no message, it is written
            // into an allocated buffer below like the other transfers, so the failure deserves a
            // warning and does not end the loop.
            message = ConvertTransactionInPlace(*t);
            if (!message) {
                log.LogFormat(kLogWarning,
                              "[%1%] [DiskReplicator] Failed to convert transaction message inplace: "
                              "pnum: %2%, traffic: %3%, offset: %4%, size: %5%",
                              mName, t->packetNumber, static_cast<TrafficType>(t->traffic),
                              t->diskOffset, DataSize(t->data));
            }
        } else if (transfer.valueless_by_exception()) {
            VYR_THROW("Invalid transfer action: " + std::to_string(transfer.index()));
        }
        if (!message) {
            const std::uint64_t size = StreamMessageHeader::kSize + TargetMessageBodySize(transfer);
            // Waits for the allocator to grant room for header and body together. No buffer, one
            // that is too short or one without memory ends the loop, because the message is
            // written without further bounds checks in this function.
            std::optional<IBuffer::Type> view = co_await allocate(size);
            if (!view || view->length < size || view->Data() == nullptr) {
                VYR_THROW("The traffic allocator stopped granting message buffers.");
            }
            WriteTargetMessage(transfer, view->Data());
            // Splits the one buffer into two views, the header and the body right behind it. If
            // the header takes H bytes and the body 100, the views cover bytes 0 to H - 1 and H to
            // H + 99. The length comes from the computed size, as the granted view may be longer.
            message = Message::FromBufferViews(
                {{view->buffer, view->offset, StreamMessageHeader::kSize},
                 {view->buffer, view->offset + StreamMessageHeader::kSize,
                  size - StreamMessageHeader::kSize}});
        }
        if (!co_await writer(std::move(*message))) {
            VYR_THROW("The target's message writer ended.");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Restore points and settings

void DiskReplicator::RequireActive(const char* text) const {
    // The caller must hold mLock, or the run could end between this check and what depends on it.
    // The text has to end in a space, since the disk's name is appended directly.
    if (!mActive) {
        VYR_THROW_SYSTEM(MakeErrorCode(kReplicationStopped),
                         std::string(text) + mName + " is inactive.");
    }
}

// Makes the tag the active restore point, queues the request and waits until its preparation is
// reported. On success the point stays active, so that WaitRestorePoint can be called with the
// same tag.
AsyncTask<Unit> DiskReplicator::PrepareRestorePoint(std::uint64_t tag, RestorePoint point) {
    auto& log = GetLoggerFrontend();
    log.LogFormat(kLogVerbose, "[%1%] [DiskReplicator] Preparing %2%, tag: %3%...", mName, point, tag);
    auto [prepared, signal] = Completion::Make();
    std::optional<ActiveRestorePoint> previous;
    // Held from the registration until the event is queued. Without it two calls could register
    // tags 1 and 2 but queue 2 and 1, and the multiplexer would end up preparing a different point
    // than the one registered here.
    auto order = co_await mManagementOrder.Lock();
    {
        auto lock = co_await mLock.Lock();
        RequireActive("Unable to create restore point: the replicator ");
        if (mActiveRestorePoint) {
            log.LogFormat(kLogWarning, "[%1%] [DiskReplicator] Discarding previous %2%, tag: %3%",
                          mName, mActiveRestorePoint->point, mActiveRestorePoint->tag);
            previous = std::move(mActiveRestorePoint);
        }
        mActiveRestorePoint = ActiveRestorePoint{tag, point, std::move(signal), std::nullopt, {}};
    }
    // Dropped after mLock is released, so the waiters of the replaced point, which end with
    // Interrupt, are not woken while it is held.
    previous.reset();
    std::exception_ptr failure;
    try {
        Event event = PrepareRestorePointEvent{tag, point};
        co_await mEvents.Push(mManagementProducer, std::move(event));
    } catch (...) {
        failure = std::current_exception();
    }
    // Released before the waiting, which may take long. CancelRestorePoint needs this lock too and
    // could otherwise not cancel a point that is being prepared.
    order.Unlock();
    if (failure) {
        // The multiplexer never heard of the tag: nothing will report on it.
        std::optional<ActiveRestorePoint> abandoned;
        {
            auto lock = co_await mLock.Lock();
            // Another call may have registered its own point since the order lock was released,
            // and that one must stay.
            if (mActiveRestorePoint && mActiveRestorePoint->tag == tag) {
                abandoned = std::move(mActiveRestorePoint);
                mActiveRestorePoint.reset();
            }
        }
        std::rethrow_exception(failure);
    }
    co_await prepared.Wait();
}

// Waits for the creation of the active restore point, or collects the result if it came first.
// Having no active point, or one with a different tag, is an error.
AsyncTask<Unit> DiskReplicator::WaitRestorePoint(std::uint64_t tag) {
    GetLoggerFrontend().LogFormat(kLogVerbose, "[%1%] [DiskReplicator] Waiting restore point: tag: %2%...",
                                  mName, tag);
    std::optional<ActiveRestorePoint> finished;
    CompletionSignal replaced;
    std::optional<Completion> created;
    {
        auto lock = co_await mLock.Lock();
        RequireActive("Unable to create restore point: the replicator ");
        if (!mActiveRestorePoint) {
            VYR_THROW("No restore point creation is in progress.");
        }
        if (mActiveRestorePoint->tag != tag) {
            VYR_THROW("Synchronization tag mismatch. Expected: " +
                      std::to_string(mActiveRestorePoint->tag) + ". Received: " + std::to_string(tag));
        }
        // The optional tells whether there is a result, the pointer inside what it is: empty means
        // not finished, a null pointer success and any other pointer the failure to rethrow.
        // Collecting the result also ends the restore point.
        if (mActiveRestorePoint->created) {
            finished = std::move(mActiveRestorePoint);
            mActiveRestorePoint.reset();
        } else {
            auto [completion, signal] = Completion::Make();
            // There is room for one waiter, so a second call takes the place of the first.
            replaced = std::move(mActiveRestorePoint->createdWaiter);
            mActiveRestorePoint->createdWaiter = std::move(signal);
            created.emplace(std::move(completion));
        }
    }
    if (finished) {
        if (*finished->created) {
            std::rethrow_exception(*finished->created);
        }
        co_return;
    }
    // Destroys the earlier waiter's signal outside the lock, which ends that wait with Interrupt.
    replaced = CompletionSignal();
    co_await created->Wait();
}

AsyncTask<Unit> DiskReplicator::CancelRestorePoint(std::uint64_t tag) {
    auto& log = GetLoggerFrontend();
    log.LogFormat(kLogVerbose, "[%1%] [DiskReplicator] Cancelling restore point: tag: %2%...", mName,
                  tag);
    std::optional<ActiveRestorePoint> dropped;
    auto order = co_await mManagementOrder.Lock();
    {
        auto lock = co_await mLock.Lock();
        if (!mActive || !mActiveRestorePoint) {
            // Nothing is in progress, so the multiplexer holds nothing to cancel; a stopped disk
            // would never take the event.
            log.LogFormat(kLogInfo, "[%1%] [DiskReplicator] No restore point to cancel, tag: %2%",
                          mName, tag);
            co_return;
        }
        dropped = std::move(mActiveRestorePoint);
        mActiveRestorePoint.reset();
    }
    // Ends the waits of the restore point before the multiplexer hears of the cancellation. An
    // outcome it still reports for the tag finds no active point and is passed over.
    dropped.reset();
    Event event = CancelRestorePointEvent{tag};
    co_await mEvents.Push(mManagementProducer, std::move(event));
}

// Returns when the event loop has taken over the settings, not when they are queued. An invalid
// configuration throws before anything is changed.
AsyncTask<Unit> DiskReplicator::SetConfig(DiskReplicatorConfig config) {
    CheckConfig(config);
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [DiskReplicator] Set config: %2%", mName,
                                  ToString(config));
    auto [applied, signal] = Completion::Make();
    {
        auto order = co_await mManagementOrder.Lock();
        {
            auto lock = co_await mLock.Lock();
            RequireActive("Unable to update replicator configuration: the replicator ");
        }
        Event event = SetConfigEvent{config, std::move(signal)};
        co_await mEvents.Push(mManagementProducer, std::move(event));
    }
    co_await applied.Wait();
}

// Has the multiplexer store its state through the given callback. During a run the event loop does
// this between two events; without a run it happens right here under mLock, which keeps a new run
// from starting meanwhile.
AsyncTask<Unit> DiskReplicator::SaveState(VolumeMultiplexer::StateSaver save) {
    std::optional<Completion> saved;
    std::exception_ptr failure;
    try {
        auto order = co_await mManagementOrder.Lock();
        {
            auto lock = co_await mLock.Lock();
            if (!mActive) {
                // No event loop touches the multiplexer until a run sets the flag under the lock.
                mMultiplexer.StoreState(save);
                co_return;
            }
        }
        auto [completion, signal] = Completion::Make();
        // Set just before the event is queued, so the handler below can tell the cases apart:
        // without it the failure came earlier and is rethrown, with it the run may have ended
        // under the waiting call.
        saved.emplace(std::move(completion));
        // The callback is copied, because it is needed again below if the event is dropped.
        Event event = SaveStateEvent{save, std::move(signal)};
        co_await mEvents.Push(mManagementProducer, std::move(event));
        order.Unlock();
        co_await saved->Wait();
        co_return;
    } catch (...) {
        if (!saved) {
            throw;
        }
        failure = std::current_exception();
    }
    // When the run ended before its event loop took the event, the states are the ones it ended
    // with.
    auto lock = co_await mLock.Lock();
    // While a run is active the event loop owns the multiplexer, so its state cannot be stored
    // from here, and the failure has to reach the caller.
    if (mActive) {
        std::rethrow_exception(failure);
    }
    mMultiplexer.StoreState(save);
}

// The caller must hold mLock, as both restore point handlers do.
std::optional<std::uint64_t> DiskReplicator::ActiveRestorePointTag() const {
    if (!mActiveRestorePoint) {
        return std::nullopt;
    }
    return mActiveRestorePoint->tag;
}

// Reports the preparation to the call waiting in PrepareRestorePoint. Success leaves the point
// active for its creation, while failure removes it, so that a later WaitRestorePoint finds
// nothing in progress.
AsyncTask<Unit> DiskReplicator::OnRestorePointPrepared(std::uint64_t tag, const RestorePoint& point,
                                                       bool succeeded) {
    LogRestorePointStep(
        mName, tag, point, succeeded,
        "[%1%] [DiskReplicator] Prepared restore point, tag: %2%, point: %3%",
        "[%1%] [DiskReplicator] Failed to prepare restore point, tag: %2%, point: %3%");
    CompletionSignal waiter;
    std::optional<ActiveRestorePoint> dropped;
    {
        auto lock = co_await mLock.Lock();
        if (!ConcernsActiveRestorePoint(
                mName, tag, ActiveRestorePointTag(), succeeded,
                "[%1%] [DiskReplicator] Ignoring prepared restore point for tag %2%: another tag "
                "%3% is currently active.",
                "[%1%] [DiskReplicator] Ignoring restore point preparation error for tag %2%: "
                "another tag %3% is currently active.")) {
            co_return;
        }
        // The signal is taken out at the first report, so finding none means this tag's
        // preparation has already been answered.
        if (!mActiveRestorePoint->prepared) {
            VYR_THROW("Unable to create restore point: another restore point is being created.");
        }
        waiter = std::move(mActiveRestorePoint->prepared);
        if (!succeeded) {
            dropped = std::move(mActiveRestorePoint);
            mActiveRestorePoint.reset();
        }
    }
    // Completed after mLock is released: the woken caller may go straight on to WaitRestorePoint,
    // which takes the same lock.
    if (succeeded) {
        waiter.Succeed();
    } else {
        waiter.Fail(RestorePointFailure());
    }
}

AsyncTask<Unit> DiskReplicator::OnRestorePointCreated(std::uint64_t tag, const RestorePoint& point,
                                                      bool succeeded) {
    LogRestorePointStep(
        mName, tag, point, succeeded,
        "[%1%] [DiskReplicator] Created restore point, tag: %2%, point: %3%.",
        "[%1%] [DiskReplicator] Failed to create restore point, tag: %2%, point: %3%.");
    // A null pointer stands for success, the form in which WaitRestorePoint expects a stored
    // result.
    const std::exception_ptr outcome = succeeded ? std::exception_ptr() : RestorePointFailure();
    CompletionSignal waiter;
    std::optional<ActiveRestorePoint> dropped;
    {
        auto lock = co_await mLock.Lock();
        if (!ConcernsActiveRestorePoint(
                mName, tag, ActiveRestorePointTag(), succeeded,
                "[%1%] [DiskReplicator] Ignoring created restore point for tag %2%: another tag "
                "%3% is currently active.",
                "[%1%] [DiskReplicator] Ignoring restore point creation error for tag %2%: "
                "another tag %3% is currently active.")) {
            co_return;
        }
        // Nobody is waiting yet, so the result is stored and the point stays active. If tag 7 is
        // created before WaitRestorePoint(7) is called, that call finds the result, removes the
        // point and returns or throws without waiting.
        if (!mActiveRestorePoint->createdWaiter) {
            mActiveRestorePoint->created = outcome;
            co_return;
        }
        // With a waiter present the result goes to it directly and the restore point is over,
        // which leaves the disk free for the next one.
        waiter = std::move(mActiveRestorePoint->createdWaiter);
        dropped = std::move(mActiveRestorePoint);
        mActiveRestorePoint.reset();
    }
    if (outcome) {
        waiter.Fail(outcome);
    } else {
        waiter.Succeed();
    }
}

}  // namespace vyr::guest
