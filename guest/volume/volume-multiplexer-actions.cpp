/*
 * Turns each multiplexer call into a record appended to mQueue and does nothing else: no method
 * carries out its action, checks its numbers or looks at what is already queued. A consumer later
 * takes the records from the front through Queue(), so the order of calls is the order of
 * execution. Arguments passed by rvalue are moved into the record and left empty for the caller,
 * while restore points are copied. With no lock around the queue, calls and consumption must not
 * overlap.
 */
#include "guest/volume/volume-multiplexer-actions.h"

#include <utility>

namespace vyr::guest {

// The record's type alone selects the variant alternative. Connect, Disconnect and
// EndDigestSession all hold just a volume, so naming the wrong struct would compile and queue a
// different action.
void VolumeMultiplexerActions::Connect(std::uint32_t volume) {
    mQueue.emplace_back(action::Connect{volume});
}

void VolumeMultiplexerActions::StartSending(std::uint32_t volume,
                                            std::uint64_t volumePacketNumber) {
    mQueue.emplace_back(action::StartSending{volume, volumePacketNumber});
}

void VolumeMultiplexerActions::ConfirmDelivery(std::uint32_t volume,
                                               std::uint64_t volumePacketNumber) {
    mQueue.emplace_back(action::ConfirmDelivery{volume, volumePacketNumber});
}

void VolumeMultiplexerActions::EndInterval(std::uint32_t volume, std::uint64_t tag) {
    mQueue.emplace_back(action::EndInterval{volume, tag});
}

void VolumeMultiplexerActions::PutDigests(std::uint32_t volume, std::uint32_t hashingAlgorithm,
                                          std::vector<DigestEntry>&& digests) {
    mQueue.emplace_back(action::PutDigests{volume, hashingAlgorithm, std::move(digests)});
    // The move has already taken the entries; clearing makes the caller's empty vector a promise
    // of this method, so it can be filled again for the next batch.
    digests.clear();
}

void VolumeMultiplexerActions::PutAllocatedBlocks(std::uint32_t volume, AllocatedBlocksMap&& map) {
    mQueue.emplace_back(action::PutAllocatedBlocks{volume, std::move(map)});
    // A move needn't reset members such as a block count, so the caller's map is replaced by a
    // default one instead of being left half emptied.
    map = AllocatedBlocksMap{};
}

void VolumeMultiplexerActions::EndDigestSession(std::uint32_t volume) {
    mQueue.emplace_back(action::EndDigestSession{volume});
}

void VolumeMultiplexerActions::Disconnect(std::uint32_t volume) {
    mQueue.emplace_back(action::Disconnect{volume});
}

void VolumeMultiplexerActions::EnterSyncTag(std::uint32_t volume, std::uint64_t tag) {
    mQueue.emplace_back(action::EnterSyncTag{volume, tag});
}

void VolumeMultiplexerActions::ExitSyncTag(std::uint32_t volume, std::uint64_t tag) {
    mQueue.emplace_back(action::ExitSyncTag{volume, tag});
}

// Carries a packet number and no volume, as does RollbackWindow, unlike the other operations of
// the volume side.
void VolumeMultiplexerActions::ConfirmWindow(std::uint64_t packetNumber) {
    mQueue.emplace_back(action::ConfirmWindow{packetNumber});
}

void VolumeMultiplexerActions::RollbackWindow(std::uint64_t packetNumber) {
    mQueue.emplace_back(action::RollbackWindow{packetNumber});
}

void VolumeMultiplexerActions::StartCalcHashes(std::uint64_t calculationId) {
    mQueue.emplace_back(action::StartCalcHashes{calculationId});
}

// The record has no calculation id; only its place in the queue, after a StartCalcHashes, ties the
// offsets to a calculation.
void VolumeMultiplexerActions::CalcHashes(std::vector<std::uint64_t>&& offsets) {
    mQueue.emplace_back(action::CalcHashes{std::move(offsets)});
    offsets.clear();
}

void VolumeMultiplexerActions::StopCalcHashes() {
    mQueue.emplace_back(action::StopCalcHashes{});
}

void VolumeMultiplexerActions::EndShortTermInterval(std::uint64_t packetNumber,
                                                    TrafficType traffic) {
    mQueue.emplace_back(action::EndShortTermInterval{packetNumber, traffic});
}

void VolumeMultiplexerActions::CreateLongTermRestorePoint(std::uint64_t packetNumber,
                                                          TrafficType traffic, std::string&& id,
                                                          RestorePointType type) {
    mQueue.emplace_back(action::CreateLongTermRestorePoint{packetNumber, traffic, std::move(id), type});
    // Needed for short ids in particular: a moved-from string may keep its characters, and the
    // standard promises only that it is valid, not that it is empty.
    id.clear();
}

void VolumeMultiplexerActions::FailLongTermRestorePoint(std::string&& id) {
    mQueue.emplace_back(action::FailLongTermRestorePoint{std::move(id)});
    id.clear();
}

// The point is copied into the record, as in the three methods after it, so the caller may reuse
// or destroy its own at once, and one point can serve several calls.
void VolumeMultiplexerActions::RestorePointPrepared(std::uint64_t tag, const RestorePoint& point) {
    mQueue.emplace_back(action::RestorePointPrepared{tag, point});
}

void VolumeMultiplexerActions::RestorePointPrepareFailed(std::uint64_t tag,
                                                         const RestorePoint& point) {
    mQueue.emplace_back(action::RestorePointPrepareFailed{tag, point});
}

void VolumeMultiplexerActions::RestorePointCreated(std::uint64_t tag, const RestorePoint& point) {
    mQueue.emplace_back(action::RestorePointCreated{tag, point});
}

void VolumeMultiplexerActions::RestorePointCreateFailed(std::uint64_t tag,
                                                        const RestorePoint& point) {
    mQueue.emplace_back(action::RestorePointCreateFailed{tag, point});
}

void VolumeMultiplexerActions::SetMarker(std::uint64_t packetNumber, TrafficType traffic) {
    mQueue.emplace_back(action::SetMarker{packetNumber, traffic});
}

// Takes over the buffer references and the quota without copying any data. From here the queued
// record is responsible for the quota: whoever processes it must detach the amount from the
// handle, or destroying the record returns it to the owner.
void VolumeMultiplexerActions::TakeTransaction(std::uint64_t packetNumber, TrafficType traffic,
                                               std::uint64_t diskOffset, IBuffer::Type&& header,
                                               TransactionData&& data, ReleaseHandle&& release) {
    mQueue.emplace_back(action::TakeTransaction{packetNumber, traffic, diskOffset,
                                                std::exchange(header, IBuffer::Type{}),
                                                std::exchange(data, TransactionData{}),
                                                std::move(release)});
}

// Takes effect by position: it is queued behind the transactions already taken, and so is reached
// only after them.
void VolumeMultiplexerActions::SetTrafficType(TrafficType traffic) {
    mQueue.emplace_back(action::SetTrafficType{traffic});
}

}  // namespace vyr::guest
