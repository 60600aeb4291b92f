/*
 * Checks how the delivery tracker groups sent blocks into generations and gives them back or drops
 * them as packet numbers are confirmed. Most tests send single blocks, switch maps to close a
 * generation, then call Confirm or StartSending and inspect the maps, the packet marks and a
 * separate dirty bitmap. The tests rely on numbering starting at 1 and on the maps being used in
 * rotation.
 */
#include "win-filter/memory/delivery-tracker.h"

#include <gtest/gtest.h>

#include "win-filter/memory/bitmap-test-support.h"
#include "win-filter/memory/log-capture-test-support.h"

namespace vyr::win_filter {
namespace {

using testing::LogCapture;
using testing::MakeFixed;

class DeliveryTrackerTest : public ::testing::Test {
protected:
    static constexpr uint64_t kBlocks = 100'000;
    void SetUp() override { ASSERT_EQ(DeliveryTracker::Create(0xAB, kBlocks, &t_), STATUS_SUCCESS); }
    void TearDown() override { DeliveryTracker::Destroy(t_); }

    // Numbers one packet and records `block` in the current generation.
    uint64_t Send(uint64_t block) {
        // The number is taken before the block is recorded, and both land in the same generation
        // because no switch happens in between.
        const uint64_t n = t_->NextPacketNumber();
        t_->Current()->SetRange(block, 1);
        return n;
    }

    DeliveryTracker* t_ = nullptr;
    // Plays the part of the volume's dirty map, into which StartSending returns undelivered
    // blocks.
    testing::BitmapPtr dirty_ = MakeFixed(kBlocks);
};

TEST_F(DeliveryTrackerTest, StartSendingZeroOnAFreshTracker) {
    t_->StartSending(0, dirty_.get());
    EXPECT_EQ(dirty_->setCount, 0u) << "no reset";
    EXPECT_EQ(t_->NextPacketNumber(), 1u);
}

TEST_F(DeliveryTrackerTest, StartSendingResetsOnImpossibleNumbers) {
    struct Case {
        const char* name;
        uint64_t confirm;
        uint64_t start;
    };
    // Three packets are sent in both cases. Number 4 was never given out, and 1 lies below the
    // already confirmed 2, so neither can be a valid restart point.
    for (const Case c : {Case{"beyond every packet", 0, 4}, Case{"below the confirmed", 2, 1}}) {
        // Each case needs numbering from 1 again, so the tracker of SetUp or of the previous case
        // is replaced; TearDown frees the last one.
        DeliveryTracker::Destroy(t_);
        ASSERT_EQ(DeliveryTracker::Create(1, kBlocks, &t_), STATUS_SUCCESS);
        dirty_->ClearAll();
        Send(1);
        Send(2);
        Send(3);
        if (c.confirm != 0) {
            t_->Confirm(c.confirm);
        }
        t_->StartSending(c.start, dirty_.get());
        EXPECT_EQ(dirty_->setCount, kBlocks) << c.name;
        for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
            EXPECT_EQ(t_->maps[i]->setCount, 0u) << c.name;
            EXPECT_EQ(t_->highestPacketNumbers[i], 0u) << c.name;
        }
        // Numbering follows the requested start even after a reset: 5 in the first case and 2 in
        // the second.
        EXPECT_EQ(t_->NextPacketNumber(), c.start + 1) << c.name;
    }
}

TEST_F(DeliveryTrackerTest, StartSendingReturnsUndeliveredGenerations) {
    Send(10);  // 1
    t_->SwitchMap();
    Send(20);  // 2
    Send(21);  // 3
    t_->SwitchMap();
    Send(30);  // 4
    // Packet 1 is the highest of the first generation, so that one is dropped. The other two end
    // at packets 3 and 4, beyond the start, and go back to the dirty bitmap.
    t_->StartSending(1, dirty_.get());
    EXPECT_FALSE(dirty_->Test(10)) << "generation of packet 1 was delivered";
    EXPECT_TRUE(dirty_->Test(20));
    EXPECT_TRUE(dirty_->Test(21));
    EXPECT_TRUE(dirty_->Test(30));
    EXPECT_EQ(dirty_->setCount, 3u);
    for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
        EXPECT_EQ(t_->maps[i]->setCount, 0u);
    }
    EXPECT_EQ(t_->lastConfirmedPacketNumber, 1u);
    EXPECT_EQ(t_->NextPacketNumber(), 2u);
}

TEST_F(DeliveryTrackerTest, ConfirmReleasesOnlyDeliveredGenerations) {
    Send(10);  // 1
    t_->SwitchMap();
    Send(20);  // 2
    t_->SwitchMap();
    Send(30);  // 3, current
    t_->Confirm(2);
    EXPECT_EQ(t_->maps[0]->setCount, 0u);
    EXPECT_EQ(t_->maps[1]->setCount, 0u);
    EXPECT_TRUE(t_->maps[2]->Test(30)) << "the current generation holds a later packet";
    // Map 0 carried nothing above packet 1, yet its mark reads 2: confirming lifts the mark of a
    // released generation to the confirmed number.
    EXPECT_EQ(t_->highestPacketNumbers[0], 2u);
    EXPECT_EQ(t_->lastConfirmedPacketNumber, 2u);
}

TEST_F(DeliveryTrackerTest, ThirdSwitchFoldsTheOldestGeneration) {
    Send(10);
    t_->SwitchMap();
    Send(20);
    t_->SwitchMap();
    Send(30);
    LogCapture log;
    t_->SwitchMap();  // back onto map 0, which still holds generation 1
    EXPECT_EQ(t_->currentMap, 0u);
    EXPECT_EQ(t_->maps[0]->setCount, 0u);
    // Block 10 was sent in packet 1 but now shares a generation whose mark is 2, so it is held
    // until packet 2 is confirmed. That can cause a resend but loses nothing.
    EXPECT_TRUE(t_->maps[1]->Test(10));
    EXPECT_TRUE(t_->maps[1]->Test(20));
    EXPECT_EQ(t_->highestPacketNumbers[1], 2u);
    EXPECT_EQ(log.CountContaining("Merging map '0'"), 1u);
    // Nothing was confirmed, so starting at 0 is valid and returns all three blocks, including the
    // folded one.
    t_->StartSending(0, dirty_.get());
    EXPECT_TRUE(dirty_->Test(10));
    EXPECT_TRUE(dirty_->Test(20));
    EXPECT_TRUE(dirty_->Test(30));
}

TEST_F(DeliveryTrackerTest, SwitchOntoAnEmptyMapLogsOneLine) {
    LogCapture log;
    t_->SwitchMap();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "[000000ab] [DeliveryTracker] Switching from map '0' (Packet '0', Blocks '0') to map "
              "'1' (Packet '0', Blocks '0')");
    EXPECT_EQ(log.levels[0], kLogDetl);
}

TEST_F(DeliveryTrackerTest, FailedMergeMakesEveryBlockDirty) {
    Send(10);
    // One block more than the delivery maps have, which makes the merge fail on the size mismatch.
    auto other = MakeFixed(kBlocks + 1);
    LogCapture log;
    t_->StartSending(0, other.get());
    EXPECT_EQ(log.CountContaining("Failed to merge delivery map"), 1u);
    EXPECT_EQ(other->setCount, kBlocks + 1) << "no unconfirmed block may be lost";
}

TEST_F(DeliveryTrackerTest, ResetAllForgetsEverything) {
    Send(1);
    t_->SwitchMap();
    Send(2);
    // Confirming first gives lastConfirmedPacketNumber a value other than 0, so the check below
    // proves that it was reset.
    t_->Confirm(1);
    t_->ResetAll();
    EXPECT_EQ(t_->currentMap, 0u);
    EXPECT_EQ(t_->lastPacketNumber, 0u);
    EXPECT_EQ(t_->lastConfirmedPacketNumber, 0u);
    for (uint32_t i = 0; i < kDeliveryGenerations; ++i) {
        EXPECT_EQ(t_->maps[i]->setCount, 0u);
        EXPECT_EQ(t_->highestPacketNumbers[i], 0u);
    }
}

}  // namespace
}  // namespace vyr::win_filter
