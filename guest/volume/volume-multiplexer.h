#pragma once
// The volume multiplexer of one disk: it joins the packet streams of the disk's volumes into the one
// numbered stream the target sees. It gives every message for the target a disk packet number,
// translates the target's confirmations and restart requests back into each volume's own packet
// numbers, decides the disk's traffic type, cuts restore points consistently across the volumes with
// sync tags, and routes hash requests, digests and allocated-block maps between the volumes and the
// target.
//
// It performs no input or output and never waits: every decision is a call on the source or target
// channel, carried out later in the order made. Not synchronised: every operation is called from the
// disk's event loop, one at a time. An operation that throws has changed none of the multiplexer's
// state (PutAllocatedBlocks may have queued the maps of the volumes before the one it fails on).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffers/buffer.h"
#include "contracts/enumerations.h"
#include "guest/volume/packet-number-state.h"
#include "guest/volume/replication-persistent-state.h"
#include "guest/volume/restore-point.h"
#include "guest/volume/volume-flag-set.h"
#include "guest/volume/volume-info.h"
#include "guest/volume/volume-multiplexer-interfaces.h"

namespace vyr::win_guest {
class FilterLocalMessage;
}

namespace vyr::guest {

class VolumeMultiplexer {
public:
    // One volume of the disk, in the order of the disk's entries (its index names it everywhere).
    struct EntrySpec {
        VolumeInfo volume;
        std::string session;  // saved for the volume; empty when none was
        PacketNumberState packetNumbers;
    };

    // Saves one real volume's state: disk name, volume text identifier, state.
    using StateSaver = std::function<void(const std::string& disk, const std::string& volume,
                                          const ReplicationPersistentState& state)>;

    // The entries must lie in increasing offset order without overlap; otherwise throws
    // RuntimeException "Invalid coordinator response: ...". Numbering continues after the greatest
    // disk packet number the saved states recorded.
    VolumeMultiplexer(IVolumeMultiplexerSource& source, IVolumeMultiplexerTarget& target,
                      std::string&& diskName, std::vector<EntrySpec>&& volumes);

    // The volume's filter connection is up (it was down). A session other than the saved one starts
    // the volume's numbering afresh.
    void OnSourceConnected(std::uint32_t volume, std::string&& session, bool mappingActive);
    // The connected volume's full synchronisation runs again from its last message delivered here:
    // its mapping state is active (until the volume turns clean).
    void OnSourceFullSyncStarted(std::uint32_t volume);
    // The volume's filter connection is down (it was up); the volume counts as dirty, as arrived at
    // any tag being waited for, and is to be connected again.
    void OnSourceDisconnected(std::uint32_t volume);
    // One validated packet of the volume's ring, dispatched by its type. The release handle of a
    // transaction is moved out of the message; the caller destroys the message afterwards.
    void OnSourceMessage(std::uint32_t volume, win_guest::FilterLocalMessage& message);
    void OnSourceTrafficMarker(std::uint32_t volume, std::uint64_t volumePacketNumber, bool dirty);
    // `offset` is within the volume; a transaction that cannot be sent is dropped and its release
    // handle gives its quota back at once.
    void OnSourceTransaction(std::uint32_t volume, std::uint64_t volumePacketNumber, bool dirty,
                             std::uint64_t offset, IBuffer::Type&& header, TransactionData&& data,
                             ReleaseHandle&& release);
    void OnSourceInterval(std::uint32_t volume, std::uint64_t tag);
    void OnSourceSyncTag(std::uint32_t volume, std::uint64_t tag);
    void SetCleanState(std::uint32_t volume, bool clean);
    // The volume's synchroniser asks the target for the digests at these offsets within the volume;
    // `restart` starts the target's calculation anew first. Returns whether the request goes to the
    // target: before the target has asked to start sending it is dropped and never answered.
    bool OnSourceCalcHashes(std::uint32_t volume, std::vector<std::uint64_t>&& offsets, bool restart);
    void SetCalculatingHashes(std::uint32_t volume, bool on);

    // The target holds everything up to disk packet `packetNumber` and asks for the rest. Every
    // request after the first starts a new session of the target: the digest requests of the one
    // before are answered no more, so every volume hears that session's end and the next request
    // starts the calculation anew.
    void OnTargetStartSending(std::uint64_t packetNumber);
    // The target holds everything up to disk packet `packetNumber`. A number beyond the last disk
    // packet sent is refused: it would confirm volume data the target cannot have.
    void OnTargetDeliveryConfirm(std::uint64_t packetNumber);
    // The disk's allocation map, one bit per 1 MiB block (none when the target sent no map); `map`
    // must hold `bits` bits. Every volume gets its part.
    void PutAllocatedBlocks(std::optional<std::span<const std::uint8_t>> map, std::uint64_t bits);
    // Digests at disk offsets, handed to every volume that asked for digests in the target's
    // current session, also to one that no longer calculates (it disconnected or turned clean
    // since): the answers still settle its requests. A digest outside every volume's range, or for
    // a volume that asked nothing, is dropped.
    void PutHashes(std::uint32_t hashingAlgorithm, std::vector<DigestEntry>&& digests);

    void PrepareRestorePoint(std::uint64_t tag, RestorePoint&& point);
    void CancelRestorePoint(std::uint64_t tag);

    // Saves the state of every volume with a device path (generated devices have none); a failure
    // is logged and the next volume is saved.
    void StoreState(const StateSaver& save) const;

    // What the multiplexer holds now.
    const std::string& DiskName() const noexcept { return mDiskName; }
    std::uint32_t VolumeCount() const noexcept { return static_cast<std::uint32_t>(mEntries.size()); }
    std::uint64_t Sent() const noexcept { return mSent; }
    bool Sending() const noexcept { return mSending; }
    std::uint64_t CurrentSyncTag() const noexcept { return mCurrentSyncTag; }
    std::uint64_t CalculationId() const noexcept { return mCalculationId; }
    TrafficType DiskTraffic() const noexcept;
    bool Connected(std::uint32_t volume) const;
    bool Clean(std::uint32_t volume) const;
    bool Calculating(std::uint32_t volume) const;
    const PacketNumberState& PacketNumbers(std::uint32_t volume) const;
    const std::string& Session(std::uint32_t volume) const;
    bool MappingActive(std::uint32_t volume) const;

private:
    struct Entry {
        std::uint32_t index;
        VolumeInfo volume;
        std::string session;
        PacketNumberState packetNumbers;
        bool mappingActive = false;
    };

    Entry& At(std::uint32_t volume);
    const Entry& At(std::uint32_t volume) const;
    // Records that `volumePacketNumber` of the entry went out at the current disk packet.
    void Track(Entry& entry, std::uint64_t volumePacketNumber);
    void Checkpoint(Entry& entry, std::uint64_t volumePacketNumber);
    void StopCalculatingIfChanged(bool aggregateChanged);
    std::uint64_t NextPacket() noexcept { return ++mSent; }

    IVolumeMultiplexerSource& mSource;
    IVolumeMultiplexerTarget& mTarget;
    std::string mDiskName;
    std::vector<Entry> mEntries;
    VolumeFlagSet mConnected;
    VolumeFlagSet mClean;
    VolumeFlagSet mCalculating;
    // Volumes that sent a digest request to the target in its current session: the target answers
    // each of them, whatever became of the connection or the pass that asked.
    VolumeFlagSet mAsked;
    VolumeFlagSet mIntervalWaiting;
    VolumeFlagSet mSyncTagWaiting;
    std::optional<RestorePoint> mPendingRestorePoint;
    std::uint64_t mCalculationId;
    std::uint64_t mSent = 0;
    // No operation makes an interval tag expected; interval markers act as checkpoints only.
    std::uint64_t mExpectedIntervalTag = 0;
    std::uint64_t mCurrentSyncTag = 0;
    bool mSending = false;
    bool mInitialMarkerSent = false;
};

}  // namespace vyr::guest
