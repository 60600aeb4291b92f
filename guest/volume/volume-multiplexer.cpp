/*
 * Merges the packet streams of a disk's volumes into one numbered stream for a single target, and
 * splits what the target sends back into per-volume parts. Source events shift offsets by the
 * volume's place on the disk, take a disk packet number and record which volume packet it stands
 * for; confirmations travel back through those records. Per-volume flag sets yield disk-wide
 * answers, such as clean only when all volumes are clean, or calculating while any is. Forwarding
 * starts with OnTargetStartSending; until then sources may connect and change state, but their
 * transactions are released unsent. A restore point runs as a cut that completes once each volume
 * has arrived at the same tag.
 */
#include "guest/volume/volume-multiplexer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

#include "common/exception.h"
#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"
#include "filter-api/packet.h"
#include "filter-api/wire.h"
#include "win-guest/filter/filter-local-message.h"

namespace vyr::guest {
namespace fa = filter_api;
namespace {

// Bytes covered by one bit of the allocated blocks map, for the disk map and the volume parts
// alike.
constexpr std::uint64_t kAllocationBlock = 1048576;

std::string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// Gives the target's traffic type for a clean flag, whether that flag belongs to one volume or is
// the aggregate of the disk.
TrafficType TrafficOf(bool clean) {
    return clean ? TrafficType::CLEAN_TRAFFIC : TrafficType::DIRTY_TRAFFIC;
}

// The byte just past a range; saturates instead of wrapping so that a range reaching the top of the
// address space still compares as the largest end.
std::uint64_t EndOf(std::uint64_t offset, std::uint64_t capacity) {
    // The test subtracts instead of adding, so it can't overflow itself. With offset UINT64_MAX -
    // 10, a capacity of 10 gives UINT64_MAX by the plain sum, and a capacity of 11 gives the same
    // value by saturation.
    return capacity > UINT64_MAX - offset ? UINT64_MAX : offset + capacity;
}

// Reads the wall clock, which can be set back, so later calls aren't guaranteed to return larger
// values. The constructor uses the result as the id of hash calculations.
std::uint64_t NowNanoseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Builds one entry per volume and requires the volumes in ascending, non-overlapping disk order;
// it throws otherwise. An entry's index equals its position in mEntries and its position in the
// flag sets, and the rest of the class relies on that. The flag sets are sized from `volumes`
// before the body moves its elements out.
VolumeMultiplexer::VolumeMultiplexer(IVolumeMultiplexerSource& source,
                                     IVolumeMultiplexerTarget& target, std::string&& diskName,
                                     std::vector<EntrySpec>&& volumes)
    : mSource(source),
      mTarget(target),
      mDiskName(std::move(diskName)),
      mConnected(VolumeFlagSet::Mode::All, static_cast<std::uint32_t>(volumes.size())),
      mClean(VolumeFlagSet::Mode::All, static_cast<std::uint32_t>(volumes.size())),
      mCalculating(VolumeFlagSet::Mode::Any, static_cast<std::uint32_t>(volumes.size())),
      mAsked(VolumeFlagSet::Mode::Any, static_cast<std::uint32_t>(volumes.size())),
      mIntervalWaiting(VolumeFlagSet::Mode::Any, static_cast<std::uint32_t>(volumes.size())),
      mSyncTagWaiting(VolumeFlagSet::Mode::Any, static_cast<std::uint32_t>(volumes.size())),
      mCalculationId(NowNanoseconds()) {
    mEntries.reserve(volumes.size());
    std::uint64_t previousEnd = 0;
    for (auto& given : volumes) {
        const VolumeInfo& volume = given.volume;
        const std::u16string& path = volume.GetPath();
        GetLoggerFrontend().LogFormat(
            kLogInfo,
            "[%1%] [VolumeMultiplexer] [%2%] [%3%] offset: %4%, capacity: %5%, blocksize: %6%, "
            "session: %7%",
            mDiskName, volume.GetName(), path.empty() ? std::u16string(u"generated") : path,
            Hex(volume.GetOffset()), volume.GetCapacity(), volume.GetBlockSize(), given.session);
        // A volume may start exactly where the previous one ends. After a volume at 1048576 with
        // capacity 2097152, previousEnd is 3145728: an offset of 3145728 passes, 3145727 throws.
        // PutHashes needs this order for its binary search.
        if (volume.GetOffset() < previousEnd) {
            VYR_THROW("Invalid coordinator response: current offset " +
                      std::to_string(volume.GetOffset()) + " is smaller than minimum expected " +
                      std::to_string(previousEnd));
        }
        previousEnd = EndOf(volume.GetOffset(), volume.GetCapacity());
        // Numbering resumes from the highest disk packet that any volume has on record, so a
        // volume whose record lags behind doesn't pull the count back.
        mSent = std::max(mSent, given.packetNumbers.map.last.packet);
        // `volume` refers into `given`, so its offset, capacity and path have to be read before
        // this move.
        mEntries.push_back(Entry{static_cast<std::uint32_t>(mEntries.size()), std::move(given.volume),
                                 std::move(given.session), given.packetNumbers, false});
    }
}

// Gives access to an entry after checking the index. Public methods call it before they touch a
// flag set, so a bad index ends in an exception that names the disk.
VolumeMultiplexer::Entry& VolumeMultiplexer::At(std::uint32_t volume) {
    if (volume >= mEntries.size()) {
        VYR_THROW("Invalid volume index " + std::to_string(volume) + " of disk " + mDiskName);
    }
    return mEntries[volume];
}

const VolumeMultiplexer::Entry& VolumeMultiplexer::At(std::uint32_t volume) const {
    // Casting const away is sound here because the other overload only checks the index and
    // returns a reference.
    return const_cast<VolumeMultiplexer*>(this)->At(volume);
}

// Traffic type of the whole disk: a single dirty volume makes it dirty, even for packets that come
// from a clean volume.
TrafficType VolumeMultiplexer::DiskTraffic() const noexcept {
    return TrafficOf(mClean.Aggregate());
}

bool VolumeMultiplexer::Connected(std::uint32_t volume) const {
    return mConnected.Get(At(volume).index);
}
bool VolumeMultiplexer::Clean(std::uint32_t volume) const {
    return mClean.Get(At(volume).index);
}
bool VolumeMultiplexer::Calculating(std::uint32_t volume) const {
    return mCalculating.Get(At(volume).index);
}
const PacketNumberState& VolumeMultiplexer::PacketNumbers(std::uint32_t volume) const {
    return At(volume).packetNumbers;
}
const std::string& VolumeMultiplexer::Session(std::uint32_t volume) const {
    return At(volume).session;
}
bool VolumeMultiplexer::MappingActive(std::uint32_t volume) const {
    return At(volume).mappingActive;
}

// Records that disk packet mSent corresponds to the given volume packet. If the map doesn't accept
// the pair, lastConfirmed drops to 0; that field is the position handed to the source by
// StartSending.
void VolumeMultiplexer::Track(Entry& entry, std::uint64_t volumePacketNumber) {
    if (!entry.packetNumbers.map.Update(mSent, volumePacketNumber)) {
        entry.packetNumbers.lastConfirmed = 0;
    }
}

// Does what Track does and also adds the pair to the map's history. OnSourceMessage uses it for
// interval markers and sync tags, while transactions and traffic markers are only tracked.
void VolumeMultiplexer::Checkpoint(Entry& entry, std::uint64_t volumePacketNumber) {
    Track(entry, volumePacketNumber);
    entry.packetNumbers.map.history.Add(mSent, volumePacketNumber);
}

// Expects the result of clearing a volume's calculating flag. The aggregate changes then only if
// that volume was the last one calculating, so the target isn't stopped while another volume still
// needs hashes.
void VolumeMultiplexer::StopCalculatingIfChanged(bool aggregateChanged) {
    if (mSending && aggregateChanged) {
        mTarget.StopCalcHashes();
    }
}

// Accepts a volume that isn't connected yet and throws for one that is. Packet numbers belong to a
// session: under the same session id the volume resumes at its last confirmed packet, under a
// different one it starts over from 0.
void VolumeMultiplexer::OnSourceConnected(std::uint32_t volume, std::string&& session,
                                          bool mappingActive) {
    Entry& entry = At(volume);
    if (mConnected.Get(volume)) {
        VYR_THROW("Unable to connect volume " + entry.volume.GetName() +
                  ": operation not allowed in current state.");
    }
    if (session != entry.session) {
        // An empty stored id means there was no earlier session to report, so only the log line is
        // skipped; the rewind below still takes place.
        if (!entry.session.empty()) {
            GetLoggerFrontend().LogFormat(
                kLogInfo,
                "[%1%] [VolumeMultiplexer] [%2%] Session id changed from '%3%' to '%4%'; resetting "
                "state",
                mDiskName, entry.volume.GetName(), entry.session, session);
        }
        entry.packetNumbers.Rewind(0);
        entry.session = std::move(session);
    }
    entry.mappingActive = mappingActive;
    mConnected.Set(volume, true);
    GetLoggerFrontend().LogFormat(
        kLogInfo, "[%1%] [VolumeMultiplexer] [%2%] Connected (%3%/%4% connected); mapping state: %5%",
        mDiskName, entry.volume.GetName(), mConnected.SetCount(), mEntries.size(),
        mappingActive ? 1 : 0);
    // Has to follow the rewind above, or a new session would be asked to resume at a packet number
    // of the old one. If the target isn't ready yet, OnTargetStartSending makes this call later
    // for connected volumes.
    if (mSending) {
        mSource.StartSending(volume, entry.packetNumbers.lastConfirmed);
    }
}

// Marks mapping as active until the volume next turns from dirty to clean in SetCleanState, or
// reconnects with a different mapping state.
void VolumeMultiplexer::OnSourceFullSyncStarted(std::uint32_t volume) {
    Entry& entry = At(volume);
    entry.mappingActive = true;
    GetLoggerFrontend().LogFormat(kLogInfo,
                                  "[%1%] [VolumeMultiplexer] [%2%] Full sync started; mapping state: 1",
                                  mDiskName, entry.volume.GetName());
}

// Takes a connected volume out of play, then asks the source to connect it again. Anything the
// disk is waiting for from this volume is counted as arrived, because otherwise a cut in progress
// would hang until the volume came back.
void VolumeMultiplexer::OnSourceDisconnected(std::uint32_t volume) {
    Entry& entry = At(volume);
    if (!mConnected.Get(volume)) {
        VYR_THROW("Unable to disconnect volume " + entry.volume.GetName() +
                  ": operation not allowed in current state.");
    }
    mConnected.Set(volume, false);
    GetLoggerFrontend().LogFormat(kLogInfo,
                                  "[%1%] [VolumeMultiplexer] [%2%] Disconnected (%3%/%4% connected)",
                                  mDiskName, entry.volume.GetName(), mConnected.SetCount(),
                                  mEntries.size());
    // The volume is marked dirty before its sync tag is forced below. If that arrival completes
    // the cut, the disk is judged dirty and a long-term point that isn't TECHNICAL fails instead
    // of being created without this volume's data.
    SetCleanState(volume, false);
    StopCalculatingIfChanged(mCalculating.Set(volume, false));
    if (mExpectedIntervalTag != 0) {
        OnSourceInterval(volume, mExpectedIntervalTag);
    }
    // The connected flag is already down, so the completed cut doesn't send ExitSyncTag to this
    // volume.
    if (mCurrentSyncTag != 0) {
        OnSourceSyncTag(volume, mCurrentSyncTag);
    }
    mSource.Connect(volume);
}

// Checks a raw filter packet and routes it by type. Transactions and traffic markers do their own
// tracking and return from the switch; interval markers and sync tags break out of it and are
// recorded as checkpoints. A type with a nonzero fixed size that no case names also reaches the
// checkpoint.
void VolumeMultiplexer::OnSourceMessage(std::uint32_t volume, win_guest::FilterLocalMessage& message) {
    Entry& entry = At(volume);
    const std::uint32_t type = message.Type();
    const std::uint32_t needed = fa::PacketFixedSize(type);
    if (needed == 0) {
        VYR_THROW("Invalid message type: " + std::to_string(type));
    }
    // The loads at fixed offsets from `head` further down depend on this length check.
    if (message.HeadLength() < needed) {
        VYR_THROW("Invalid message: header of " + std::to_string(message.HeadLength()) +
                  " bytes is shorter than " + std::to_string(needed));
    }
    const std::uint8_t* head = message.Head();
    const std::uint64_t packet = message.PacketNumber();
    // Only the exact Clean value counts as clean; any other traffic value is treated as dirty.
    const bool dirty = message.Traffic() != static_cast<std::uint8_t>(fa::TrafficClass::Clean);
    switch (static_cast<fa::PacketType>(type)) {
        case fa::PacketType::TrafficMarker:
        case fa::PacketType::SyncItemTag:
            OnSourceTrafficMarker(volume, packet, dirty);
            return;
        case fa::PacketType::Transaction:
        case fa::PacketType::ZeroTransaction: {
            const std::uint64_t offset = fa::LoadU64(head + 32);
            const std::uint64_t length = fa::LoadU64(head + 40);
            // Header and payload are passed on as views, each a buffer with a start offset and a
            // length, so the bytes aren't copied here. Without a buffer the start offset is 0.
            const auto& headBuffer = message.HeadBuffer();
            IBuffer::Type header{headBuffer,
                                 headBuffer ? static_cast<std::uint64_t>(head - headBuffer->Data()) : 0,
                                 message.HeadLength()};
            // A zero transaction carries no payload, so only the length of the zeroed range goes
            // on.
            TransactionData data = ZeroWrite{length};
            if (type == static_cast<std::uint32_t>(fa::PacketType::Transaction)) {
                const auto& dataBuffer = message.DataBuffer();
                // The payload view covers the write only, even where the packet runs longer.
                data = IBuffer::Type{
                    dataBuffer,
                    dataBuffer ? static_cast<std::uint64_t>(message.Data() - dataBuffer->Data()) : 0,
                    std::min(length, message.DataLength())};
            }
            OnSourceTransaction(volume, packet, dirty, offset, std::move(header), std::move(data),
                                ReleaseHandle::TakeFrom(message));
            return;
        }
        case fa::PacketType::IntervalMarker:
            // The clean state is updated before the arrival is handled, so that whatever the
            // arrival triggers sees the state this packet reports. The same order matters for the
            // sync tag below, where the disk's state decides whether a long-term point succeeds.
            SetCleanState(volume, !dirty);
            OnSourceInterval(volume, fa::LoadU64(head + 32));
            break;
        case fa::PacketType::SyncTag:
            SetCleanState(volume, !dirty);
            OnSourceSyncTag(volume, fa::LoadU64(head + 32));
            break;
    }
    if (mSending) {
        Checkpoint(entry, packet);
    }
}

void VolumeMultiplexer::OnSourceTrafficMarker(std::uint32_t volume, std::uint64_t volumePacketNumber,
                                              bool dirty) {
    Entry& entry = At(volume);
    SetCleanState(volume, !dirty);
    if (mSending) {
        Track(entry, volumePacketNumber);
    }
}

// Forwards one write with its offset moved from volume to disk terms: offset 4096 in a volume that
// starts at 1048576 becomes 1052672. Ownership of the buffers and of the release handle passes to
// the target, unless nothing is being sent.
void VolumeMultiplexer::OnSourceTransaction(std::uint32_t volume, std::uint64_t volumePacketNumber,
                                            bool dirty, std::uint64_t offset, IBuffer::Type&& header,
                                            TransactionData&& data, ReleaseHandle&& release) {
    Entry& entry = At(volume);
    // Going dirty takes effect before the write and going clean after it. A dirty write therefore
    // never travels under a clean disk state, and the last write of a catch-up still goes out
    // under the state that held before it.
    if (dirty) {
        SetCleanState(volume, false);
    }
    if (mSending) {
        const std::uint64_t packet = NextPacket();
        const std::uint64_t diskOffset = offset + entry.volume.GetOffset();
        auto& log = GetLoggerFrontend();
        // The text is built only when verbose logging is on, which spares each write the string
        // work. It has to come before the call below, which moves `data` away.
        if (log.IsEnabled(kLogVerbose)) {
            const std::string what = "packet: " + std::to_string(volumePacketNumber) + ":" +
                                     std::to_string(packet) + ", offset: " + Hex(offset) + ":" +
                                     Hex(diskOffset) + ", size: " + std::to_string(DataSize(data));
            log.LogFormat(kLogVerbose, "[%1%] [VolumeMultiplexer] [%2%] Sending transaction (%3%)",
                          mDiskName, entry.volume.GetName(), what);
        }
        mTarget.TakeTransaction(packet, DiskTraffic(), diskOffset, std::move(header),
                                std::move(data), std::move(release));
        Track(entry, volumePacketNumber);
    } else {
        // Never sent, so never in the congestion window: its quota goes back now.
        release.Release();
    }
    if (!dirty) {
        SetCleanState(volume, true);
    }
}

// Stores a volume's clean flag and tells the target what follows from it. With three volumes of
// which two are clean, the third turning clean flips the aggregate and sends a marker; if one of
// several dirty volumes turns clean, the traffic type is set again but no marker goes out.
void VolumeMultiplexer::SetCleanState(std::uint32_t volume, bool clean) {
    Entry& entry = At(volume);
    const bool wasClean = mClean.Get(volume);
    const bool aggregateChanged = mClean.Set(volume, clean);
    if (wasClean != clean) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[%1%] [VolumeMultiplexer] [%2%] Clean state changed: %3% -> %4% (%5%/%6% clean)",
            mDiskName, entry.volume.GetName(), TrafficOf(wasClean), TrafficOf(clean),
            mClean.SetCount(), mEntries.size());
        mTarget.SetTrafficType(DiskTraffic());
        // A volume that has caught up needs neither mapping nor hashes any more, so both end here,
        // and the target stops calculating if no other volume is.
        if (clean) {
            entry.mappingActive = false;
            StopCalculatingIfChanged(mCalculating.Set(volume, false));
        }
    }
    if (!mSending) {
        return;
    }
    // The first call made while sending emits a marker even if nothing changed, since the target
    // has had none so far. After that, only a change of the aggregate does.
    if (!mInitialMarkerSent) {
        GetLoggerFrontend().LogFormat(kLogInfo,
                                      "[%1%] [VolumeMultiplexer] Sending initial traffic marker: %2%",
                                      mDiskName, DiskTraffic());
        mInitialMarkerSent = true;
    } else if (!aggregateChanged) {
        return;
    }
    const std::uint64_t packet = NextPacket();
    mTarget.SetMarker(packet, DiskTraffic());
}

void VolumeMultiplexer::OnSourceInterval(std::uint32_t volume, std::uint64_t tag) {
    const Entry& entry = At(volume);
    if (tag != mExpectedIntervalTag) {
        GetLoggerFrontend().LogFormat(
            kLogInfo,
            "[%1%] [VolumeMultiplexer] [%2%] Skipped interval arrival: tag is %3%, expected: %4%",
            mDiskName, entry.volume.GetName(), tag, mExpectedIntervalTag);
        return;
    }
    mIntervalWaiting.Set(volume, false);
    GetLoggerFrontend().LogFormat(
        kLogVerbose, "[%1%] [VolumeMultiplexer] [%2%] Arrived at interval, tag: %3% (%4%/%5% waiting)",
        mDiskName, entry.volume.GetName(), tag, mIntervalWaiting.SetCount(), mEntries.size());
}

// Counts a volume as arrived at the current tag, and finishes the cut when no volume is left
// waiting. It is called for tags read from the stream and also for disconnected volumes, whose
// arrival is forced. `tag` is passed by value, so it stays usable after mCurrentSyncTag is
// cleared.
void VolumeMultiplexer::OnSourceSyncTag(std::uint32_t volume, std::uint64_t tag) {
    const Entry& entry = At(volume);
    // 0 names no tag: a packet carrying it while no tag is current completes no cut.
    if (tag != mCurrentSyncTag || mCurrentSyncTag == 0) {
        GetLoggerFrontend().LogFormat(
            mCurrentSyncTag != 0 ? kLogInfo : kLogVerbose,
            "[%1%] [VolumeMultiplexer] [%2%] Skipped sync tag: id is %3%, expected: %4%", mDiskName,
            entry.volume.GetName(), tag, mCurrentSyncTag);
        return;
    }
    mSyncTagWaiting.Set(volume, false);
    GetLoggerFrontend().LogFormat(
        kLogVerbose, "[%1%] [VolumeMultiplexer] [%2%] %3% sync tag, id: %4% (%5%/%6% waiting)",
        mDiskName, entry.volume.GetName(), mConnected.Get(volume) ? "Received" : "Forced", tag,
        mSyncTagWaiting.SetCount(), mEntries.size());
    if (mSyncTagWaiting.Aggregate()) {
        return;
    }
    // Tag and pending point are cleared before the target and the sources are called, so a call
    // back into this class finds no cut in progress and can't complete this one twice.
    mCurrentSyncTag = 0;
    std::optional<RestorePoint> pending = std::exchange(mPendingRestorePoint, std::nullopt);
    if (pending) {
        if (mSending) {
            // The short-term interval ends for either kind of point. A long-term point then needs
            // a second packet and a clean disk, with TECHNICAL points exempt from the latter; the
            // state is tested again because a volume may have turned dirty since
            // PrepareRestorePoint.
            mTarget.EndShortTermInterval(NextPacket(), DiskTraffic());
            if (const auto* longTerm = std::get_if<LongTermRestorePoint>(&*pending)) {
                if (mClean.Aggregate() || longTerm->type == RestorePointType::TECHNICAL) {
                    const std::uint64_t packet = NextPacket();
                    mTarget.CreateLongTermRestorePoint(packet, DiskTraffic(), std::string(longTerm->id),
                                                       longTerm->type);
                    mTarget.RestorePointCreated(tag, *pending);
                } else {
                    mTarget.RestorePointCreateFailed(tag, *pending);
                }
            } else {
                mTarget.RestorePointCreated(tag, *pending);
            }
        } else {
            mTarget.RestorePointCreateFailed(tag, *pending);
        }
    }
    // Connected volumes are let out of the tag whether the point was created or failed.
    for (const auto& other : mEntries) {
        if (mConnected.Get(other.index)) {
            mSource.ExitSyncTag(other.index, tag);
        }
    }
}

// Switches one volume's calculating flag and passes only changes of the aggregate to the target:
// the first volume to calculate starts it, a second adds nothing. While not sending, the flag is
// stored as off even if `on` is true, so a later request still counts as a change.
void VolumeMultiplexer::SetCalculatingHashes(std::uint32_t volume, bool on) {
    // Called only for its index check, ahead of the flag set.
    At(volume);
    if (!mCalculating.Set(volume, on && mSending) || !mSending) {
        return;
    }
    if (mCalculating.Aggregate()) {
        mTarget.StartCalcHashes(mCalculationId);
    } else {
        mTarget.StopCalcHashes();
    }
}

// Asks the target for hashes of blocks in one volume. Returns false, with nothing requested, while
// the target isn't ready, and throws if the volume is disconnected.
bool VolumeMultiplexer::OnSourceCalcHashes(std::uint32_t volume, std::vector<std::uint64_t>&& offsets,
                                           bool restart) {
    const Entry& entry = At(volume);
    if (!mConnected.Get(volume)) {
        VYR_THROW(" Replicator " + entry.volume.GetName() + " is disconnected");
    }
    SetCalculatingHashes(volume, true);
    if (!mSending) {
        return false;
    }
    // The call above starts the target only when the aggregate changes; a restart has to reach it
    // even if a calculation is already running.
    if (restart) {
        mTarget.StartCalcHashes(mCalculationId);
    }
    const std::uint64_t base = entry.volume.GetOffset();
    for (auto& offset : offsets) {
        offset += base;
    }
    // PutHashes delivers digests only to volumes marked here, so the mark is set before the
    // request goes out.
    mAsked.Set(volume, true);
    mTarget.CalcHashes(std::move(offsets));
    return true;
}

// Begins sending, or begins again when the target opens a new session, with `packetNumber` as the
// last disk packet the target holds. Window, disk counter and volume positions are all moved to
// that number before any source starts, since each source resumes from its rewound lastConfirmed.
void VolumeMultiplexer::OnTargetStartSending(std::uint64_t packetNumber) {
    if (mSending) {
        // The calculation went with the target's previous session: none runs until asked again.
        mCalculating.ClearAll();
        mAsked.ClearAll();
        for (const auto& entry : mEntries) {
            mSource.EndDigestSession(entry.index);
        }
    }
    mSending = true;
    // The target is ahead of the local records, so they can't say which volume packets it has.
    // With mSent at 100 and 150 reported, the volumes are rewound to 0 and numbering goes on from
    // 150; with 80 reported, the window rolls back to 80 and mSent becomes 80.
    if (packetNumber > mSent) {
        GetLoggerFrontend().LogFormat(
            kLogInfo, "[%1%] [VolumeMultiplexer] Packet number gap detected: sent: %2%, confirmed: %3%",
            mDiskName, mSent, packetNumber);
        mSource.RollbackWindow(0);
        for (auto& entry : mEntries) {
            entry.packetNumbers.Rewind(0);
        }
    } else {
        mSource.RollbackWindow(packetNumber);
    }
    mSent = packetNumber;
    for (auto& entry : mEntries) {
        entry.packetNumbers.Rewind(packetNumber);
        if (mConnected.Get(entry.index)) {
            mSource.StartSending(entry.index, entry.packetNumbers.lastConfirmed);
        }
    }
}

// Turns a confirmed disk packet number into a confirmation for each volume whose own position
// moved.
void VolumeMultiplexer::OnTargetDeliveryConfirm(std::uint64_t packetNumber) {
    if (packetNumber > mSent) {
        // Applying it would release volume packets that were never given a disk number up to it.
        GetLoggerFrontend().LogFormat(
            kLogWarning,
            "[%1%] [VolumeMultiplexer] Refusing delivery confirm for %2%: the last packet sent is %3%",
            mDiskName, packetNumber, mSent);
        return;
    }
    // Runs ahead of the sending check, so the window is confirmed even when the per-volume part is
    // skipped.
    mSource.ConfirmWindow(packetNumber);
    if (!mSending) {
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[%1%] [VolumeMultiplexer] Ignoring delivery confirm for %2%: not sending",
            mDiskName, packetNumber);
        return;
    }
    for (auto& entry : mEntries) {
        // Confirm runs for disconnected volumes too. Their source isn't told now, but gets the
        // updated position through StartSending on reconnecting.
        if (entry.packetNumbers.Confirm(packetNumber) && mConnected.Get(entry.index)) {
            mSource.ConfirmDelivery(entry.index, entry.packetNumbers.lastConfirmed);
        }
    }
}

// Cuts the disk's allocation map into one map per volume, with bit 0 of each part standing for the
// block that holds the volume's first byte. `bits` is the number of disk blocks covered; an absent
// map means that no block is allocated.
void VolumeMultiplexer::PutAllocatedBlocks(std::optional<std::span<const std::uint8_t>> map,
                                           std::uint64_t bits) {
    if (!mSending) {
        GetLoggerFrontend().LogFormat(
            kLogWarning, "[%1%] [VolumeMultiplexer] Ignoring allocated blocks map: not sending",
            mDiskName);
        return;
    }
    // Rounds up to whole bytes without computing bits + 7, which could wrap for a huge count: 17
    // bits need 3 bytes.
    if (map && bits / 8 + (bits % 8 != 0 ? 1 : 0) > map->size()) {
        VYR_THROW("Invalid allocated blocks map: " + std::to_string(bits) + " blocks do not fit in " +
                  std::to_string(map->size()) + " bytes");
    }
    for (const auto& entry : mEntries) {
        const std::uint64_t offset = entry.volume.GetOffset();
        // Rounded down, while `end` is rounded up, so partly covered blocks are included. A volume
        // at 1572864 with capacity 2097152 has first = 1 and end = 1 + 2 + 1 = 4, hence blocks 1
        // to 3. Neighbours that meet inside a block both receive its bit.
        const std::uint64_t first = offset / kAllocationBlock;
        const std::uint64_t capacity = entry.volume.GetCapacity();
        // ceil((offset + capacity) / block) without forming the sum, which may not fit in 64 bits.
        const std::uint64_t end = offset / kAllocationBlock + capacity / kAllocationBlock +
                                  (offset % kAllocationBlock + capacity % kAllocationBlock +
                                   kAllocationBlock - 1) / kAllocationBlock;
        if (bits < end) {
            VYR_THROW("Invalid allocated blocks map: device range is not fully covered for volume " +
                      entry.volume.GetName() + " of disk " + mDiskName +
                      ". Covered blocks: " + std::to_string(bits) +
                      ". Required blocks: " + std::to_string(end));
        }
        AllocatedBlocksMap part;
        part.blockCount = end - first;
        if (map) {
            part.bits.assign(part.blockCount / 8 + (part.blockCount % 8 != 0 ? 1 : 0), 0);
            const std::uint8_t* disk = map->data();
            // When the first block falls on a byte boundary, whole bytes can be copied. The copy
            // ends at the byte holding block end - 1, which the two checks above have shown to be
            // inside the map.
            if (first % 8 == 0) {
                std::copy_n(disk + first / 8, part.bits.size(), part.bits.begin());
                // The last byte may carry bits of blocks beyond this volume, which are cleared.
                // With 11 blocks there are 2 bytes and the second keeps its low 3 bits, mask 0x07.
                // The condition also keeps back() from being called on an empty part.
                if (part.blockCount % 8 != 0) {
                    part.bits.back() &= static_cast<std::uint8_t>((1U << (part.blockCount % 8)) - 1);
                }
            } else {
                // Otherwise each bit has to shift within its byte, lowest bit first: with first =
                // 1, part bit 0 comes from bit 1 of disk byte 0, and part bit 7 from bit 0 of disk
                // byte 1.
                for (std::uint64_t j = 0; j < part.blockCount; ++j) {
                    const std::uint64_t k = first + j;
                    if (((disk[k / 8] >> (k % 8)) & 1U) != 0) {
                        part.bits[j / 8] |= static_cast<std::uint8_t>(1U << (j % 8));
                    }
                }
            }
        } else {
            part.noneAllocated = true;
        }
        mSource.PutAllocatedBlocks(entry.index, std::move(part));
    }
}

// Sorts the target's digests by volume, converts their offsets back to volume terms and hands each
// volume its list in one call. Digests for a volume that hasn't asked since the target's session
// began are discarded without a log line.
void VolumeMultiplexer::PutHashes(std::uint32_t hashingAlgorithm, std::vector<DigestEntry>&& digests) {
    if (!mSending) {
        GetLoggerFrontend().LogFormat(kLogWarning,
                                      "[%1%] [VolumeMultiplexer] Ignoring %2% digests: not sending",
                                      mDiskName, digests.size());
        return;
    }
    std::vector<std::vector<DigestEntry>> lists(mEntries.size());
    std::uint64_t dropped = 0;
    std::uint64_t firstDropped = 0;
    for (const auto& digest : digests) {
        // The entries are sorted by offset and do not overlap: the last one starting at or below
        // the digest is the only one that can hold it.
        const auto after = std::upper_bound(
            mEntries.begin(), mEntries.end(), digest.offset,
            [](std::uint64_t offset, const Entry& entry) { return offset < entry.volume.GetOffset(); });
        if (after != mEntries.begin()) {
            const Entry& entry = *(after - 1);
            // Can't underflow, as the entry starts at or below the digest. Comparing the distance
            // with the capacity also avoids an end sum that might overflow. For a volume at
            // 1048576 with capacity 1048576, a digest at 1572864 lands at 524288, while one at
            // 2097152 is outside.
            const std::uint64_t within = digest.offset - entry.volume.GetOffset();
            if (within < entry.volume.GetCapacity()) {
                lists[entry.index].push_back(DigestEntry{within, digest.digest});
                continue;
            }
        }
        // Only the count and the first offset are kept, so a large stray batch yields one warning.
        if (dropped++ == 0) {
            firstDropped = digest.offset;
        }
    }
    if (dropped != 0) {
        GetLoggerFrontend().LogFormat(
            kLogWarning,
            "[%1%] [VolumeMultiplexer] Dropping %2% digests outside every volume, the first at disk "
            "offset %3%",
            mDiskName, dropped, Hex(firstDropped));
    }
    for (const auto& entry : mEntries) {
        auto& list = lists[entry.index];
        if (!list.empty() && mAsked.Get(entry.index)) {
            mSource.PutDigests(entry.index, hashingAlgorithm, std::move(list));
        }
    }
    digests.clear();
}

// Starts a restore point, with one cut at a time and tag 0 reserved for "no cut". While the target
// isn't ready, or for a long-term point on a dirty disk that isn't TECHNICAL, preparation fails. A
// short-term point on a dirty disk is finished on the spot without a cut. The remaining cases wait
// for the volumes in OnSourceSyncTag.
void VolumeMultiplexer::PrepareRestorePoint(std::uint64_t tag, RestorePoint&& point) {
    if (tag == 0) {
        VYR_THROW("Unable to insert synchronization tag: tag " + std::to_string(tag) + " is invalid.");
    }
    if (mCurrentSyncTag != 0) {
        VYR_THROW("Unable to insert synchronization tag " + std::to_string(tag) + ":  another tag " +
                  std::to_string(mCurrentSyncTag) + " is currently in use.");
    }
    if (!mSending) {
        GetLoggerFrontend().LogFormat(
            kLogVerbose,
            "[%1%] [VolumeMultiplexer] Rejecting restore point creation: target not ready, restore "
            "point: %2%",
            mDiskName, point);
        mTarget.RestorePointPrepareFailed(tag, point);
        return;
    }
    const bool dirty = !mClean.Aggregate();
    if (const auto* longTerm = std::get_if<LongTermRestorePoint>(&point)) {
        if (dirty && longTerm->type != RestorePointType::TECHNICAL) {
            mTarget.RestorePointPrepareFailed(tag, point);
            return;
        }
    } else if (dirty) {
        mTarget.RestorePointPrepared(tag, point);
        mTarget.EndShortTermInterval(NextPacket(), DiskTraffic());
        mTarget.RestorePointCreated(tag, point);
        return;
    }
    // Copied, not moved, because `point` is still needed for the prepared notice below.
    mPendingRestorePoint = point;
    mCurrentSyncTag = tag;
    // Each volume is marked as waiting before any source hears of the tag; otherwise an early
    // arrival could find nobody else waiting and complete the cut too soon.
    for (const auto& entry : mEntries) {
        mSyncTagWaiting.Set(entry.index, true);
    }
    for (const auto& entry : mEntries) {
        if (mConnected.Get(entry.index)) {
            mSource.EnterSyncTag(entry.index, tag);
        }
    }
    // Sent before the forced arrivals, which can complete the cut at once if no volume is
    // connected, so that the target hears "prepared" before "created" or "failed".
    mTarget.RestorePointPrepared(tag, point);
    for (const auto& entry : mEntries) {
        if (!mConnected.Get(entry.index)) {
            OnSourceSyncTag(entry.index, tag);
        }
    }
}

// Drops the current cut without reporting a result to the target. With no cut in progress, for
// instance because it has just completed, it does nothing; a tag other than the current one
// throws. Tags that still arrive afterwards are skipped as not matching.
void VolumeMultiplexer::CancelRestorePoint(std::uint64_t tag) {
    if (mCurrentSyncTag == 0) {
        return;
    }
    if (tag != mCurrentSyncTag) {
        VYR_THROW("Unable to remove synchronization tag " + std::to_string(tag) + ": another tag " +
                  std::to_string(mCurrentSyncTag) + " is currently in use.");
    }
    mCurrentSyncTag = 0;
    mPendingRestorePoint.reset();
    mSyncTagWaiting.ClearAll();
    for (const auto& entry : mEntries) {
        if (mConnected.Get(entry.index)) {
            mSource.ExitSyncTag(entry.index, tag);
        }
    }
}

// Saves session, packet numbers and mapping state, which a later start needs to resume. Volumes
// without a path, logged as "generated" by the constructor, are left out.
void VolumeMultiplexer::StoreState(const StateSaver& save) const {
    for (const auto& entry : mEntries) {
        if (entry.volume.GetPath().empty()) {
            continue;
        }
        // The try block sits inside the loop so that a failed save is logged and the remaining
        // volumes are still stored.
        try {
            save(mDiskName, entry.volume.GetName(),
                 ReplicationPersistentState{entry.session, entry.packetNumbers, entry.mappingActive});
        } catch (...) {
            LogException(GetLoggerFrontend(), std::current_exception(),
                         "[" + mDiskName + "] [VolumeMultiplexer] Failed to store volume data for " +
                             entry.volume.GetName());
        }
    }
}

}  // namespace vyr::guest
