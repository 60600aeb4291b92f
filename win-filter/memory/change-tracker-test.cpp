/*
 * Checks the change tracker against a fake volume by driving its public calls and then reading the
 * maps and counters directly. Writes are registered and finished to make blocks dirty, cleaning
 * takes bytes out again, and packet numbers move blocks into the delivery tracker's current map
 * until a restart tells which packets arrived. Most tests share one tracker with an attached
 * delivery tracker; those that need another size or an inactive tracker create and destroy their
 * own. A captured log proves which messages and step numbers a call wrote.
 */
#include "win-filter/memory/change-tracker.h"

#include <gtest/gtest.h>

#include "win-filter/driver-memory.h"
#include "win-filter/memory/log-capture-test-support.h"
#include "win-filter/memory/pool-hooks.h"

namespace vyr::win_filter {
namespace {

using testing::LogCapture;

// Must equal 1 << 12, the shift given to Create in SetUp, because the tests turn block numbers
// into byte offsets with it.
constexpr uint64_t kBlock = 4096;

// A tracker of a 1 GiB volume in 4 KiB blocks, active with a delivery tracker.
class ChangeTrackerTest : public ::testing::Test {
protected:
    // 2^30 / 4096 gives 262144 blocks, well below the 2^22 that a map keeps exactly, so the tests
    // may compare set counts for equality.
    static constexpr uint64_t kVolume = uint64_t{1} << 30;

    // The delivery tracker gets the same block count as the tracker's maps, so block numbers mean
    // the same in both. Attaching it is what makes the tracker active, and the volume size is set
    // before that.
    void SetUp() override {
        ASSERT_EQ(ChangeTracker::Create(0x42, 12, &t_), STATUS_SUCCESS);
        ASSERT_EQ(t_->SetVolumeSize(kVolume), STATUS_SUCCESS);
        ASSERT_EQ(DeliveryTracker::Create(0x42, kVolume / kBlock, &d_), STATUS_SUCCESS);
        t_->AttachDeliveryTracker(d_);
    }
    void TearDown() override {
        ChangeTracker::Destroy(t_);
        DeliveryTracker::Destroy(d_);
    }

    // Registers and finishes a write in one step, without taking a packet number. The id from
    // RegisterWrite has to be handed back to FinishWrite together with the same range. Afterwards
    // every block the range touches is dirty.
    void WriteNotSent(uint64_t offset, uint64_t length) {
        const uint32_t id = t_->RegisterWrite(offset, length);
        t_->FinishWrite(offset, length, true, id);
    }

    uint64_t Dirty() const { return t_->dirtyMap->setCount; }

    ChangeTracker* t_ = nullptr;
    DeliveryTracker* d_ = nullptr;
};

// A range is rounded outward to whole blocks: offset 4095 with length 2 covers bytes 4095 and
// 4096, which lie in blocks 0 and 1, so two blocks become dirty.
TEST_F(ChangeTrackerTest, WritesMarkTheirOutwardBlocks) {
    struct Case {
        const char* name;
        uint64_t offset, length;
        uint64_t first, count;
    };
    const Case cases[] = {
        {"one byte unaligned", 5000, 1, 1, 1},
        {"crossing a boundary", 4095, 2, 0, 2},
        {"one aligned block", 8192, 4096, 2, 1},
        {"aligned start, ragged end", 8192, 4097, 2, 2},
        {"the volume's last byte", kVolume - 1, 1, kVolume / kBlock - 1, 1},
    };
    for (const Case& c : cases) {
        // Only the dirty map is emptied, so the dirty count belongs to one case while the written
        // map accumulates over all of them.
        t_->dirtyMap->ClearAll();
        WriteNotSent(c.offset, c.length);
        EXPECT_EQ(Dirty(), c.count) << c.name;
        EXPECT_TRUE(t_->dirtyMap->AllSet(c.first, c.count)) << c.name;
        EXPECT_TRUE(t_->writtenMap->AllSet(c.first, c.count)) << c.name;
    }
    EXPECT_EQ(t_->transactionCount, 0u)
        << "registered writes that were not sent are not transactions";
}

TEST_F(ChangeTrackerTest, CleanKeepsPartialBlocksUntilWhole) {
    WriteNotSent(0, 2 * kBlock);
    // Covers bytes 100..8191. Block 1 is whole and becomes clean at once; bytes 100..4095 of block
    // 0 are remembered as one partial range. The later clean of bytes 0..99 completes the block,
    // which clears its bit and removes the entry.
    t_->CleanRange(100, 8192 - 100);
    EXPECT_TRUE(t_->dirtyMap->Test(0)) << "bytes 0..99 are not synchronised yet";
    EXPECT_FALSE(t_->dirtyMap->Test(1));
    EXPECT_EQ(t_->partialClean.count, 1u);
    t_->CleanRange(0, 100);
    EXPECT_FALSE(t_->dirtyMap->Test(0));
    EXPECT_EQ(t_->partialClean.count, 0u);
    EXPECT_EQ(t_->TrafficClass(), kTrafficClean);
}

// Only blocks covered from first to last byte become clean. The range 100..12387 covers blocks 1
// and 2 wholly, but block 0 only from byte 100 and block 3 only up to its byte 99, so two of the
// four stay dirty.
TEST_F(ChangeTrackerTest, CleanTable) {
    struct Case {
        const char* name;
        uint64_t offset, length;
        uint64_t dirtyAfter;  // of blocks 0..3, all dirty before
    };
    const Case cases[] = {
        {"inside one block", 10, 100, 4},
        {"one whole block", 4096, 4096, 3},
        {"head and tail partial", 100, 3 * 4096, 2},
        {"empty", 4096, 0, 4},
        {"everything", 0, 4 * 4096, 0},
    };
    for (const Case& c : cases) {
        // Synchronised bytes left by the previous case, such as 10..109 after the first one, must
        // not help to complete a block in this case.
        t_->partialClean.Clear();
        t_->dirtyMap->ClearAll();
        WriteNotSent(0, 4 * kBlock);
        t_->CleanRange(c.offset, c.length);
        EXPECT_EQ(Dirty(), c.dirtyAfter) << c.name;
    }
}

TEST_F(ChangeTrackerTest, CleanOfTheLastPartialBlockCountsItWhole) {
    ChangeTracker* t = nullptr;
    ASSERT_EQ(ChangeTracker::Create(1, 12, &t), STATUS_SUCCESS);
    ASSERT_EQ(t->SetVolumeSize(10'000), STATUS_SUCCESS);  // block 2 holds bytes 8192..9999
    DeliveryTracker* d = nullptr;
    ASSERT_EQ(DeliveryTracker::Create(1, 3, &d), STATUS_SUCCESS);
    t->AttachDeliveryTracker(d);
    const uint32_t id = t->RegisterWrite(9000, 1000);
    t->FinishWrite(9000, 1000, true, id);
    // The range is only 1808 bytes long but reaches the end of the volume, so block 2 has no bytes
    // left to synchronise. Requiring a full 4096 bytes would leave the last block dirty for good.
    t->CleanRange(8192, 10'000 - 8192);
    EXPECT_EQ(t->dirtyMap->setCount, 0u);
    ChangeTracker::Destroy(t);
    DeliveryTracker::Destroy(d);
}

TEST_F(ChangeTrackerTest, WriteInsideDirtyBlocksIsDroppedUnlessPartlyClean) {
    EXPECT_FALSE(t_->IsCoveredByDirty(0, 10)) << "nothing dirty";
    WriteNotSent(0, 3 * kBlock);
    EXPECT_TRUE(t_->IsCoveredByDirty(10, 5000));
    EXPECT_FALSE(t_->IsCoveredByDirty(10, 3 * kBlock)) << "reaches a clean block";
    // Synchronises bytes 4196..4395 of block 1, whose bit stays set. Ranges are half open: [4096,
    // 4246) overlaps it, while [4096, 4196) ends at its start and [4396, 4496) begins at its end,
    // so these two still count as covered.
    t_->CleanRange(kBlock + 100, 200);
    EXPECT_FALSE(t_->IsCoveredByDirty(kBlock, 150)) << "overlaps a synchronised range";
    EXPECT_TRUE(t_->IsCoveredByDirty(kBlock, 100)) << "ends where that range starts";
    EXPECT_TRUE(t_->IsCoveredByDirty(kBlock + 300, 100));
}

TEST_F(ChangeTrackerTest, UnsentWriteInsideAPartlyCleanBlockStaysDirty) {
    // Bytes 1024.. of block 0 are synchronised; then a write changes byte 2000 and is not sent.
    WriteNotSent(0, kBlock);
    t_->CleanRange(1024, kBlock - 1024);
    // The write has to take byte 2000 out of the synchronised range. Otherwise the clean of bytes
    // 0..1023 would join 1024..4095, complete the block and lose the change.
    WriteNotSent(2000, 1);
    // Synchronising the first KiB must not make the block clean: byte 2000 was never sent.
    t_->CleanRange(0, 1024);
    EXPECT_TRUE(t_->dirtyMap->Test(0));
    t_->CleanRange(0, kBlock);
    EXPECT_FALSE(t_->dirtyMap->Test(0));
}

// Zero means that no number was given, so real numbers start at 1. MarkInFlight must also be
// harmless on a tracker without a delivery tracker.
TEST_F(ChangeTrackerTest, PacketNumbersAndDeliveryMaps) {
    ChangeTracker* idle = nullptr;
    ASSERT_EQ(ChangeTracker::Create(1, 12, &idle), STATUS_SUCCESS);
    EXPECT_EQ(idle->NextPacketNumber(), 0u) << "not tracking";
    idle->MarkInFlight(0, 10);
    ChangeTracker::Destroy(idle);

    EXPECT_EQ(t_->NextPacketNumber(), 1u);
    t_->MarkInFlight(5 * kBlock, 1);
    EXPECT_TRUE(d_->Current()->Test(5));
    EXPECT_EQ(d_->highestPacketNumbers[d_->currentMap], 1u);
    // The argument is the last packet that arrived. Packet 1 lies above 0, so the blocks of its
    // delivery map return to the dirty map, and numbering starts again at 1.
    t_->StartSending(0);
    EXPECT_TRUE(t_->dirtyMap->Test(5)) << "packet 1 was not delivered";
    EXPECT_EQ(t_->NextPacketNumber(), 1u);
}

TEST_F(ChangeTrackerTest, TagMovesBlocksIntoTheDeliveryMapUntilConfirmed) {
    WriteNotSent(0, 4 * kBlock);
    const uint64_t tag = t_->NextPacketNumber();
    // The blocks leave the dirty map but are held in the delivery map, so they can still be
    // recovered. Reporting tag - 1 as the last delivered packet brings them back.
    t_->TagSyncItem(kBlock, 2 * kBlock);
    EXPECT_FALSE(t_->dirtyMap->Test(1));
    EXPECT_FALSE(t_->dirtyMap->Test(2));
    EXPECT_TRUE(d_->Current()->AllSet(1, 2));
    t_->StartSending(tag - 1);
    EXPECT_TRUE(t_->dirtyMap->AllSet(0, 4)) << "the tag packet was not delivered";
}

TEST_F(ChangeTrackerTest, InvalidateStateMakesEverythingDirty) {
    t_->NextPacketNumber();
    t_->MarkInFlight(0, 1);
    LogCapture log;
    // All 262144 blocks become dirty, which makes the in-flight records redundant: the delivery
    // map is emptied and the packet number returns to 0.
    t_->InvalidateState();
    EXPECT_EQ(Dirty(), kVolume / kBlock);
    EXPECT_EQ(d_->Current()->setCount, 0u);
    EXPECT_EQ(d_->lastPacketNumber, 0u);
    EXPECT_EQ(t_->persistentStatePending, 0u);
    EXPECT_EQ(log.CountContaining("[00000042] [ChangeTracker] Invalidating state!"), 1u);
    EXPECT_EQ(t_->trafficTransitions, 1u);
}

TEST_F(ChangeTrackerTest, OutOfBoundsStateMakesTheNextActivationStartOver) {
    LogCapture log;
    // This only marks the state as invalid; the maps are filled by Deactivate. The mark also
    // outlives Reset, which is why SetVolumeSize below creates a fully dirty map instead of a
    // clean one.
    t_->InvalidateActiveState();
    EXPECT_FALSE(t_->IsActiveStateValid());
    EXPECT_EQ(log.CountContaining("Invalidating active state!"), 1u);
    t_->Deactivate();
    EXPECT_FALSE(t_->IsTracking());
    EXPECT_EQ(Dirty(), kVolume / kBlock);
    EXPECT_EQ(t_->writtenMap->setCount, kVolume / kBlock);
    t_->Reset();
    EXPECT_FALSE(t_->dirtyMap->IsFixed());
    EXPECT_EQ(t_->volumeSize, 0u);
    // While the active state is invalid, blocks added by a larger volume are dirty.
    ASSERT_EQ(t_->SetVolumeSize(2 * kVolume), STATUS_SUCCESS);
    EXPECT_EQ(Dirty(), 2 * kVolume / kBlock);
}

TEST_F(ChangeTrackerTest, ChangeBlockSizeTable) {
    WriteNotSent(3 * kBlock, 1);  // block 3 of 4 KiB
    LogCapture log;
    EXPECT_EQ(t_->ChangeBlockSize(12), STATUS_SUCCESS);
    EXPECT_TRUE(log.lines.empty()) << "same size: nothing to do";
    EXPECT_EQ(t_->ChangeBlockSize(32), STATUS_INVALID_PARAMETER) << "4 GiB blocks are refused";
    EXPECT_EQ(t_->ChangeBlockSize(8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t_->blockShift, 12u);
    // Byte 12288 lies in the first 64 KiB, so old block 3 becomes new block 0. Going down to 512
    // bytes afterwards sets 65536 / 512 = 128 blocks, because precision lost by coarsening cannot
    // be regained and the result may only be too dirty.
    ASSERT_EQ(t_->ChangeBlockSize(16), STATUS_SUCCESS);  // 64 KiB
    EXPECT_EQ(t_->dirtyMap->blockCount, kVolume >> 16);
    EXPECT_TRUE(t_->dirtyMap->Test(0));
    EXPECT_EQ(Dirty(), 1u);
    ASSERT_EQ(t_->ChangeBlockSize(9), STATUS_SUCCESS);  // back down: 64 KiB become 128 sectors
    EXPECT_EQ(Dirty(), 128u);
    EXPECT_EQ(log.CountContaining("Changing block size from 4096 to 65536"), 1u);

    ChangeTracker* fresh = nullptr;
    ASSERT_EQ(ChangeTracker::Create(1, 12, &fresh), STATUS_SUCCESS);
    EXPECT_EQ(fresh->ChangeBlockSize(13), STATUS_INVALID_PARAMETER) << "volume size unknown";
    EXPECT_EQ(log.CountContaining("Failed to change block size: 0xc000000d (:100)"), 1u);
    ChangeTracker::Destroy(fresh);
}

TEST_F(ChangeTrackerTest, CreateRefusesBadShiftsAndSurvivesShortMemory) {
    // Starts as a non-null value so that the null check proves that Create writes the output even
    // when it fails.
    ChangeTracker* t = reinterpret_cast<ChangeTracker*>(1);
    LogCapture log;
    EXPECT_EQ(ChangeTracker::Create(1, 32, &t), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t, nullptr);
    // Static because the hook is a plain function pointer, so its lambda cannot capture a local
    // variable.
    static int allowed;
    for (int successes = 0; successes < 4; ++successes) {
        allowed = successes;  // the allocation after `successes` good ones fails
        SetPoolHooks(
            [](size_t bytes) -> void* { return allowed-- > 0 ? DriverAllocate(bytes) : nullptr; },
            nullptr);
        EXPECT_EQ(ChangeTracker::Create(1, 12, &t), STATUS_INSUFFICIENT_RESOURCES);
        SetPoolHooks(nullptr, nullptr);
        EXPECT_EQ(t, nullptr);
    }
    // Each failing step is named by its fixed number: registry, dirty map, written map, tracker.
    EXPECT_EQ(log.CountContaining("Failed to initialize change tracker: 0xc000009a"), 4u);
    for (const char* step : {"(:18)", "(:21)", "(:24)", "(:33)"}) {
        EXPECT_EQ(log.CountContaining(
                      std::string("Failed to initialize change tracker: 0xc000009a ") + step),
                  1u)
            << step;
    }
}

TEST_F(ChangeTrackerTest, SyncRegionDataIndication) {
    WriteNotSent(10 * kBlock, 1);
    uint64_t id = 0;
    bool untouched = false;
    ASSERT_TRUE(t_->RegisterSyncRegion(0, kBlock, 1, &id, &untouched));
    EXPECT_TRUE(untouched);
    // Starts at byte 1 of block 9 and is one block long, so its last byte is the first byte of
    // block 10, which was written.
    ASSERT_TRUE(t_->RegisterSyncRegion(9 * kBlock + 1, kBlock, 1, &id, &untouched));
    EXPECT_FALSE(untouched) << "its outward blocks include the written block 10";
    ASSERT_TRUE(t_->RegisterSyncRegion(0, kBlock, 0, &id, &untouched));
    EXPECT_FALSE(untouched) << "not asked for";
    // Left unfinished on purpose: an overlapping sync region is refused while the write is
    // registered, and accepted again once CancelWrite withdraws it with the same range and id.
    const uint32_t w = t_->RegisterWrite(0, 10);
    EXPECT_FALSE(t_->RegisterSyncRegion(0, kBlock, 1, &id, &untouched));
    t_->CancelWrite(0, 10, w);
    EXPECT_TRUE(t_->RegisterSyncRegion(0, kBlock, 1, &id, &untouched));
}

TEST_F(ChangeTrackerTest, NextDirtyRegionStaysInsideTheVolumeAndOutOfCleanBytes) {
    ChangeTracker* t = nullptr;
    ASSERT_EQ(ChangeTracker::Create(1, 12, &t), STATUS_SUCCESS);
    ASSERT_EQ(t->SetVolumeSize(10 * kBlock + 100), STATUS_SUCCESS);
    DeliveryTracker* d = nullptr;
    ASSERT_EQ(DeliveryTracker::Create(1, 11, &d), STATUS_SUCCESS);
    t->AttachDeliveryTracker(d);
    // Bits are set straight in the map, so no write is involved and the layout is exactly blocks
    // 0, 1, 4 and 10.
    t->dirtyMap->SetRange(0, 2);
    t->dirtyMap->SetRange(4, 1);
    t->dirtyMap->SetRange(10, 1);
    t->CleanRange(100, 200);          // partial in block 0
    t->CleanRange(4 * kBlock, 4000);  // block 4 clean up to its last 96 bytes
    struct Step {
        uint64_t from;
        bool found;
        uint64_t offset, length;
    };
    // A region ends at the first clean block, synchronised byte or volume end. From 100 the search
    // skips bytes 100..299 and runs on through block 1, giving 8192 - 300 bytes; block 10 yields
    // only the 100 bytes that the volume has there.
    const Step steps[] = {
        {0, true, 0, 100},
        {100, true, 300, 2 * kBlock - 300},
        {2 * kBlock, true, 4 * kBlock + 4000, 96},
        {5 * kBlock, true, 10 * kBlock, 100},
        {10 * kBlock + 100, false, 0, 0},
    };
    for (const Step& s : steps) {
        uint64_t offset = 0, length = 0;
        ASSERT_EQ(t->GetNextDirtyRegion(s.from, &offset, &length), s.found) << s.from;
        if (s.found) {
            EXPECT_EQ(offset, s.offset) << s.from;
            EXPECT_EQ(length, s.length) << s.from;
        }
    }
    ChangeTracker::Destroy(t);
    DeliveryTracker::Destroy(d);
}

TEST_F(ChangeTrackerTest, NextDirtyRegionSearchesPastSeveralCleanTails) {
    // Three dirty blocks whose remaining bytes are all synchronised, then a dirty one.
    for (uint64_t b : {0, 2, 4}) {
        t_->dirtyMap->SetRange(b, 1);
        t_->CleanRange(b * kBlock + 10, kBlock - 10);
        t_->CleanRange(b * kBlock, 5);  // the first bytes too, but not bytes 5..9
    }
    t_->dirtyMap->SetRange(7, 1);
    uint64_t offset = 0, length = 0;
    // Byte 10 is inside dirty block 0, but everything from there to the block's end is
    // synchronised, so the search must go on to bytes 5..9 of block 2.
    ASSERT_TRUE(t_->GetNextDirtyRegion(10, &offset, &length));
    EXPECT_EQ(offset, 2 * kBlock + 5);
    EXPECT_EQ(length, 5u);
    ASSERT_TRUE(t_->GetNextDirtyRegion(4 * kBlock + 10, &offset, &length));
    EXPECT_EQ(offset, 7 * kBlock) << "two exhausted runs in a row do not end the search";
}

TEST_F(ChangeTrackerTest, AFailedPacketIsTakenBackOnlyInTheActivationThatCountedIt) {
    // Taken back in the same activation: the counters return to what they were.
    const uint64_t first = t_->CountTransaction(65536);
    t_->CountTransaction(512);
    t_->UncountTransaction(65536, first);
    EXPECT_EQ(t_->transactionBytes, 512u);
    EXPECT_EQ(t_->transactionCount, 1u);

    // A packet reserved before a deactivation whose commit fails after the next activation: the new
    // activation's counters never held it, so they stay as they are instead of wrapping.
    const uint64_t old = t_->CountTransaction(4096);
    t_->Deactivate();
    t_->AttachDeliveryTracker(d_);
    EXPECT_EQ(t_->transactionCount, 0u);
    const uint64_t current = t_->CountTransaction(8192);
    EXPECT_NE(current, old);
    // Subtracting here would leave 4096 bytes and no packets, although the 8192-byte packet still
    // counts; with counters at 0 the unsigned values would wrap.
    t_->UncountTransaction(4096, old);
    EXPECT_EQ(t_->transactionBytes, 8192u);
    EXPECT_EQ(t_->transactionCount, 1u);
}

}  // namespace
}  // namespace vyr::win_filter
