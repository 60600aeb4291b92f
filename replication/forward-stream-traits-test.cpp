/*
 * Drives DaemonForwardStreamTraits over the queue it creates itself, with a fake configuration and
 * a fake validator beside it. The fixture fills that queue directly, then the tests call the
 * traits and look at what came out and at what the queue still holds. No stream or service takes
 * part, so each effect is visible as soon as the call returns.
 */
#include "replication/forward-stream-traits.h"

#include <gtest/gtest.h>

#include "replication/forward-stream-test-support.h"

namespace vyr {
namespace {

class DaemonTraitsTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeForwardConfig> config =
        std::make_shared<testing::FakeForwardConfig>();
    std::shared_ptr<testing::FakeSequenceValidator> validator =
        std::make_shared<testing::FakeSequenceValidator>();
    // The factory stores into `made`, which is declared further down, so it must not run while the
    // fixture is still being built. The traits' constructor only keeps it.
    DaemonForwardStreamTraits traits{config, [this](const std::shared_ptr<ITrafficQueue>& queue) {
                                         made = queue;
                                         return validator;
                                     }};
    std::shared_ptr<ITrafficQueue> made;
    std::shared_ptr<ITrafficQueue> queue = traits.Queue();

    // Queues one entry for packets 1 to `last`. The reversed index counts down and only the first
    // part carries 0x80: three parts get the indices 2, 1 and 0.
    void Microsnapshot(std::uint64_t last, std::uint32_t parts) {
        queue->BeginEntry(1, last, parts, protocol::TARGET_TAKE_MICROSNAPSHOT);
        for (std::uint32_t i = 0; i < parts; ++i) {
            ASSERT_TRUE(
                queue->Append(testing::MicrosnapshotOf(1, last, parts - 1 - i, i == 0 ? 0x80 : 0)));
        }
    }
    Message SendOne() {
        Message got;
        traits.Send([&got](Message m) { got = std::move(m); });
        return got;
    }
};

TEST_F(DaemonTraitsTest, SendFreesTheEarlierPartAndReleasesTheEntry) {
    Microsnapshot(9, 3);
    EXPECT_FALSE(SendOne().Empty());
    EXPECT_FALSE(SendOne().Empty());
    EXPECT_EQ(queue->Size(), 1u);
    // After a rewind the first part is gone (its buffers were freed), the second is still whole.
    queue->Rewind();
    // The second Send emptied part one. Part two survived because only the Send of part three
    // would have emptied it, and that one comes after the rewind.
    EXPECT_TRUE(SendOne().Empty());
    EXPECT_FALSE(SendOne().Empty());
    EXPECT_FALSE(SendOne().Empty());
    EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(DaemonTraitsTest, NextLeavesATakenEntryUntilReleased) {
    Microsnapshot(9, 1);
    const auto next = traits.Next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(MessageHeader::Type(*next), protocol::TARGET_TAKE_MICROSNAPSHOT);
    EXPECT_EQ(queue->Size(), 1u);
    EXPECT_FALSE(queue->HasNext());
    queue->ReleaseSent();
    EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(DaemonTraitsTest, SeekCarriesTheMessageUnderTheCursor) {
    Microsnapshot(9, 1);
    Microsnapshot(12, 2);
    const auto found = traits.Seek(9, 0);
    EXPECT_FALSE(found.status);
    EXPECT_EQ(ReadBody<ProtocolTargetTakeMicrosnapshot>(found.message).lastPacket, 12u);
    // Looking did not move the cursor: from now on the same Seek finds the same situation.
    EXPECT_EQ(traits.Seek(9, 0).restartRetryCount, 0u);
    // Of three equal calls the second still reports 0 and the third reports 1.
    EXPECT_EQ(traits.Seek(9, 0).restartRetryCount, 1u);
    // Packet 12 ends the newest entry, so nothing is left to resend after it.
    const auto none = traits.Seek(12, 0);
    EXPECT_EQ(none.status, std::errc::no_message);
    EXPECT_TRUE(none.message.Empty());
}

TEST_F(DaemonTraitsTest, StartSendingNamesTheLastIncomingPacket) {
    Microsnapshot(41, 1);
    const Message message = traits.CreateFilterStartSending();
    EXPECT_EQ(MessageHeader::Type(message), protocol::FILTER_START_SENDING);
    const auto body = ReadBody<ProtocolFilterStartSending>(message);
    EXPECT_EQ(body.lastPacketNumber, 41u);
    EXPECT_EQ(body.notTransferred, 0u);
    EXPECT_EQ(body.routeCount, 0u);
}

TEST_F(DaemonTraitsTest, ValidatorIsMadeOverTheQueue) {
    EXPECT_EQ(traits.CreateSequenceValidator(), validator);
    EXPECT_EQ(made, queue);
}

}  // namespace
}  // namespace vyr
