// The synthetic replicator's packet stream: numbering from the start-sending request, the resend of
// the whole content after a reset, markers and tags, and content larger than 1 MiB in transactions
// of at most 1 MiB each, built inside the granted ranges.
#include "guest/volume/synthetic-volume-replicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "async/async-task.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "guest/volume/volume-replicator-test-support.h"

namespace vyr::guest {
namespace synthetic_volume_replicator_test {
namespace {

using replicator_testing::Fields;
using replicator_testing::PacketFields;

// Byte j of block b reads (b * 7 + j) & 0xFF; reads are counted.
class CountingDev final : public disklib::ISyntheticLbaDevice {
public:
    explicit CountingDev(disklib::Lba extent) : mExtent(extent) {}
    // The range must lie within the extent: with 64 blocks, reading 4 from block 60 passes and
    // reading 5 fails.
    void Read(disklib::Lba lba, std::uint8_t* buffer, std::uint64_t count) const override {
        mExtent.CheckBlockSize(lba);
        ASSERT_LE(lba.value + count, mExtent.value);
        // Recorded as first block and block count, not as bytes.
        reads.push_back({lba.value, count});
        for (std::uint64_t b = 0; b < count; ++b) {
            for (std::uint64_t j = 0; j < lba.blockSize; ++j) {
                // The cast keeps the low eight bits: block 1 starts with 7, and byte 4 of block 36
                // is 252 + 4 = 256, stored as 0.
                buffer[b * lba.blockSize + j] = static_cast<std::uint8_t>((lba.value + b) * 7 + j);
            }
        }
    }
    disklib::Lba Extent() const override { return mExtent; }

    // Mutable because Read is const in the interface yet has to record its calls.
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

private:
    disklib::Lba mExtent;
};

class SyntheticVolumeReplicatorTest : public ::testing::Test {
protected:
    // Connects through the connector as a real user would, then opens the message stream. The
    // extent gives the block size first and the block count second, so {512, 64} is a volume of
    // 32768 bytes.
    void Make(disklib::Lba extent) {
        device = std::make_shared<CountingDev>(extent);
        SyntheticVolumeReplicatorConnector connector(
            VolumeInfo(u"", "gpt-primary", 0, extent.Bytes(), 9), device, allocator);
        RunTask([&]() -> AsyncTask<Unit> {
            IVolumeReplicatorConnector::Connection connection =
                co_await connector.Connect(nullptr, {true, true});
            replicator = std::move(connection.replicator);
            state = connection.state;
        });
        // One reader serves the whole test, so each Take continues where the previous one stopped.
        RunTask([&]() -> AsyncTask<Unit> {
            reader = std::make_unique<IVolumeReplicator::MessageReader>(replicator->ReadMessage());
            co_return;
        });
    }
    // The reader goes before the replicator whose messages it yields, and the tasks' executor is
    // released before the pool stops.
    ~SyntheticVolumeReplicatorTest() override {
        reader.reset();
        replicator.reset();
        executor.reset();
        pool.Stop();
    }

    template <class F>
    void RunTask(F body) {
        // Waits for the task to finish, which is what lets the bodies capture the caller's locals
        // by reference.
        RunTaskAndWait(MakeTaskContext(executor, "test-task"), std::move(body));
    }

    // Takes `count` packets; every command was queued before.
    std::vector<FilterMessagePtr> Take(std::size_t count) {
        std::vector<FilterMessagePtr> messages;
        RunTask([&]() -> AsyncTask<Unit> {
            for (std::size_t i = 0; i < count; ++i) {
                auto message = co_await (*reader)();
                messages.push_back(std::move(*message));
            }
        });
        return messages;
    }
    void StartSending(std::uint64_t n) {
        RunTask([&]() -> AsyncTask<Unit> { co_await replicator->StartSending(n); });
    }

    // Declared first because the pool and the executor are constructed from it, and members are
    // initialised in declaration order.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 2};
    std::shared_ptr<AsioServiceExecutor> executor = std::make_shared<AsioServiceExecutor>(service);
    std::shared_ptr<replicator_testing::FencedAllocator> allocator = std::make_shared<replicator_testing::FencedAllocator>();
    std::shared_ptr<CountingDev> device;
    std::unique_ptr<IVolumeReplicator> replicator;
    // Starts with a value unlike the default, so the first test's comparison with a default state
    // shows that Connect's result replaced it.
    VolumeReplicationState state{"x", true};
    std::unique_ptr<IVolumeReplicator::MessageReader> reader;
};

// What a packet is checked for. In these tests type 1 is the marker answering a start, 3 a
// transaction with content, 2 the end of an interval and 8 a sync tag; traffic 1 is DIRTY and 2 is
// CLEAN.
struct Expected {
    std::uint16_t type;
    std::uint64_t number;
    std::uint8_t traffic;
};

void ExpectPackets(const std::vector<FilterMessagePtr>& messages, const std::vector<Expected>& expected) {
    // A wrong count ends the helper here, before the loop could index past the packets received.
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PacketFields f = Fields(*messages[i]);
        EXPECT_EQ(f.type, expected[i].type) << "packet " << i;
        EXPECT_EQ(f.number, expected[i].number) << "packet " << i;
        EXPECT_EQ(f.traffic, expected[i].traffic) << "packet " << i;
    }
}

TEST_F(SyntheticVolumeReplicatorTest, NumbersFollowTheStartAndAResetSendsTheContentAgain) {
    Make({512, 64});
    EXPECT_EQ(state, VolumeReplicationState{});
    // The pair is the total and what is still to be sent, in bytes: 64 * 512 = 32768 for both now,
    // and the second falls to 0 once the content has gone out.
    EXPECT_EQ(replicator->GetSyncState(), (std::pair<std::uint64_t, std::uint64_t>{32768, 32768}));
    ::vyr::testing::ClearLog();

    StartSending(0);
    auto first = Take(2);
    // Zero equals the last number sent by a new replicator, so nothing is reset or logged; the
    // marker is DIRTY merely because the content has not been sent yet.
    ExpectPackets(first, {{1, 1, 1}, {3, 2, 2}});
    EXPECT_TRUE(::vyr::testing::LogLines(3, "StartSending").empty());
    const PacketFields transaction = Fields(*first[1]);
    // A 48-byte head precedes the data; field32 holds the byte offset in the volume and field40
    // the data length.
    EXPECT_EQ(transaction.size, 48u + 32768);
    EXPECT_EQ(transaction.field32, 0u);
    EXPECT_EQ(transaction.field40, 32768u);
    EXPECT_EQ(first[1]->HeadLength(), 48u);
    ASSERT_EQ(first[1]->DataLength(), 32768u);
    std::vector<std::uint8_t> content(32768);
    // The expected bytes come from the device itself, over all 64 blocks.
    device->Read({512, 0}, content.data(), 64);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), first[1]->Data()));
    EXPECT_EQ(replicator->GetSyncState(), (std::pair<std::uint64_t, std::uint64_t>{32768, 0}));

    // The matching number: only a marker, now CLEAN.
    StartSending(2);
    // The last packet was number 2, so the stream goes on with 3 and the content is not repeated.
    ExpectPackets(Take(1), {{1, 3, 2}});
    // Another number resets: the marker is DIRTY and the whole content follows.
    StartSending(2);
    // Number 3 had been sent meanwhile, so 2 no longer matches. Numbering resumes from the
    // requested number, which is why 3 appears a second time, now on a DIRTY marker.
    ExpectPackets(Take(2), {{1, 3, 1}, {3, 4, 2}});
    EXPECT_EQ(::vyr::testing::LogLines(3, "[SyntheticVolumeReplicator] [gpt-primary] StartSending: "
                                          "received packet number 2 is not equal to the last sent: "
                                          "3; resetting state")
                  .size(),
              1u);
    // Markers and tags take the next numbers with their ids; confirmations change nothing.
    RunTask([&]() -> AsyncTask<Unit> {
        // Four commands, but two packets are taken. Numbers 5 and 6 belong to the interval end and
        // the entered tag, so the confirmation between them used no number, even though 100 is far
        // above anything sent.
        co_await replicator->EndInterval(7);
        co_await replicator->ConfirmDelivery(100);
        co_await replicator->EnterSyncTag(9);
        co_await replicator->ExitSyncTag(9);
    });
    auto markers = Take(2);
    ExpectPackets(markers, {{2, 5, 2}, {8, 6, 2}});
    EXPECT_EQ(Fields(*markers[0]).size, 40u);
    // For these two packet types field32 carries the id given to the command, 7 and then 9,
    // instead of an offset.
    EXPECT_EQ(Fields(*markers[0]).field32, 7u);
    EXPECT_EQ(Fields(*markers[1]).field32, 9u);
    // Seven requests for the seven packets taken, in stream order: 32 for each start marker, 112
    // for each transaction and 40 for each of the last two. Leaving the tag has added none.
    EXPECT_EQ(allocator->SizedRequests(),
              (std::vector<std::uint64_t>{32, 112, 32, 32, 112, 40, 40}));
    EXPECT_TRUE(allocator->FencesIntact());
}

TEST_F(SyntheticVolumeReplicatorTest, AFirstStartAboveZeroResetsAndNumbersFromIt) {
    Make({4096, 1});
    ::vyr::testing::ClearLog();
    StartSending(100);
    // A fresh replicator has sent nothing, so its last number is 0 and a start at 100 is a
    // mismatch. The reset adopts 100, and the first packet is 101.
    ExpectPackets(Take(2), {{1, 101, 1}, {3, 102, 2}});
    EXPECT_EQ(::vyr::testing::LogLines(3, "received packet number 100 is not equal to the last "
                                          "sent: 0; resetting state")
                  .size(),
              1u);
    // One block of 4096 bytes is read in the device's own block size.
    EXPECT_EQ(device->reads, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
}

// Content above 1 MiB goes in transactions of at most 1 MiB at their offsets, never one larger
// packet than the target may take.
TEST_F(SyntheticVolumeReplicatorTest, ContentAboveOneMebibyteIsSentInTransactionsOfAtMostOneMebibyte) {
    // 5 MiB halved is 2621440 bytes, which makes 640 blocks of 4096, so the last transaction is
    // shorter than the others.
    constexpr std::uint64_t kBlocks = (5 << 20) / 2 / 4096;  // 2.5 MiB
    Make({4096, kBlocks});
    StartSending(0);
    auto messages = Take(4);
    ExpectPackets(messages, {{1, 1, 1}, {3, 2, 2}, {3, 3, 2}, {3, 4, 2}});
    // Byte offsets and lengths: two full transactions of 1048576 and a remainder of 524288, each
    // starting where the one before it ends.
    const std::uint64_t offsets[] = {0, 1 << 20, 2 << 20};
    const std::uint64_t lengths[] = {1 << 20, 1 << 20, 1 << 19};
    for (int i = 0; i < 3; ++i) {
        // Index 0 is the start marker, so transaction i is message i + 1.
        const PacketFields f = Fields(*messages[i + 1]);
        EXPECT_EQ(f.field32, offsets[i]);
        EXPECT_EQ(f.field40, lengths[i]);
        EXPECT_EQ(f.size, 48 + lengths[i]);
        ASSERT_EQ(messages[i + 1]->DataLength(), lengths[i]);
        std::vector<std::uint8_t> expected(lengths[i]);
        // Bytes are turned into blocks for the device: the second transaction starts at block 256,
        // and the last one covers 128 blocks from block 512.
        device->Read({4096, offsets[i] / 4096}, expected.data(), lengths[i] / 4096);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), messages[i + 1]->Data())) << i;
    }
    // Each transaction asks for a data range of exactly its own length; the short last one is not
    // rounded up to 1 MiB.
    EXPECT_EQ(allocator->AlignedRequests(),
              (std::vector<std::uint64_t>{1 << 20, 1 << 20, 1 << 19}));
    EXPECT_TRUE(allocator->FencesIntact());
}

}  // namespace
}  // namespace synthetic_volume_replicator_test
}  // namespace vyr::guest
