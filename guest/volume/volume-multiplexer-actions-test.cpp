/*
 * Checks that calls on the action queue become records in call order, that arguments handed over
 * by rvalue are left empty, and that reserved quota is given back exactly once. Records are
 * compared as text: ActionText renders one, and Drain renders the whole queue while emptying it,
 * so anything read from a record directly has to be read before Drain. CountingReservationOwner
 * stands on the receiving end of the quota and counts both the bytes returned and the calls made,
 * which lets a test tell one return from two.
 */
#include "guest/volume/volume-multiplexer-actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "buffers/buffer.h"
#include "guest/volume/multiplexer-test-support.h"

namespace vyr::guest {
namespace {

using trace::ActionText;
using trace::CountingReservationOwner;
using trace::Drain;

// Makes one call per alternative of the action variant, in the order of the alternatives, with
// distinct numbers so that a swapped argument shows up in the text. A new alternative needs a call
// at its own position here, or the tag check below fails.
TEST(VolumeMultiplexerActions, EveryOperationQueuesOneActionWithItsTagAndPayload) {
    VolumeMultiplexerActions actions;
    // Both references name the same object, so calls through either interface must land in one
    // queue.
    IVolumeMultiplexerSource& source = actions;
    IVolumeMultiplexerTarget& target = actions;
    const RestorePoint shortTerm = ShortTermRestorePoint{};
    const RestorePoint longTerm = LongTermRestorePoint{"lt", RestorePointType::TECHNICAL};

    source.Connect(1);
    source.StartSending(1, 11);
    source.ConfirmDelivery(2, 12);
    source.EndInterval(3, 13);
    std::vector<DigestEntry> digests(1);
    digests[0].offset = 0x1000;
    digests[0].digest[0] = 7;
    source.PutDigests(4, 2, std::move(digests));
    // The byte 0x05 has bits 0 and 2 set, which over three blocks is expected to print as 101.
    source.PutAllocatedBlocks(5, AllocatedBlocksMap{{0x05}, 3, false});
    source.Disconnect(6);
    source.EnterSyncTag(7, 17);
    source.ExitSyncTag(8, 18);
    source.ConfirmWindow(19);
    source.RollbackWindow(20);
    target.StartCalcHashes(99);
    std::vector<std::uint64_t> offsets = {0x100000, 0x200000};
    target.CalcHashes(std::move(offsets));
    target.StopCalcHashes();
    target.EndShortTermInterval(21, TrafficType::DIRTY_TRAFFIC);
    std::string id = "lt";
    target.CreateLongTermRestorePoint(22, TrafficType::CLEAN_TRAFFIC, std::move(id),
                                      RestorePointType::TECHNICAL);
    std::string failedId = "gone";
    target.FailLongTermRestorePoint(std::move(failedId));
    target.RestorePointPrepared(1, shortTerm);
    target.RestorePointPrepareFailed(2, longTerm);
    target.RestorePointCreated(3, shortTerm);
    target.RestorePointCreateFailed(4, longTerm);
    target.SetMarker(23, TrafficType::CLEAN_TRAFFIC);
    // The header and the release handle are empty here, so the expected text carries no quota
    // part, unlike in the next test.
    target.TakeTransaction(24, TrafficType::DIRTY_TRAFFIC, 0x3000, IBuffer::Type{},
                           ZeroWrite{4096}, ReleaseHandle{});
    target.SetTrafficType(TrafficType::DIRTY_TRAFFIC);
    // A source operation called last on purpose: its alternative sits at index 24, behind those of
    // the target side.
    source.EndDigestSession(9);

    ASSERT_EQ(actions.Queue().size(), 25U);
    for (std::size_t i = 0; i < actions.Queue().size(); ++i) {
        // Holds only because the calls above follow the variant's order; moving one of them shifts
        // the tags from there on.
        EXPECT_EQ(ActionTag(actions.Queue()[i]), i);
    }
    // The caller's containers must come back empty, not merely moved from, since a moved-from
    // string is otherwise left in an unspecified state.
    EXPECT_TRUE(digests.empty());
    EXPECT_TRUE(offsets.empty());
    EXPECT_TRUE(id.empty());
    EXPECT_TRUE(failedId.empty());
    // The expected text of StartCalcHashes leaves out the calculation id, so it is checked on the
    // record itself, at index 11, while the queue is still full.
    EXPECT_EQ(std::get<action::StartCalcHashes>(actions.Queue()[11]).calculationId, 99U);
    EXPECT_EQ(Drain(actions),
              (std::vector<std::string>{
                  "Connect(1)",
                  "StartSending(1, 11)",
                  "ConfirmDelivery(2, 12)",
                  "EndInterval(3, 13)",
                  "PutDigests(4, 2, 0x1000:7)",
                  "PutAllocatedBlocks(5, 101, 3)",
                  "Disconnect(6)",
                  "EnterSyncTag(7, 17)",
                  "ExitSyncTag(8, 18)",
                  "ConfirmWindow(19)",
                  "RollbackWindow(20)",
                  "StartCalcHashes",
                  "CalcHashes(0x100000, 0x200000)",
                  "StopCalcHashes",
                  "EndShortTermInterval(21, DIRTY_TRAFFIC)",
                  "CreateLongTermRestorePoint(22, CLEAN_TRAFFIC, lt, TECHNICAL)",
                  "FailLongTermRestorePoint(gone)",
                  "RestorePointPrepared(1, short-term restore point)",
                  "RestorePointPrepareFailed(2, long-term restore point, id: lt, type: TECHNICAL)",
                  "RestorePointCreated(3, short-term restore point)",
                  "RestorePointCreateFailed(4, long-term restore point, id: lt, type: TECHNICAL)",
                  "SetMarker(23, CLEAN_TRAFFIC)",
                  "TakeTransaction(24, DIRTY_TRAFFIC, 0x3000, zero 4096)",
                  "SetTrafficType(DIRTY_TRAFFIC)",
                  "EndDigestSession(9)",
              }));
    EXPECT_TRUE(actions.Queue().empty());
}

// One 64-byte buffer serves both parts: the header covers bytes 0 to 47 and the data bytes 48 to
// 63, which is why 16 appears as the data size and as the quota.
TEST(VolumeMultiplexerActions, TransactionMovesItsReferencesWithoutCopyingTheData) {
    VolumeMultiplexerActions actions;
    auto owner = std::make_shared<CountingReservationOwner>();
    auto buffer = trace::MakeBuffer(64);
    IBuffer::Type header{buffer, 0, 48};
    TransactionData data = IBuffer::Type{buffer, 48, 16};
    ReleaseHandle release(owner, 16);
    actions.TakeTransaction(5, TrafficType::CLEAN_TRAFFIC, 0x10, std::move(header), std::move(data),
                            std::move(release));
    // All three arguments must be empty afterwards; a handle still holding its amount here would
    // return the quota a second time.
    EXPECT_TRUE(header.Empty());
    EXPECT_TRUE(std::get<IBuffer::Type>(data).Empty());
    EXPECT_TRUE(release.Empty());
    const auto& queued = std::get<action::TakeTransaction>(actions.Queue().front());
    EXPECT_EQ(queued.header.buffer, buffer);
    // The same address inside the original buffer proves that the reference was moved and the
    // bytes were not copied.
    EXPECT_EQ(std::get<IBuffer::Type>(queued.data).Data(), buffer->Data() + 48);
    EXPECT_EQ(ActionText(actions.Queue().front()),
              "TakeTransaction(5, CLEAN_TRAFFIC, 0x10, 16, quota 16)");
    // The handle has travelled into the record, and none of the moves on the way may count as a
    // release.
    EXPECT_EQ(owner->calls, 0U);
}

// Covers both ends of an action's life: one whose quota was detached and one destroyed with the
// queue.
TEST(VolumeMultiplexerActions, ActionDestroyedUnprocessedGivesItsQuotaBackOnce) {
    auto owner = std::make_shared<CountingReservationOwner>();
    {
        VolumeMultiplexerActions actions;
        actions.TakeTransaction(1, TrafficType::DIRTY_TRAFFIC, 0, IBuffer::Type{}, ZeroWrite{8},
                                ReleaseHandle(owner, 300));
        actions.TakeTransaction(2, TrafficType::DIRTY_TRAFFIC, 0, IBuffer::Type{}, ZeroWrite{8},
                                ReleaseHandle(owner, 200));
        // The processor's way: the bytes are taken out without telling the owner.
        auto& first = std::get<action::TakeTransaction>(actions.Queue().front());
        // Detach hands out the 300 bytes and leaves the handle empty, so popping the record
        // afterwards makes no call to the owner.
        EXPECT_EQ(first.release.Detach(), 300U);
        actions.Queue().pop_front();
        EXPECT_EQ(owner->calls, 0U);
    }
    // Leaving the scope destroyed the queue with the second action in it. Only its 200 bytes come
    // back, in one call; a total of 500 would mean the detached 300 were returned as well.
    EXPECT_EQ(owner->released, 200U);
    EXPECT_EQ(owner->calls, 1U);
}

// Follows one reservation from message to handle to another handle, checking at each step who is
// responsible for returning it.
TEST(VolumeMultiplexerActions, ReleaseHandleTakenFromAMessageLeavesTheMessageWithNothingToGive) {
    auto owner = std::make_shared<CountingReservationOwner>();
    auto buffer = trace::MakeBuffer(48);
    auto message = win_guest::FilterLocalMessage::Create(buffer, buffer->Data(), 48);
    message->SetReservation(owner, 4096);
    ReleaseHandle handle = ReleaseHandle::TakeFrom(*message);
    // The message dies without its reservation, so the 4096 bytes stay with the handle and the
    // owner hears nothing yet.
    message.reset();
    EXPECT_EQ(owner->calls, 0U);
    EXPECT_EQ(handle.Amount(), 4096U);
    ReleaseHandle other(owner, 1);
    other = std::move(handle);  // the overwritten handle gives its byte back
    EXPECT_EQ(owner->released, 1U);
    other.Release();
    // The sum of both returns, 1 from the overwritten handle and 4096 from this release, made in
    // two calls.
    EXPECT_EQ(owner->released, 4097U);
    EXPECT_EQ(owner->calls, 2U);
    // An amount of zero leaves the destructor nothing to give back.
    EXPECT_EQ(other.Amount(), 0U);
}

// The actions must come out exactly as called, not grouped by volume or sorted by packet number.
// Volumes 2 and 0 are interleaved, and the marker between them carries a packet number as its
// first argument, not a volume.
TEST(VolumeMultiplexerActions, ActionsOfDifferentVolumesKeepTheirOrder) {
    VolumeMultiplexerActions actions;
    actions.StartSending(2, 1);
    actions.SetMarker(1, TrafficType::CLEAN_TRAFFIC);
    actions.StartSending(0, 5);
    actions.ConfirmDelivery(2, 3);
    actions.ConfirmDelivery(0, 9);
    EXPECT_EQ(Drain(actions),
              (std::vector<std::string>{"StartSending(2, 1)", "SetMarker(1, CLEAN_TRAFFIC)",
                                        "StartSending(0, 5)", "ConfirmDelivery(2, 3)",
                                        "ConfirmDelivery(0, 9)"}));
}

}  // namespace
}  // namespace vyr::guest
