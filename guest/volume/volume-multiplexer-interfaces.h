#pragma once
// The two channels through which a disk's volume multiplexer speaks: orders for the volume side and
// messages and notices for the target side. The multiplexer only decides; whoever implements these
// carries the decisions out, in the order they were made. Every call returns at once and never
// fails except for lack of memory. Every payload that owns memory is moved in; the caller's object
// is left empty.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "buffers/buffer.h"
#include "common/abstract.h"
#include "contracts/enumerations.h"
#include "guest/volume/release-handle.h"
#include "guest/volume/restore-point.h"

namespace vyr::guest {

// One block digest from the target: the block's byte offset (on the disk as the target sends it,
// within the volume once the multiplexer has routed it) and the 32 digest bytes as received (an MD5
// digest is followed by 16 zero bytes).
struct DigestEntry {
    std::uint64_t offset = 0;
    std::array<std::uint8_t, 32> digest{};

    friend bool operator==(const DigestEntry&, const DigestEntry&) = default;
};

// Which 1 MiB blocks of a volume the target holds data for: bit i (byte i / 8, bit i % 8 from the
// least significant) is the i-th block counted from the disk block that holds the volume's first
// byte. When the target sent no map, `bits` is empty and `noneAllocated` is set.
struct AllocatedBlocksMap {
    std::vector<std::uint8_t> bits;
    std::uint64_t blockCount = 0;
    bool noneAllocated = false;

    bool Test(std::uint64_t block) const noexcept {
        return block < blockCount && ((bits[block / 8] >> (block % 8)) & 1U) != 0;
    }
};

// The data of a transaction: a view of the written bytes, or the length of a range written with
// zeros (which carries no bytes).
struct ZeroWrite {
    std::uint64_t length = 0;
};
using TransactionData = std::variant<IBuffer::Type, ZeroWrite>;

// The bytes the transaction covers on the volume.
inline std::uint64_t DataSize(const TransactionData& data) noexcept {
    if (const auto* zero = std::get_if<ZeroWrite>(&data)) {
        return zero->length;
    }
    return std::get<IBuffer::Type>(data).length;
}

// Volumes are named by their index in the disk's entries; packet numbers are the disk's own
// numbers except where a parameter says volume packet number (the driver's number of that volume).
class IVolumeMultiplexerSource : public Abstract<IVolumeMultiplexerSource> {
public:
    // Connect the volume (it is not connected).
    virtual void Connect(std::uint32_t volume) = 0;
    // The volume starts sending after that packet of its own.
    virtual void StartSending(std::uint32_t volume, std::uint64_t volumePacketNumber) = 0;
    // The target holds everything of the volume up to that packet; the driver may forget it.
    virtual void ConfirmDelivery(std::uint32_t volume, std::uint64_t volumePacketNumber) = 0;
    virtual void EndInterval(std::uint32_t volume, std::uint64_t tag) = 0;
    // Digests the volume asked for, offsets within the volume.
    virtual void PutDigests(std::uint32_t volume, std::uint32_t hashingAlgorithm,
                            std::vector<DigestEntry>&& digests) = 0;
    virtual void PutAllocatedBlocks(std::uint32_t volume, AllocatedBlocksMap&& map) = 0;
    // The target's digest session has ended: no answer to a digest request the volume made before
    // comes any more (the answers already routed to it come first).
    virtual void EndDigestSession(std::uint32_t volume) = 0;
    virtual void Disconnect(std::uint32_t volume) = 0;
    // The volume pauses at the sync tag; nothing further is carried out until it has.
    virtual void EnterSyncTag(std::uint32_t volume, std::uint64_t tag) = 0;
    virtual void ExitSyncTag(std::uint32_t volume, std::uint64_t tag) = 0;
    // Quota held by data up to and including that packet comes back.
    virtual void ConfirmWindow(std::uint64_t packetNumber) = 0;
    // Quota held by data from that packet on comes back (it will be sent again).
    virtual void RollbackWindow(std::uint64_t packetNumber) = 0;
};

class IVolumeMultiplexerTarget : public Abstract<IVolumeMultiplexerTarget> {
public:
    virtual void StartCalcHashes(std::uint64_t calculationId) = 0;
    // Offsets on the disk.
    virtual void CalcHashes(std::vector<std::uint64_t>&& offsets) = 0;
    virtual void StopCalcHashes() = 0;
    virtual void EndShortTermInterval(std::uint64_t packetNumber, TrafficType traffic) = 0;
    virtual void CreateLongTermRestorePoint(std::uint64_t packetNumber, TrafficType traffic,
                                            std::string&& id, RestorePointType type) = 0;
    virtual void FailLongTermRestorePoint(std::string&& id) = 0;
    virtual void RestorePointPrepared(std::uint64_t tag, const RestorePoint& point) = 0;
    virtual void RestorePointPrepareFailed(std::uint64_t tag, const RestorePoint& point) = 0;
    virtual void RestorePointCreated(std::uint64_t tag, const RestorePoint& point) = 0;
    virtual void RestorePointCreateFailed(std::uint64_t tag, const RestorePoint& point) = 0;
    virtual void SetMarker(std::uint64_t packetNumber, TrafficType traffic) = 0;
    // A write for the target at `diskOffset`; `header` views the packet's header bytes.
    virtual void TakeTransaction(std::uint64_t packetNumber, TrafficType traffic,
                                 std::uint64_t diskOffset, IBuffer::Type&& header,
                                 TransactionData&& data, ReleaseHandle&& release) = 0;
    // The disk's traffic type from now on.
    virtual void SetTrafficType(TrafficType traffic) = 0;
};

}  // namespace vyr::guest
