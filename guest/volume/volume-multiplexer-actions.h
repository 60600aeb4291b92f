#pragma once
// The action queue of a disk: VolumeMultiplexerActions implements both multiplexer channels by
// turning every call into one action record at the back of one queue, so the actions of all the
// disk's volumes are carried out in the order the multiplexer decided them. The queue is used on
// the disk's event loop only and takes no lock.
#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "guest/volume/volume-multiplexer-interfaces.h"

namespace vyr::guest {

// One record per operation of the two channels; an action's tag is its index in
// VolumeMultiplexerAction (0 to 10 and 24 from the volume side, 11 to 23 from the target side).
namespace action {

struct Connect {
    std::uint32_t volume = 0;
};
struct StartSending {
    std::uint32_t volume = 0;
    std::uint64_t volumePacketNumber = 0;
};
struct ConfirmDelivery {
    std::uint32_t volume = 0;
    std::uint64_t volumePacketNumber = 0;
};
struct EndInterval {
    std::uint32_t volume = 0;
    std::uint64_t tag = 0;
};
struct PutDigests {
    std::uint32_t volume = 0;
    std::uint32_t hashingAlgorithm = 0;
    std::vector<DigestEntry> digests;
};
struct PutAllocatedBlocks {
    std::uint32_t volume = 0;
    AllocatedBlocksMap map;
};
struct Disconnect {
    std::uint32_t volume = 0;
};
struct EnterSyncTag {
    std::uint32_t volume = 0;
    std::uint64_t tag = 0;
};
struct ExitSyncTag {
    std::uint32_t volume = 0;
    std::uint64_t tag = 0;
};
struct ConfirmWindow {
    std::uint64_t packetNumber = 0;
};
struct RollbackWindow {
    std::uint64_t packetNumber = 0;
};
struct StartCalcHashes {
    std::uint64_t calculationId = 0;
};
struct CalcHashes {
    std::vector<std::uint64_t> offsets;
};
struct StopCalcHashes {};
struct EndShortTermInterval {
    std::uint64_t packetNumber = 0;
    TrafficType traffic = TrafficType::CLEAN_TRAFFIC;
};
struct CreateLongTermRestorePoint {
    std::uint64_t packetNumber = 0;
    TrafficType traffic = TrafficType::CLEAN_TRAFFIC;
    std::string id;
    RestorePointType type = RestorePointType::CRASH_CONSISTENT;
};
struct FailLongTermRestorePoint {
    std::string id;
};
struct RestorePointPrepared {
    std::uint64_t tag = 0;
    RestorePoint point;
};
struct RestorePointPrepareFailed {
    std::uint64_t tag = 0;
    RestorePoint point;
};
struct RestorePointCreated {
    std::uint64_t tag = 0;
    RestorePoint point;
};
struct RestorePointCreateFailed {
    std::uint64_t tag = 0;
    RestorePoint point;
};
struct SetMarker {
    std::uint64_t packetNumber = 0;
    TrafficType traffic = TrafficType::CLEAN_TRAFFIC;
};
// Destroying it unprocessed gives the release handle's quota back at once.
struct TakeTransaction {
    std::uint64_t packetNumber = 0;
    TrafficType traffic = TrafficType::CLEAN_TRAFFIC;
    std::uint64_t diskOffset = 0;
    IBuffer::Type header;
    TransactionData data;
    ReleaseHandle release;
};
struct SetTrafficType {
    TrafficType traffic = TrafficType::CLEAN_TRAFFIC;
};
struct EndDigestSession {
    std::uint32_t volume = 0;
};

}  // namespace action

using VolumeMultiplexerAction = std::variant<
    action::Connect, action::StartSending, action::ConfirmDelivery, action::EndInterval,
    action::PutDigests, action::PutAllocatedBlocks, action::Disconnect, action::EnterSyncTag,
    action::ExitSyncTag, action::ConfirmWindow, action::RollbackWindow, action::StartCalcHashes,
    action::CalcHashes, action::StopCalcHashes, action::EndShortTermInterval,
    action::CreateLongTermRestorePoint, action::FailLongTermRestorePoint,
    action::RestorePointPrepared, action::RestorePointPrepareFailed, action::RestorePointCreated,
    action::RestorePointCreateFailed, action::SetMarker, action::TakeTransaction,
    action::SetTrafficType, action::EndDigestSession>;

static_assert(std::variant_size_v<VolumeMultiplexerAction> == 25);

// The tag of an action (its alternative's index), 0 to 24.
inline std::uint8_t ActionTag(const VolumeMultiplexerAction& action) noexcept {
    return static_cast<std::uint8_t>(action.index());
}

class VolumeMultiplexerActions final : public IVolumeMultiplexerSource,
                                       public IVolumeMultiplexerTarget {
public:
    // The queue, oldest first: the action processor takes from the front.
    std::deque<VolumeMultiplexerAction>& Queue() noexcept { return mQueue; }
    const std::deque<VolumeMultiplexerAction>& Queue() const noexcept { return mQueue; }

    void Connect(std::uint32_t volume) override;
    void StartSending(std::uint32_t volume, std::uint64_t volumePacketNumber) override;
    void ConfirmDelivery(std::uint32_t volume, std::uint64_t volumePacketNumber) override;
    void EndInterval(std::uint32_t volume, std::uint64_t tag) override;
    void PutDigests(std::uint32_t volume, std::uint32_t hashingAlgorithm,
                    std::vector<DigestEntry>&& digests) override;
    void PutAllocatedBlocks(std::uint32_t volume, AllocatedBlocksMap&& map) override;
    void EndDigestSession(std::uint32_t volume) override;
    void Disconnect(std::uint32_t volume) override;
    void EnterSyncTag(std::uint32_t volume, std::uint64_t tag) override;
    void ExitSyncTag(std::uint32_t volume, std::uint64_t tag) override;
    void ConfirmWindow(std::uint64_t packetNumber) override;
    void RollbackWindow(std::uint64_t packetNumber) override;

    void StartCalcHashes(std::uint64_t calculationId) override;
    void CalcHashes(std::vector<std::uint64_t>&& offsets) override;
    void StopCalcHashes() override;
    void EndShortTermInterval(std::uint64_t packetNumber, TrafficType traffic) override;
    void CreateLongTermRestorePoint(std::uint64_t packetNumber, TrafficType traffic,
                                    std::string&& id, RestorePointType type) override;
    void FailLongTermRestorePoint(std::string&& id) override;
    void RestorePointPrepared(std::uint64_t tag, const RestorePoint& point) override;
    void RestorePointPrepareFailed(std::uint64_t tag, const RestorePoint& point) override;
    void RestorePointCreated(std::uint64_t tag, const RestorePoint& point) override;
    void RestorePointCreateFailed(std::uint64_t tag, const RestorePoint& point) override;
    void SetMarker(std::uint64_t packetNumber, TrafficType traffic) override;
    void TakeTransaction(std::uint64_t packetNumber, TrafficType traffic, std::uint64_t diskOffset,
                         IBuffer::Type&& header, TransactionData&& data,
                         ReleaseHandle&& release) override;
    void SetTrafficType(TrafficType traffic) override;

private:
    std::deque<VolumeMultiplexerAction> mQueue;
};

}  // namespace vyr::guest
