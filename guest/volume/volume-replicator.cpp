/*
 * Carries a volume's filter driver messages to a consumer and runs synchronisation passes beside
 * them while the traffic is dirty. Start launches two endless loops. ReadFilterMessages takes
 * packets from the driver, follows the traffic state they carry and pushes them into the bounded
 * mQueue, from which ReadMessage yields them; SynchronizationLoop runs the VolumeSynchronizer that
 * mSynchronizer holds. The read loop also creates, stops and replaces that synchronizer, and turns
 * its sync item tags into transactions. Other calls reach the loops through shared atomics and
 * events, such as mRestartPending and mActiveSyncTag.
 */
#include "guest/volume/volume-replicator.h"

#include <cstring>
#include <filesystem>
#include <tuple>
#include <variant>

#include "async/async-context.h"
#include "async/interrupt.h"
#include "async/task-group.h"
#include "async/time-slice.h"
#include "common/exception.h"
#include "common/generic-errc.h"
#include "common/logging/file-status.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "common/utf16.h"
#include "filter-api/packet.h"
#include "filter-api/wire.h"
#include "guest/volume/filter-message-text.h"

namespace vyr::guest {
namespace fa = filter_api;
namespace {

// The one traffic value that counts as clean. SetTrafficState treats every other value as dirty,
// so an unknown class starts a pass rather than being skipped.
constexpr std::uint8_t kTrafficClean = 2;

// The 32 is a byte offset into the packet head, not a width: the value read is 64 bits. Tag
// packets have their id there, while CheckInBounds reads a transaction's volume offset from the
// same place.
std::uint64_t Field32(const win_guest::FilterLocalMessage& m) { return fa::LoadU64(m.Head() + 32); }

// The filter reader's buffer sources over the traffic allocator's two allocation functions, so that
// every packet is copied out of the ring into traffic memory.
HeadBufferSource MakeHeadSource(std::shared_ptr<IAsyncTrafficAllocator> allocator) {
    // The first request arrives through AsyncGenArgs; each later one is the result of the co_yield
    // that handed out the previous buffer. The generator therefore serves one request per
    // resumption, and both sources have to outlive the reader calls that are given their
    // addresses.
    auto [size] = co_await AsyncGenArgs{};
    IAsyncTrafficAllocator::SizedFunction sized = allocator->AllocateFunction();
    for (;;) {
        std::optional<IBuffer::Type> view = co_await sized(size);
        if (!view) {
            VYR_THROW("The traffic allocator stopped granting packet buffers");
        }
        std::tie(size) = co_yield std::move(*view);
    }
}

// Works like MakeHeadSource, but a request carries an alignment besides the size, so it goes
// through the aligned allocation function. A refused grant throws here too, which ends the read
// loop instead of handing the reader an empty buffer.
DataBufferSource MakeDataSource(std::shared_ptr<IAsyncTrafficAllocator> allocator) {
    auto [request] = co_await AsyncGenArgs{};
    IAsyncTrafficAllocator::AlignedFunction aligned = allocator->AlignedAllocateFunction();
    for (;;) {
        std::optional<IBuffer::Type> view = co_await aligned(request.size, request.alignment);
        if (!view) {
            VYR_THROW("The traffic allocator stopped granting data buffers");
        }
        std::tie(request) = co_yield std::move(*view);
    }
}

// One pass of `synchronizer` in its own task context. Not a coroutine itself: the factory's lambda
// must not live in a coroutine frame of a unity group.
ScheduledTask<Unit> RunPass(AsyncContextPtr context, std::shared_ptr<VolumeSynchronizer> synchronizer) {
    return RunInContext(std::move(context), [synchronizer] { return synchronizer->Run(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message queue

VolumeMessageQueue::~VolumeMessageQueue() = default;

// Waits for room rather than dropping or growing. The message is moved only once there is room, so
// it is still intact when the loop tries again after a wait. The inner scope releases the mutex
// before the wait on mNotFull; holding it there would keep Pop from ever making room.
AsyncTask<Unit> VolumeMessageQueue::Push(FilterMessagePtr message, bool startsFullSync) {
    for (;;) {
        bool wasEmpty = false;
        {
            auto lock = co_await mMutex.Lock();
            if (mMessages.size() < kCapacity) {
                wasEmpty = mMessages.empty();
                mMessages.push_back(Queued{std::move(message), startsFullSync});
                lock.Unlock();
                // Pop waits only when it finds the queue empty, so only the step from empty to one
                // message needs a signal. The mutex is released first, so that the woken Pop
                // doesn't run straight into it.
                if (wasEmpty) {
                    mNotEmpty.Set();
                }
                co_return;
            }
        }
        co_await mNotFull;
    }
}

// Mirrors Push: it waits while the queue is empty and looks again after each wake, so a stale
// signal costs just another round. The full-sync flag travels in the same entry as its message,
// which keeps the two in step however many messages are queued ahead. Pass null to ignore the
// flag.
AsyncTask<FilterMessagePtr> VolumeMessageQueue::Pop(bool* startsFullSync) {
    for (;;) {
        {
            auto lock = co_await mMutex.Lock();
            if (!mMessages.empty()) {
                // Must be read before pop_front. Push waits only at kCapacity or more, so the
                // removal that leaves kCapacity - 1 messages is the one that has to wake it.
                const bool wasFull = mMessages.size() >= kCapacity;
                FilterMessagePtr message = std::move(mMessages.front().message);
                if (startsFullSync != nullptr) {
                    *startsFullSync = mMessages.front().startsFullSync;
                }
                mMessages.pop_front();
                lock.Unlock();
                if (wasFull) {
                    mNotFull.Set();
                }
                co_return message;
            }
        }
        co_await mNotEmpty;
    }
}

// Gives no value when the driver reports only one or neither of the counters, so that callers can
// tell "unknown" from "partly dirty". With total 1000 and dirty 1000 the answer is true, with
// dirty 999 false; two zero counters compare equal and give true.
std::optional<bool> IsWholeVolumeDirty(IFilterConnection& connection) {
    const std::vector<filter_api::FilterMetricEntry> metrics = connection.GetMetrics();
    const std::optional<std::uint64_t> total =
        FindFilterMetric(metrics, filter_metric::kTotalBytes);
    const std::optional<std::uint64_t> dirty =
        FindFilterMetric(metrics, filter_metric::kDirtyBytes);
    if (!total || !dirty) {
        return std::nullopt;
    }
    return *total == *dirty;
}

// ---------------------------------------------------------------------------------------------
// Replicator

VolumeReplicator::VolumeReplicator(
    VolumeInfo volume, std::uint64_t digestRequestTimeoutSeconds,
    std::shared_ptr<IAsyncTimers> timers, std::shared_ptr<IFilterConnection> connection,
    std::shared_ptr<IVolumeSyncDigestSource> digestSource,
    std::shared_ptr<IVolumeSyncUnallocatedCheckers> unallocatedCheckers,
    std::shared_ptr<IVolumeSyncBlockDeviceReaders> blockDeviceReaders,
    std::shared_ptr<IAsyncTrafficAllocator> allocator,
    std::shared_ptr<IVolumeSyncQuotaTracker> quotaTracker, const SynchronizationConfig& config,
    SyncStageSwitches switches, std::shared_ptr<VolumeReplicatorMetrics> metrics,
    std::shared_ptr<std::atomic<bool>> fullSyncResumed)
    : mVolume(std::move(volume)),
      mDigestRequestTimeoutSeconds(digestRequestTimeoutSeconds),
      mTimers(std::move(timers)),
      mConnection(std::move(connection)),
      mDigestSource(std::move(digestSource)),
      mUnallocatedCheckers(std::move(unallocatedCheckers)),
      mBlockDeviceReaders(std::move(blockDeviceReaders)),
      mAllocator(std::move(allocator)),
      mQuotaTracker(std::move(quotaTracker)),
      mSwitches(std::move(switches)),
      mFullSyncResumed(std::move(fullSyncResumed)),
      mMetrics(std::move(metrics)) {
    // Runs in the body because it needs mSwitches already in place: a stage the configuration
    // forbids is switched off before a first synchronizer can be made with it.
    SetSynchronizationConfig(config);
    if (mMetrics) {
        mMetrics->Filter()->Attach(mConnection);
    }
}

VolumeReplicator::~VolumeReplicator() = default;

// Neither loop has a normal way out, so the wait ends only through an exception or an
// interruption. Both tasks use this object through a captured pointer, so it has to stay alive
// until the group has finished.
AsyncTask<Unit> VolumeReplicator::Start() {
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [VolumeReplicator] Started replication.",
                                  mVolume.GetName());
    TaskGroup group;
    group.Launch([this] { return ReadFilterMessages(); }, "replicator-read-filter-messages");
    group.Launch([this] { return SynchronizationLoop(); }, "volume-sync-idle");
    co_await group.Wait();
}

IVolumeReplicator::MessageReader VolumeReplicator::ReadMessage() {
    co_await AsyncGenArgs{};
    for (;;) {
        bool startsFullSync = false;
        FilterMessagePtr message = co_await mQueue.Pop(&startsFullSync);
        // Raised before the yield, so that a consumer calling TakeFullSyncStart right after it
        // receives the message already sees the flag. Raising it when the message was queued would
        // announce the full sync while older messages were still waiting.
        if (startsFullSync) {
            mFullSyncYielded.store(true, std::memory_order_release);
        }
        co_yield std::move(message);
    }
}

// Reads and clears in one step, so one start is reported to one caller. The plain load comes first
// to spare the usual case, with no start, an atomic write. Two starts yielded before a call merge
// into a single true.
bool VolumeReplicator::TakeFullSyncStart() {
    return mFullSyncYielded.load(std::memory_order_acquire) &&
           mFullSyncYielded.exchange(false, std::memory_order_acq_rel);
}

// The driver is told first, since the counters read afterwards must reflect what this start did to
// them. The restart itself is only requested: the read loop carries it out at its next dirty
// message, because that loop owns the order of messages, the replacement of passes and mRetired.
// With no synchronizer, the next switch to DIRTY makes the same check.
AsyncTask<Unit> VolumeReplicator::StartSending(std::uint64_t packetNumber) {
    mConnection->StartSending(packetNumber);
    // A start below the driver's last confirmed packet makes it mark every block dirty. A stream
    // that is DIRTY already makes no traffic switch for it, so the pass that runs is looked at here.
    if (mSynchronizer.Load() && ResumeFullSyncIfWholeVolumeDirty()) {
        mRestartPending.store(true, std::memory_order_release);
    }
    co_return;
}

AsyncTask<Unit> VolumeReplicator::ConfirmDelivery(std::uint64_t packetNumber) {
    mConnection->ConfirmDelivery(packetNumber);
    co_return;
}

AsyncTask<Unit> VolumeReplicator::EndInterval(std::uint64_t intervalId) {
    mConnection->EndInterval(intervalId);
    co_return;
}

// Can only turn stages off, which it does at once; allowing a stage again merely permits
// ResumeFullSyncIfWholeVolumeDirty to turn it on later. That method sets the switches under the
// same mutex, so it can't turn a stage on from settings this call has just replaced.
void VolumeReplicator::SetSynchronizationConfig(const SynchronizationConfig& config) {
    std::lock_guard lock(mConfigMutex);
    mCalculateDigests = config.calculateDigests;
    mCleanUnallocated = config.cleanUnallocated;
    if (!config.calculateDigests && mSwitches.digest) {
        mSwitches.digest->SwitchOff();
    }
    if (!config.cleanUnallocated && mSwitches.unallocated) {
        mSwitches.unallocated->SwitchOff();
    }
}

AsyncTask<Unit> VolumeReplicator::PutDigests(std::uint32_t hashingAlgorithm,
                                             std::span<const DigestEntry> entries) {
    // The local shared pointer keeps the synchronizer alive across the suspension, even if the
    // read loop replaces it meanwhile. The entries are a span, so the caller's array must stay
    // valid until this task has finished.
    std::shared_ptr<VolumeSynchronizer> synchronizer = mSynchronizer.Load();
    if (synchronizer) {
        co_await synchronizer->PutDigests(hashingAlgorithm, entries);
    } else if (mSwitches.digest) {
        // Answers to requests of a pass that has ended: they settle those requests.
        for (const DigestEntry& entry : entries) {
            mSwitches.digest->NoteAnswered(entry.offset);
        }
    }
}

AsyncTask<Unit> VolumeReplicator::PutAllocatedBlocks(AllocatedBlocksMap map) {
    std::shared_ptr<VolumeSynchronizer> synchronizer = mSynchronizer.Load();
    // Without a current synchronizer the map is dropped: nothing is kept for a later pass.
    if (synchronizer) {
        co_await synchronizer->PutAllocatedBlocks(std::move(map));
    }
}

// The pair is total bytes, then dirty bytes. When no synchronisation is on, the answer needs no
// driver call: a volume of 1000 bytes gives {1000, 0}. During one, both numbers come from the
// driver's counters, and a missing counter gives no value instead of a misleading zero.
std::optional<std::pair<std::uint64_t, std::uint64_t>> VolumeReplicator::GetSyncState() {
    if (mSynchronizing.load(std::memory_order_acquire) == 0) {
        return std::pair<std::uint64_t, std::uint64_t>{mVolume.GetCapacity(), 0};
    }
    const std::vector<fa::FilterMetricEntry> metrics = mConnection->GetMetrics();
    const std::optional<std::uint64_t> total = FindFilterMetric(metrics, filter_metric::kTotalBytes);
    const std::optional<std::uint64_t> dirty = FindFilterMetric(metrics, filter_metric::kDirtyBytes);
    if (!total || !dirty) {
        return std::nullopt;
    }
    GetLoggerFrontend().LogFormat(kLogVerbose,
                                  "[%1%] [VolumeReplicator] Update state (dirty bytes %2%/%3%)",
                                  mVolume.GetName(), *dirty, *total);
    return std::pair<std::uint64_t, std::uint64_t>{*total, *dirty};
}

// Zero in mActiveSyncTag means that no tag is active, so it can't serve as an id. The exchange
// succeeds only from zero, which allows one tag at a time; on failure it writes the active id into
// expected. With 7 active, entering 9 throws with "Received: 9. Expected: 7", and entering 7 again
// throws as well.
AsyncTask<Unit> VolumeReplicator::EnterSyncTag(std::uint64_t id) {
    GetLoggerFrontend().LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Enter sync tag, id: %2%",
                                  mVolume.GetName(), id);
    if (id == 0) {
        VYR_THROW("Invalid synchronization tag ID: " + std::to_string(id));
    }
    std::uint64_t expected = 0;
    if (!mActiveSyncTag.compare_exchange_strong(expected, id, std::memory_order_acq_rel)) {
        VYR_THROW("Invalid synchronization tag ID. Received: " + std::to_string(id) +
                  ". Expected: " + std::to_string(expected));
    }
    co_return;
}

AsyncTask<Unit> VolumeReplicator::ExitSyncTag(std::uint64_t id) {
    GetLoggerFrontend().LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Exit sync tag, id: %2%",
                                  mVolume.GetName(), id);
    std::uint64_t expected = id;
    // Clears the tag only if it is the active one, so a late exit of an old tag can't release a
    // pause that belongs to a newer one. The id is cleared before the event is set, because the
    // woken read loop tests mActiveSyncTag again and would otherwise go back to waiting.
    if (mActiveSyncTag.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        mSyncTagExited.Set();
    } else {
        GetLoggerFrontend().LogFormat(
            kLogWarning,
            "[%1%] [VolumeReplicator] Unexpected sync tag exit, id: %2%; currently active: %3%",
            mVolume.GetName(), id, expected);
    }
    co_return;
}

// Stores 1 for dirty and 0 for clean. The optional is empty until the first message sets it, so
// the first state compares unequal to it and counts as a switch, whichever value it has.
void VolumeReplicator::SetTrafficState(const win_guest::FilterLocalMessage& message) noexcept {
    mTrafficState = message.Traffic() != kTrafficClean ? 1U : 0U;
}

void VolumeReplicator::CheckInBounds(const std::uint8_t* head) const {
    const std::uint64_t offset = fa::LoadU64(head + 32);
    const std::uint64_t length = fa::LoadU64(head + 40);
    const std::uint64_t capacity = mVolume.GetCapacity();
    // The reader refused ranges whose end overflows, and a rewritten head is checked the same way
    // below, so offset + length is exact; still compare without the sum.
    if (offset > capacity || length > capacity - offset) {
        const std::uint32_t type = fa::LoadU32(head + 12) & 0xFFFF;
        VYR_THROW("Unable to access sectors beyond disk " +
                  QuotePath(std::filesystem::path(ToUtf8Lenient(mVolume.GetPath()))) +
                  " boundary. Disk capacity: " + std::to_string(capacity) +
                  ". Message type: " + win_guest::PacketTypeText(type) +
                  ". Offset: " + std::to_string(offset) + ". Message size: " + std::to_string(length));
    }
}

// Handles each packet in a fixed order: update the traffic state, act on a change of it, carry out
// a requested restart, queue the message, and pause if it is the active sync tag. A pass is thus
// started or stopped before the consumer can see the message that caused it. Any exception leaves
// the loop, as does the end of the stream.
AsyncTask<Unit> VolumeReplicator::ReadFilterMessages() {
    auto& log = GetLoggerFrontend();
    const std::string& name = mVolume.GetName();
    log.LogFormat(kLogInfo, "[%1%] [VolumeReplicator] Started filter traffic loop.", name);
    FilterMessageReader reader = mConnection->ReadMessages();
    HeadBufferSource heads = MakeHeadSource(mAllocator);
    DataBufferSource datas = MakeDataSource(mAllocator);
    for (;;) {
        co_await YieldTimeSlice();
        std::optional<FilterMessagePtr> next = co_await reader(&heads, &datas);
        if (!next || !*next) {
            VYR_THROW("The filter message stream has ended");
        }
        FilterMessagePtr message = std::move(*next);
        // Taken before the switch below, whose cases change mTrafficState, directly or through
        // ConvertSyncItemTag. The comparison after it depends on this copy.
        const std::optional<std::uint32_t> before = mTrafficState;
        std::uint64_t waitTag = 0;
        const std::uint16_t type = message->Type();
        switch (type) {
            case static_cast<std::uint16_t>(fa::PacketType::TrafficMarker):
                if (log.IsEnabled(kLogVerbose)) {
                    log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Traffic marker (%2%)", name,
                                  PacketText(message->Head()));
                }
                SetTrafficState(*message);
                break;
            case static_cast<std::uint16_t>(fa::PacketType::IntervalMarker):
                if (log.IsEnabled(kLogVerbose)) {
                    log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Interval marker (%2%)", name,
                                  PacketText(message->Head()));
                }
                SetTrafficState(*message);
                break;
            case static_cast<std::uint16_t>(fa::PacketType::Transaction):
            case static_cast<std::uint16_t>(fa::PacketType::ZeroTransaction):
                if (log.IsEnabled(kLogVerbose)) {
                    log.LogFormat(kLogVerbose,
                                  "[%1%] [VolumeReplicator] Transaction (%2%, zero data: %3%)", name,
                                  PacketText(message->Head()),
                                  type == static_cast<std::uint16_t>(fa::PacketType::ZeroTransaction)
                                      ? 1
                                      : 0);
                }
                // Checked before the state is taken over, so a range beyond the volume throws
                // without starting or stopping a pass and without reaching the queue.
                CheckInBounds(message->Head());
                SetTrafficState(*message);
                break;
            case static_cast<std::uint16_t>(fa::PacketType::SyncItemTag):
                message = co_await ConvertSyncItemTag(std::move(message));
                break;
            case static_cast<std::uint16_t>(fa::PacketType::SyncTag): {
                const std::uint64_t id = Field32(*message);
                const std::uint64_t active = mActiveSyncTag.load(std::memory_order_acquire);
                if (log.IsEnabled(kLogVerbose)) {
                    log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Sync tag (%2%)", name,
                                  PacketText(message->Head()));
                }
                if (id == active) {
                    waitTag = active;
                } else if (active != 0) {
                    // A tag of an earlier creation (one that gave up waiting): the active tag's own
                    // packet is still behind it in the ring, so pausing here would never end.
                    log.LogFormat(kLogWarning,
                                  "[%1%] [VolumeReplicator] Unexpected sync tag, id: %2%, expected: %3%",
                                  name, id, active);
                } else {
                    log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Ignoring unexpected sync tag %2%",
                                  name, id);
                }
                SetTrafficState(*message);
                break;
            }
            default:
                VYR_THROW("Invalid message type: " + win_guest::PacketTypeText(type));
        }
        bool startsFullSync = false;
        if (mTrafficState != before) {
            startsFullSync = co_await SwitchTraffic();
        }
        // Takes the request once, and only in the dirty state; a switch to CLEAN has already
        // cleared it. Running after SwitchTraffic matters: if that has just made a synchronizer
        // with the stages on, the restart finds it and leaves it running.
        if (mTrafficState == 1U && mRestartPending.load(std::memory_order_acquire) &&
            mRestartPending.exchange(false, std::memory_order_acq_rel)) {
            const bool staged = co_await RestartSynchronizerWithStages();
            startsFullSync = startsFullSync || staged;
        }
        // Suspends while the queue is full, which also stops further reading from the driver. The
        // tag is queued before the pause below, so the consumer can receive it while this loop
        // stands still.
        co_await mQueue.Push(std::move(message), startsFullSync);
        if (waitTag != 0) {
            log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Pausing data transfer for sync tag %2%...",
                          name, waitTag);
            // The atomic decides, not the event: if tag 7 was exited while the push was waiting,
            // the value is no longer 7 and the loop doesn't wait at all. A wake meant for some
            // other exit merely leads to another test.
            while (mActiveSyncTag.load(std::memory_order_acquire) == waitTag) {
                co_await mSyncTagExited;
            }
            log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Resuming data transfer after sync tag %2%.",
                          name, waitTag);
        }
    }
}

// Replaces a tag by an ordinary transaction holding the data that a pass obtained for that id,
// keeping the tag's packet number and traffic class. The tag's place in the stream becomes the
// data's place, so the item stays in order with the writes around it. A tag met with no
// synchronizer throws in the dirty state and otherwise passes through unchanged.
AsyncTask<FilterMessagePtr> VolumeReplicator::ConvertSyncItemTag(FilterMessagePtr message) {
    auto& log = GetLoggerFrontend();
    const std::uint64_t id = Field32(*message);
    if (log.IsEnabled(kLogVerbose)) {
        log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Sync item tag (%2%)", mVolume.GetName(),
                      PacketText(message->Head()));
    }
    std::shared_ptr<VolumeSynchronizer> synchronizer = mSynchronizer.Load();
    // Looks at the state from before this message, as SetTrafficState comes only afterwards. In
    // the dirty state a synchronizer should exist, so its absence means that nobody can supply the
    // item.
    if (!synchronizer && mTrafficState && *mTrafficState == 1) {
        VYR_THROW_SYSTEM(make_error_code(GenericErrc::NoSuchFileOrDirectory),
                         "Failed to receive data for item with ID: " + std::to_string(id));
    }
    SetTrafficState(*message);
    if (!synchronizer) {
        co_return message;
    }
    VolumeSyncItemSender::ItemData item = co_await TakeItemData(*synchronizer, id);

    // The head is rewritten in place, inside the range the reader was granted for it (the head and
    // the room behind it), which may lie anywhere in a buffer shared with other packets.
    const std::shared_ptr<IBuffer>& buffer = message->HeadBuffer();
    const std::uint64_t granted =
        message->HeadLength() + win_guest::HeadRoomOf(message->Type());
    const std::uint8_t* base = buffer ? buffer->Data() : nullptr;
    const std::uint8_t* head = message->Head();
    // The order of these tests matters: null and a head before the base are ruled out before the
    // pointers are subtracted, and the distance is compared with the size before it is subtracted
    // from it. With a buffer of 100 bytes and the head at 60, 40 bytes remain for the transaction
    // header.
    if (base == nullptr || head < base || granted < fa::kTransactionHeaderSize ||
        static_cast<std::uint64_t>(head - base) > buffer->Size() ||
        buffer->Size() - static_cast<std::uint64_t>(head - base) < fa::kTransactionHeaderSize) {
        VYR_THROW("Failed to convert filter driver message.");
    }
    std::uint8_t* out = buffer->Data() + (head - base);
    // Both values must be read before the memcpy below, because the new header overwrites the
    // bytes they are read from.
    const std::uint64_t packetNumber = message->PacketNumber();
    const std::uint8_t traffic = message->Traffic();
    const auto* zero = std::get_if<VolumeSyncZeroData>(&item.data);
    const auto* bytes = std::get_if<VolumeSyncBufferData>(&item.data);
    const std::uint64_t length = zero != nullptr ? zero->count : bytes->length;
    // The packet length field has 32 bits and covers header plus data, so the sum has to fit. A
    // zero range sends no data: its packet length is the header alone, and its count, stored as 64
    // bits, may exceed 4 GiB.
    if (zero == nullptr &&
        length > std::uint64_t{UINT32_MAX} - fa::kTransactionHeaderSize) {
        VYR_THROW("Failed to convert filter driver message.");
    }
    const fa::FilterMessageHeader common = fa::MakePacketHeader(
        zero != nullptr ? fa::PacketType::ZeroTransaction : fa::PacketType::Transaction,
        static_cast<std::uint32_t>(fa::kTransactionHeaderSize + (zero != nullptr ? 0 : length)),
        packetNumber, static_cast<fa::TrafficClass>(traffic));
    std::memcpy(out, &common, sizeof common);
    fa::StoreU64(out + 32, item.offset);
    fa::StoreU64(out + 40, length);
    // Rules out a wrapping end, on which CheckInBounds relies. For example, an offset of
    // UINT64_MAX - 10 with length 11 is refused here.
    if (item.offset > UINT64_MAX - length) {
        VYR_THROW("Failed to convert filter driver message.");
    }
    CheckInBounds(out);

    // The owner goes into the message with the pointer, so the item's bytes stay valid for as long
    // as the message needs them. For a zero range all three stay empty.
    std::shared_ptr<IBuffer> dataOwner;
    const std::uint8_t* data = nullptr;
    std::uint64_t dataLength = 0;
    if (bytes != nullptr) {
        dataOwner = bytes->owner;
        data = bytes->data;
        dataLength = bytes->length;
    }
    auto converted = std::make_unique<win_guest::FilterLocalMessage>(
        buffer, out, fa::kTransactionHeaderSize, std::move(dataOwner), data, dataLength);
    // Passes the item's quota on to the message, so the reservation follows the data through the
    // queue. Until this point the item still holds it, so the throws above leave it there.
    std::shared_ptr<IVolumeSyncQuotaTracker> tracker = item.quota.Tracker();
    const std::uint64_t quota = item.quota.Detach();
    converted->SetReservation(std::move(tracker), quota);
    co_return converted;
}

// Searches replaced synchronizers from oldest to newest before the current one, since their tags
// were queued earlier. Suppose the oldest awaits 4 and 5: tag 4 is served and the sender stays for
// 5; tag 5 is served and the sender is dropped. If tag 6 comes instead of 5, the sender is dropped
// with a warning and the search moves on.
AsyncTask<VolumeSyncItemSender::ItemData> VolumeReplicator::TakeItemData(
    VolumeSynchronizer& current, std::uint64_t id) {
    while (!mRetired.empty()) {
        VolumeSyncItemSender& oldest = *mRetired.front();
        std::optional<VolumeSyncItemSender::ItemData> item = co_await oldest.TryGetItemData(id);
        const std::vector<std::uint64_t> waiting = co_await oldest.RequestedIds();
        if (!item && !waiting.empty()) {
            // A younger synchroniser's tag: the ones still awaited here will not come.
            GetLoggerFrontend().LogFormat(
                kLogWarning,
                "[%1%] [VolumeReplicator] No tag came for %2% items of a replaced synchronizer",
                mVolume.GetName(), waiting.size());
        }
        if (!item || waiting.empty()) {
            mRetired.pop_front();
        }
        if (item) {
            co_return std::move(*item);
        }
    }
    co_return co_await current.Sender().GetItemData(id);
}

// Called only when the state has changed. The result tells whether the message at hand begins a
// resumed full synchronisation, so a switch to CLEAN returns false.
AsyncTask<bool> VolumeReplicator::SwitchTraffic() {
    auto& log = GetLoggerFrontend();
    const std::string& name = mVolume.GetName();
    if (mTrafficState && *mTrafficState == 1) {
        log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Traffic switched to DIRTY", name);
        mSynchronizing.exchange(1, std::memory_order_acq_rel);
        // Must come before StartSynchronizer: a synchronizer made while the stages are off lacks
        // the fetcher and cleaner, and would have to be replaced to gain them.
        const bool resumed = ResumeFullSyncIfWholeVolumeDirty();
        StartSynchronizer();
        co_return resumed;
    }
    log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Traffic switched to CLEAN", name);
    if (std::shared_ptr<VolumeSynchronizer> stopped = co_await StopSynchronizer()) {
        // What the stopped pass still holds in the driver is dropped. Its items waiting for tags
        // need no sender: every tag the driver queued came before the CLEAN marker.
        co_await stopped->Retire();
    }
    mRetired.clear();
    // The stages go off below, whatever a start decided before this switch.
    mRestartPending.store(false, std::memory_order_release);
    if (mSwitches.digest) {
        mSwitches.digest->SwitchOff();
    }
    if (mSwitches.unallocated) {
        mSwitches.unallocated->SwitchOff();
    }
    // Cleared last, after the pass has finished, so that GetSyncState doesn't report zero dirty
    // bytes while a pass is still winding down.
    mSynchronizing.exchange(0, std::memory_order_acq_rel);
    log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Synchronizer stopped", name);
    co_return false;
}

void VolumeReplicator::StartSynchronizer() {
    auto synchronizer = std::make_shared<VolumeSynchronizer>(
        mVolume, mDigestRequestTimeoutSeconds, *mTimers, *mUnallocatedCheckers, mConnection,
        mDigestSource, *mBlockDeviceReaders, mAllocator, mQuotaTracker, mSwitches,
        mMetrics ? mMetrics->Sync() : std::make_shared<VolumeSyncMetrics>(mVolume.GetName()));
    // Published before the event is set, because SynchronizationLoop loads the pointer again on
    // waking and would go back to waiting if it were still null.
    mSynchronizer.Exchange(std::move(synchronizer));
    mSynchronizerReady.Set();
}

// The connector chose a partial synchronisation (stages off) from the driver's counters when the
// volume connected. A start-sending request below the driver's last confirmed packet (an agent
// resumed from an older state file, a replica that reconnected after a gap in the numbers) has
// since made the driver mark every block dirty; most of those blocks already match the replica, so
// the pass that follows is a full synchronisation with the stages the configuration allows, as on a
// first connection. The connector takes the decision into the volume's state for its next
// connection, and the reader of the stream learns it from the message the pass starts from.
bool VolumeReplicator::ResumeFullSyncIfWholeVolumeDirty() {
    // Needs both switches present and both off. One that is on means the stages were already
    // chosen, and turning on the other here would change that choice in the middle.
    if (!mSwitches.digest || !mSwitches.unallocated || mSwitches.digest->IsOn() ||
        mSwitches.unallocated->IsOn()) {
        return false;
    }
    {
        // Held only for the look at the settings, not across the driver query below, so a
        // configuration change never has to wait for the driver.
        std::lock_guard lock(mConfigMutex);
        if (!mCalculateDigests && !mCleanUnallocated) {
            return false;
        }
    }
    auto& log = GetLoggerFrontend();
    const std::string& name = mVolume.GetName();
    std::optional<bool> whole;
    try {
        whole = IsWholeVolumeDirty(*mConnection);
    } catch (...) {
        LogException(log, kLogWarning, std::current_exception(),
                     "[" + name + "] [VolumeReplicator] Unable to obtain sync progress");
        return false;
    }
    if (!whole || !*whole) {
        return false;
    }
    {
        // The configuration may have changed during the driver's answer: what it allows now
        // decides. A start and a traffic switch may both have asked; one of them turns the stages
        // on.
        std::lock_guard lock(mConfigMutex);
        if ((!mCalculateDigests && !mCleanUnallocated) || mSwitches.digest->IsOn() ||
            mSwitches.unallocated->IsOn()) {
            return false;
        }
        // Only the permitted stages go on: with digests allowed and cleaning forbidden, the digest
        // stage alone is enabled, and this still counts as a full sync.
        if (mCalculateDigests) {
            mSwitches.digest->current.store(0, std::memory_order_release);
        }
        if (mCleanUnallocated) {
            mSwitches.unallocated->current.store(0, std::memory_order_release);
        }
    }
    log.LogFormat(kLogInfo, "[%1%] [VolumeReplicator] Starting full sync", name);
    if (mFullSyncResumed) {
        mFullSyncResumed->store(true, std::memory_order_release);
    }
    return true;
}

// The pointer is taken out first, so the synchronization loop and PutDigests no longer find this
// synchronizer while it stops. Returning only after Finished means that the caller can retire it,
// or start the next one, with no pass still running. Null means there was none.
AsyncTask<std::shared_ptr<VolumeSynchronizer>> VolumeReplicator::StopSynchronizer() {
    std::shared_ptr<VolumeSynchronizer> synchronizer = mSynchronizer.Exchange(nullptr);
    if (!synchronizer) {
        co_return nullptr;
    }
    synchronizer->Stop();
    co_await synchronizer->Finished();
    co_return synchronizer;
}

// The result says whether the current message begins a staged pass. It is false with no
// synchronizer or with both stages off again, and true when the running one already has a stage or
// has just been replaced.
AsyncTask<bool> VolumeReplicator::RestartSynchronizerWithStages() {
    std::shared_ptr<VolumeSynchronizer> current = mSynchronizer.Load();
    if (!current) {
        co_return false;
    }
    if (current->HasFetcher() || current->HasCleaner()) {
        co_return true;  // made after the stages went on
    }
    // The switches can be used without a null test: a restart is requested only after
    // ResumeFullSyncIfWholeVolumeDirty returned true, which requires both.
    if (!mSwitches.digest->IsOn() && !mSwitches.unallocated->IsOn()) {
        co_return false;  // the configuration has forbidden them since
    }
    std::shared_ptr<VolumeSynchronizer> replaced = co_await StopSynchronizer();
    if (replaced) {
        // Only what waits for its tags stays; the new pass has the rest of the quota.
        if (std::shared_ptr<VolumeSyncItemSender> sender = co_await replaced->Retire()) {
            mRetired.push_back(std::move(sender));
        }
    }
    StartSynchronizer();
    co_return true;
}

AsyncTask<Unit> VolumeReplicator::SynchronizationLoop() {
    GetLoggerFrontend().LogFormat(kLogInfo, "[%1%] [VolumeReplicator] Started synchronization loop.",
                                  mVolume.GetName());
    for (;;) {
        co_await YieldTimeSlice();
        std::shared_ptr<VolumeSynchronizer> synchronizer = mSynchronizer.Load();
        if (!synchronizer) {
            // After a wake the pointer is loaded afresh instead of being assumed set, since a
            // start may be followed by a stop before this task gets its turn.
            co_await mSynchronizerReady;
            continue;
        }
        co_await RunSynchronizer(std::move(synchronizer));
    }
}

AsyncTask<Unit> VolumeReplicator::RunSynchronizer(std::shared_ptr<VolumeSynchronizer> synchronizer) {
    if (!synchronizer->TryBeginRun()) {
        if (synchronizer->StoppedBeforeRun()) {
            // Stopped between the loop's look and here: the traffic turned CLEAN or a restart
            // replaced it. The loop looks for the next one.
            co_return;
        }
        ThrowInterrupt();
    }
    // StopSynchronizer waits on this event. The notifier is created ahead of the try block and
    // lives until the function is left, so it spans the pass on both the normal and the
    // exceptional way out.
    AsyncMpscEventNotifier finished(&synchronizer->Finished());
    AsyncContext& current = AsyncContext::Current();
    // The pass gets the synchronizer's own interruption instead of sharing the loop's, which is
    // what lets the handler below tell a stopped pass from a stopped loop. Exceptions other than
    // Interrupt aren't caught here and end the loop.
    AsyncContextPtr context =
        AsyncContext::Create(current, "volume-sync-active", synchronizer->Interruption());
    try {
        co_await RunPass(std::move(context), synchronizer);
    } catch (const Interrupt&) {
        // A pass ends by Interrupt when the traffic turned CLEAN and stopped it; that ends only
        // this pass. An interruption of the loop itself ends the loop.
        if (current.interruption && current.interruption->IsInterrupted()) {
            throw;
        }
    }
}

}  // namespace vyr::guest
