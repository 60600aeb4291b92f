/*
 * Drives the sync-region control requests of a volume filter and checks their replies, the ring
 * packets and the dirty map. Beginning regions hands out item ids, and later clean, drop and tag
 * requests name the items by those ids. The fixture activates a volume and connects an agent, and
 * its helpers build the request bytes, check the reply and decode it. Item ids start at 1 in each
 * test, so expected values depend on the order in which regions are begun.
 */
#include <algorithm>

#include "win-filter/device/machine-fixture.h"

namespace vyr::filter_api {
// Comparison and printing sit in the namespace of SyncItem so that argument-dependent lookup finds
// them from inside the vector and gtest templates.
inline bool operator==(const SyncItem& a, const SyncItem& b) { return a.itemId == b.itemId && a.data == b.data; }
inline void PrintTo(const SyncItem& item, std::ostream* out) { *out << "{" << item.itemId << ", " << item.data << "}"; }
}  // namespace vyr::filter_api

namespace {

namespace fa = vyr::filter_api;
using fixture::U64At;
using fixture::U64s;

constexpr uint64_t kBlock = 4096;

// {data flags, count, offset, size, ...}
std::vector<uint8_t> RegionRequest(uint64_t flags, const std::vector<fa::SyncRegion>& regions) {
    // The count goes in as given, without the list cap, so a request can ask for more entries than
    // the reply will carry.
    std::vector<uint8_t> bytes = U64s({flags, regions.size()});
    for (const fa::SyncRegion& region : regions) {
        const std::vector<uint8_t> more = U64s({region.offset, region.size});
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

// {count, id, ...}, 8 bytes each: 5000 ids make a request of 40008 bytes.
std::vector<uint8_t> IdRequest(const std::vector<uint64_t>& ids) {
    std::vector<uint8_t> bytes = U64s({ids.size()});
    for (uint64_t id : ids) {
        const std::vector<uint8_t> more = U64s({id});
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

// An active volume (blocks of 4 KiB, every block dirty after activation) whose agent is connected and has
// asked for packets.
class SyncRegionsTest : public fixture::MachineFixture {
protected:
    // The order matters: activation needs the open control handle, and sending is started only
    // once the ring is connected.
    void SetUp() override {
        MachineFixture::SetUp();
        volume_ = &AddVolume(u"\\Device\\HarddiskVolume1", u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", 1);
        control_ = OpenControl(*volume_);
        ASSERT_EQ(Activate(control_, kBlock), STATUS_SUCCESS);
        ASSERT_EQ(Connect(control_, 1 << 20, &connection_), STATUS_SUCCESS);
        if (StartsSending()) {
            ASSERT_EQ(Control(control_, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
            // Empties the ring of whatever starting produced, so that a test which later reads
            // packets sees only those its own requests caused.
            fixture::ReadPackets(connection_);
        }
    }

    // Called from SetUp rather than from a constructor, so a derived fixture's override takes
    // effect.
    virtual bool StartsSending() const { return true; }

    // The items of a begin reply, as {id, data}.
    std::vector<fa::SyncItem> Begin(uint64_t flags, const std::vector<fa::SyncRegion>& regions) {
        // The output buffer and the expected length follow the capped count, while the response
        // check below gets the full requested count.
        const uint64_t n = std::min<uint64_t>(regions.size(), fa::kMaxListEntries);
        const kshim::ControlReply reply = Control(control_, fa::IOCTL_VYR_BEGIN_SYNC_REGIONS,
                                                  RegionRequest(flags, regions),
                                                  static_cast<uint32_t>(fa::BeginSyncRegionsReplySize(n)));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, fa::BeginSyncRegionsReplySize(n));
        fa::IoctlVyrBeginSyncRegionsHeader header{};
        EXPECT_EQ(fa::CheckBeginSyncRegionsResponse(reply.output.data(), reply.output.size(), regions.size(), &header),
                  fa::FilterMessageStatus::Success);
        // Only bit 0 of the flags is expected back.
        EXPECT_EQ(header.dataFlags, flags & 1);
        std::vector<fa::SyncItem> items;
        for (uint64_t i = 0; i < header.count; ++i) {
            items.push_back(fa::SyncItemAt(reply.output.data(), i));
        }
        return items;
    }

    // The answers of an item-id list request.
    std::vector<uint64_t> Ids(uint32_t code, const std::vector<uint64_t>& ids) {
        // Answers come back in request order: the id itself when the request was carried out for
        // it, otherwise 0.
        const kshim::ControlReply reply =
            Control(control_, code, IdRequest(ids), static_cast<uint32_t>(fa::ItemIdListReplySize(ids.size())));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        uint64_t count = 0;
        EXPECT_EQ(fa::CheckItemIdListResponse(reply.output.data(), reply.output.size(), ids.data(), ids.size(), &count),
                  fa::FilterMessageStatus::Success);
        std::vector<uint64_t> answers;
        for (uint64_t i = 0; i < count; ++i) {
            answers.push_back(fa::ItemIdAt(reply.output.data(), i));
        }
        return answers;
    }

    std::vector<fa::SyncRegion> DirtyRegions() {
        // 520 bytes hold the leading count and 32 regions of 16 bytes: 8 + 32 * 16.
        const kshim::ControlReply reply = Control(control_, fa::IOCTL_VYR_GET_DIRTY_REGIONS, U64s({0, 32, ~0ull}), 520);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        std::vector<fa::SyncRegion> regions;
        for (uint64_t i = 0; i < U64At(reply.output, 0); ++i) {
            regions.push_back(fa::DirtyRegionAt(reply.output.data(), i));
        }
        return regions;
    }

    Volume* volume_ = nullptr;
    kshim::DeviceHandle* control_ = nullptr;
    fixture::Connection connection_;
};

// The regions are one block long with a one-block gap, on blocks 0, 2, 4 up to 64. All 33 get an
// id, so the begin reply does not reveal the eviction; it shows only when id 1 is cleaned and
// answered with 0.
TEST_F(SyncRegionsTest, TheThirtyThirdRegionReplacesTheFirst) {
    std::vector<fa::SyncRegion> regions;
    for (uint64_t i = 0; i < 33; ++i) {
        regions.push_back({i * 2 * kBlock, kBlock});
    }
    const std::vector<fa::SyncItem> items = Begin(0, regions);
    ASSERT_EQ(items.size(), 33u);
    for (uint64_t i = 0; i < 33; ++i) {
        EXPECT_EQ(items[i], (fa::SyncItem{i + 1, 0})) << i;
    }
    EXPECT_EQ(Ids(fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, {1, 2, 33}), (std::vector<uint64_t>{0, 2, 33}));
    // The cleaned regions' blocks are no longer dirty; the evicted one's still are.
    const std::vector<fa::SyncRegion> dirty = DirtyRegions();
    ASSERT_FALSE(dirty.empty());
    // Item 2 covered block 2, so the first dirty run is blocks 0 and 1 and the next begins at
    // block 3.
    EXPECT_EQ(dirty[0].offset, 0u);
    EXPECT_EQ(dirty[0].size, 2 * kBlock);
    EXPECT_EQ(dirty[1].offset, 3 * kBlock);
}

// In order: an empty region, one that ends a block past the volume, one whose end wraps around 64
// bits to 89, and a valid one ending exactly at the volume's end. Rejected regions use up no id,
// so the valid one gets 1.
TEST_F(SyncRegionsTest, InvalidRegionsAreAnsweredWithZeros) {
    const std::vector<fa::SyncItem> items = Begin(1, {{0, 0},
                                                      {kVolumeSize - kBlock, 2 * kBlock},
                                                      {~0ull - 10, 100},
                                                      {kVolumeSize - kBlock, kBlock}});
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], (fa::SyncItem{0, 0}));
    EXPECT_EQ(items[1], (fa::SyncItem{0, 0}));
    EXPECT_EQ(items[2], (fa::SyncItem{0, 0}));
    // Never written since the volume came: the data indication is set.
    EXPECT_EQ(items[3], (fa::SyncItem{1, 1}));
    EXPECT_EQ(log_.Count("Didn't register invalid region"), 3u);
}

TEST_F(SyncRegionsTest, DataIndicationTellsWrittenRegionsApart) {
    const std::vector<uint8_t> data(kBlock, 0x11);
    ASSERT_EQ(machine_->Write(volume_->stack, 5 * kBlock, data.data(), kBlock), STATUS_SUCCESS);
    // The write touched only block 5, yet the whole region of blocks 4 and 5 loses the indication;
    // block 8 was not written and keeps it.
    const std::vector<fa::SyncItem> asked = Begin(1, {{4 * kBlock, 2 * kBlock}, {8 * kBlock, kBlock}});
    EXPECT_EQ(asked, (std::vector<fa::SyncItem>{{1, 0}, {2, 1}}));
    // Without bit 0 the indication is never given.
    const std::vector<fa::SyncItem> plain = Begin(0, {{8 * kBlock, kBlock}});
    EXPECT_EQ(plain, (std::vector<fa::SyncItem>{{3, 0}}));
}

TEST_F(SyncRegionsTest, AWriteThatEnclosesARegionDropsIt) {
    // The first region is bytes 66048 to 67072, inside the write of blocks 15 to 18, bytes 61440
    // to 77824. The second starts at block 32, out of its reach, and must survive.
    const std::vector<fa::SyncItem> items = Begin(0, {{16 * kBlock + 512, 1024}, {32 * kBlock, kBlock}});
    ASSERT_EQ(items.size(), 2u);
    const std::vector<uint8_t> data(4 * kBlock, 0x22);
    ASSERT_EQ(machine_->Write(volume_->stack, 15 * kBlock, data.data(), 4 * kBlock), STATUS_SUCCESS);
    EXPECT_EQ(Ids(fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, {items[0].itemId, items[1].itemId}),
              (std::vector<uint64_t>{0, items[1].itemId}));
}

// Drop echoes even 999, which was never registered, so its answer does not tell whether an item
// existed. The clean and tag requests afterwards do, by answering 0.
TEST_F(SyncRegionsTest, DropAnswersEveryIdAndForgetsTheItem) {
    const std::vector<fa::SyncItem> items = Begin(0, {{0, kBlock}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Ids(fa::IOCTL_VYR_DROP_SYNC_REGIONS, {items[0].itemId, 999}),
              (std::vector<uint64_t>{items[0].itemId, 999}));
    EXPECT_EQ(Ids(fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, {items[0].itemId}), (std::vector<uint64_t>{0}));
    EXPECT_EQ(Ids(fa::IOCTL_VYR_SEND_SYNC_ITEM_TAGS, {items[0].itemId}), (std::vector<uint64_t>{0}));
}

TEST_F(SyncRegionsTest, ItemTagGoesIntoTheRingAndMovesTheBlocksOutOfTheDirtyMap) {
    const std::vector<fa::SyncItem> items = Begin(0, {{8 * kBlock, 2 * kBlock}});
    ASSERT_EQ(items.size(), 1u);
    const uint64_t id = items[0].itemId;
    // The unknown id 12345 is answered with 0 and adds no packet, which is why exactly one is
    // expected below.
    EXPECT_EQ(Ids(fa::IOCTL_VYR_SEND_SYNC_ITEM_TAGS, {id, 12345}), (std::vector<uint64_t>{id, 0}));

    const std::vector<fixture::Packet> packets = fixture::ReadPackets(connection_);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, fa::PacketType::SyncItemTag);
    EXPECT_EQ(packets[0].field32, id);
    EXPECT_EQ(packets[0].traffic, fa::TrafficClass::Dirty);
    const std::vector<fa::SyncRegion> dirty = DirtyRegions();
    // Taking blocks 8 and 9 out splits the dirty map in two: one run ends where block 8 starts,
    // the other begins at block 10.
    ASSERT_EQ(dirty.size(), 2u);
    EXPECT_EQ(dirty[0].offset + dirty[0].size, 8 * kBlock);
    EXPECT_EQ(dirty[1].offset, 10 * kBlock);

    // Restarting from before the tag's packet puts the item's blocks back into the dirty map.
    ASSERT_EQ(Control(control_, fa::IOCTL_START_SENDING, U64s({packets[0].packetNumber - 1})).status, STATUS_SUCCESS);
    // With blocks 8 and 9 dirty again, the two runs join into one.
    EXPECT_EQ(DirtyRegions().size(), 1u);
    // The item stays registered: it can be tagged again.
    EXPECT_EQ(Ids(fa::IOCTL_VYR_SEND_SYNC_ITEM_TAGS, {id}), (std::vector<uint64_t>{id}));
}

TEST_F(SyncRegionsTest, ItemIdListsAreCheckedBeforeAnythingIsDone) {
    // 5000 ids exceed the list cap. The reply then holds 1024 answers, 8 + 1024 * 8 = 8200 bytes,
    // so an output of 8199 is one byte short.
    std::vector<uint8_t> manyIds = IdRequest(std::vector<uint64_t>(5000, 7));
    // The overflow counts are the smallest whose entries reach 2^64 bytes: 2^61 ids of 8 bytes,
    // 2^60 regions of 16. The count of 3 needs 32 bytes of input but only 24 are given, and one
    // region's reply needs 32 bytes, one more than the 31 offered.
    const std::vector<fixture::RequestCase> cases = {
        {"an empty list", fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, U64s({0}), 8, STATUS_SUCCESS, 8},
        {"a count whose size overflows", fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, U64s({1ull << 61, 1}), 16,
         STATUS_INTEGER_OVERFLOW, 0},
        {"a count the buffer does not hold", fa::IOCTL_VYR_DROP_SYNC_REGIONS, U64s({3, 1, 2}), 32,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"shorter than the count", fa::IOCTL_VYR_SEND_SYNC_ITEM_TAGS, std::vector<uint8_t>(7, 0), 8,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"a capped list", fa::IOCTL_VYR_DROP_SYNC_REGIONS, manyIds, 8200, STATUS_SUCCESS, 8200},
        {"a capped list with too small an output", fa::IOCTL_VYR_DROP_SYNC_REGIONS, manyIds, 8199,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"a region list shorter than its header", fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, std::vector<uint8_t>(15, 0), 16,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"a region count whose size overflows", fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, U64s({0, 1ull << 60}), 16,
         STATUS_INTEGER_OVERFLOW, 0},
        {"an empty region list", fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, U64s({1, 0}), 16, STATUS_SUCCESS, 16},
        {"a region reply that does not fit", fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, RegionRequest(0, {{0, kBlock}}), 31,
         STATUS_BUFFER_TOO_SMALL, 0},
    };
    const std::vector<kshim::ControlReply> replies = ExpectReplies(control_, cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        // An id list reply starts with the capped count. Begin replies are left out because theirs
        // starts with the data flags.
        if (NT_SUCCESS(cases[i].status) && cases[i].code != fa::IOCTL_VYR_BEGIN_SYNC_REGIONS) {
            EXPECT_EQ(U64At(replies[i].output, 0), fa::CapListCount(U64At(cases[i].input, 0))) << cases[i].name;
        }
    }
    // None of the refused requests registered anything: the next item id is still 1.
    EXPECT_EQ(Begin(0, {{0, kBlock}}), (std::vector<fa::SyncItem>{{1, 0}}));
}

// Same volume and connected ring, but sending is never started.
class SyncRegionsNotSendingTest : public SyncRegionsTest {
protected:
    bool StartsSending() const override { return false; }
};

// A tag answer of 0 does not prove the item is unknown: here it only means nothing could be sent.
// Cleaning the same id afterwards succeeds, which shows that the failed tag left the item
// registered.
TEST_F(SyncRegionsNotSendingTest, ItemTagsAreAnsweredWithZeroAndTheItemStays) {
    const std::vector<fa::SyncItem> items = Begin(0, {{0, kBlock}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Ids(fa::IOCTL_VYR_SEND_SYNC_ITEM_TAGS, {items[0].itemId}), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(fixture::ReadPackets(connection_).empty());
    EXPECT_EQ(Ids(fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, {items[0].itemId}), (std::vector<uint64_t>{items[0].itemId}));
}

}  // namespace
