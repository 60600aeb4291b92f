/*
 * Follows one agent connection's ring through connect, publish, disconnect and destroy. AgentRing
 * plays the agent: it connects on construction and keeps its own mapping of the shared pages, so a
 * test can read what the agent would still see after the driver has let go. Destroy alone does not
 * unmap the owner's view, so an orderly end is Disconnect, then Destroy. Leaks show as a changed
 * count of live MDLs, and the path taken inside Connect or Disconnect shows in the captured log.
 */
#include "win-filter/device/ipc-context.h"

#include <gtest/gtest.h>

#include <thread>

#include "win-filter/device/ring-test-support.h"
#include "win-filter/kshim/mdl.h"
#include "win-filter/log-capture.h"

namespace vyr::win_filter::testing {
namespace {

using filter_api::kRingBrokenCount;
using filter_api::PacketType;
using filter_api::RingReadStatus;

// Publishes one traffic marker through the ring core, as a sender does.
void PublishMarker(IpcContext* ring, uint64_t number) {
    // A failed ASSERT here returns from this helper but not from the calling test, which goes on
    // with its own checks.
    IpcReservation reservation{};
    ASSERT_EQ(ring->ring.Reserve(&reservation, sizeof(filter_api::FilterMessageHeader)),
              STATUS_SUCCESS);
    const auto head = filter_api::MakePacketHeader(PacketType::TrafficMarker,
                                                   sizeof(filter_api::FilterMessageHeader), number,
                                                   filter_api::TrafficClass::Clean);
    ASSERT_EQ(ring->ring.CopyIn(&reservation, &head, sizeof head), STATUS_SUCCESS);
    ASSERT_EQ(ring->ring.Commit(&reservation), STATUS_SUCCESS);
}

TEST(IpcConnect, MapsCapacityPlusHeaderInWholePages) {
    struct Case {
        uint64_t capacity;
        uint64_t mappingSize;
    };
    // The data area is preceded by 128 bytes of header, and the sum is rounded up to 4096-byte
    // pages: 3968 + 128 = 4096 fits one page exactly, 3969 + 128 = 4097 needs two, and 65536 + 128
    // = 65664 needs 17, which is 69632 bytes.
    for (const Case& c : {Case{1, 4096}, Case{3968, 4096}, Case{3969, 8192}, Case{65536, 69632}}) {
        SCOPED_TRACE(c.capacity);
        const int64_t mdls = kshim::LiveMdls();
        {
            AgentRing agent(kTestDeviceId, c.capacity);
            ASSERT_EQ(agent.status, STATUS_SUCCESS);
            EXPECT_EQ(agent.info.mappingSize, c.mappingSize);
            EXPECT_EQ(agent.info.capacity, c.capacity);
            EXPECT_EQ(agent.info.headerOffset, 0u);
            EXPECT_EQ(agent.info.dataOffset, 128u);
            EXPECT_NE(agent.info.userAddress, 0u);
            EXPECT_EQ(agent.SharedCount(), 0u);
            EXPECT_TRUE(agent.ring->ring.IsConnected());
            // One MDL describes the pages for both the kernel and the user view, so a connection
            // adds one and not two.
            EXPECT_EQ(kshim::LiveMdls(), mdls + 1);
            agent.DisconnectAsOwner();
            Ipc::Destroy(agent.ring);
        }
        EXPECT_EQ(kshim::LiveMdls(), mdls);
    }
}

TEST(IpcConnect, FailuresReleaseEverythingAndMapNothing) {
    LogCapture log;
    const int64_t mdls = kshim::LiveMdls();
    HANDLE otherThread = nullptr;
    // The id must differ from this thread's id; since this thread is still running, the ended
    // thread cannot have shared it.
    std::thread([&] { otherThread = PsGetCurrentThreadId(); }).join();
    struct Case {
        const char* name;
        uint64_t capacity;
        bool otherThread;
        NTSTATUS expected;
        const char* line;
    };
    // The first case is refused before anything is allocated. The second fails after the pages and
    // the kernel view exist, so it is the one that exercises the clean-up.
    for (const Case& c :
         {Case{"capacity", 0xFFFFFFFF, false, STATUS_INVALID_BUFFER_SIZE, nullptr},
          Case{"thread", 4096, true, STATUS_ACCESS_DENIED, "Failed to accept connection"}}) {
        SCOPED_TRACE(c.name);
        log.Clear();
        kshim::ProcessScope scope(kAgentProcess, {});
        // Starts non-null so that the null check below proves Connect cleared it.
        IpcContext* ring = reinterpret_cast<IpcContext*>(1);
        IpcConnectInfo info{};
        const HANDLE thread = c.otherThread ? otherThread : PsGetCurrentThreadId();
        // A bogus event pointer proves that a failed connect never touches the caller's reference.
        EXPECT_EQ(Ipc::Connect(kTestDeviceId, thread, reinterpret_cast<void*>(8), c.capacity, &ring,
                               &info),
                  c.expected);
        EXPECT_EQ(ring, nullptr);
        EXPECT_TRUE(scope.TakeReplyDescriptors().empty());
        EXPECT_EQ(kshim::LiveMdls(), mdls);
        EXPECT_EQ(log.Count("[0000005a] [Ipc] Failed to initialize context: 0x"), 1u);
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }
}

TEST(IpcConnect, CommitIntoAnEmptyRingSetsTheAgentsEvent) {
    AgentRing agent(kTestDeviceId, 4096);
    ASSERT_EQ(agent.status, STATUS_SUCCESS);
    EXPECT_EQ(agent.TakeSignals(), 0u);
    PublishMarker(agent.ring, 1);
    PublishMarker(agent.ring, 2);
    // Only the transition from empty wakes the reader.
    EXPECT_EQ(agent.TakeSignals(), 1u);
    EXPECT_EQ(agent.Drain().size(), 2u);
    agent.DisconnectAsOwner();
    Ipc::Destroy(agent.ring);
}

TEST(IpcDisconnect, OwnerUnmapsOnceAndItsMappingStaysReadableAfterDestroy) {
    LogCapture log;
    const int64_t mdls = kshim::LiveMdls();
    AgentRing agent(kTestDeviceId, 4096);
    ASSERT_EQ(agent.status, STATUS_SUCCESS);
    PublishMarker(agent.ring, 9);
    // The marker is a bare 32-byte header at the start of the data area, offset 128.
    std::vector<uint8_t> published(agent.mapping + 128, agent.mapping + 128 + 32);

    agent.DisconnectAsOwner();
    EXPECT_EQ(agent.ring->userView, nullptr);
    EXPECT_EQ(agent.SharedCount(), kRingBrokenCount);
    EXPECT_EQ(log.Count("[0000005a] [Ipc] Disconnecting process"), 1u);
    EXPECT_EQ(log.Count("[0000005a] [Ipc] Unmapping pages at"), 1u);
    IpcReservation reservation{};
    EXPECT_EQ(agent.ring->ring.Reserve(&reservation, 32), STATUS_CONNECTION_DISCONNECTED);

    agent.DisconnectAsOwner();
    EXPECT_EQ(log.Count("Disconnecting process"), 1u);

    Ipc::Destroy(agent.ring);
    EXPECT_EQ(kshim::LiveMdls(), mdls);
    // The pages the agent still maps were not freed under it: the packet is still there.
    EXPECT_EQ(std::vector<uint8_t>(agent.mapping + 128, agent.mapping + 128 + 32), published);
    EXPECT_EQ(agent.reader->Read(nullptr, 0).status, RingReadStatus::Broken);
}

TEST(IpcDisconnect, AnotherProcessLeavesTheViewAndTheAgentStillReadsAfterDestroy) {
    LogCapture log;
    AgentRing agent(kTestDeviceId, 4096);
    ASSERT_EQ(agent.status, STATUS_SUCCESS);
    PublishMarker(agent.ring, 3);
    {
        // Process 7 is not the owner, so Disconnect logs the mismatch and leaves the view, and the
        // unread count stays at the marker's 32 bytes.
        kshim::ProcessScope scope(7, {});
        Ipc::Disconnect(agent.ring);
    }
    EXPECT_EQ(log.Count("[0000005a] [Ipc] Attempting to disconnect from process"), 1u);
    EXPECT_EQ(log.Count("Unmapping pages"), 0u);
    EXPECT_NE(agent.ring->userView, nullptr);
    EXPECT_EQ(agent.SharedCount(), 32u);

    // The refused disconnect did not break the ring, so the test does it here before the driver's
    // side is freed.
    agent.ring->ring.MarkBroken();
    Ipc::Destroy(agent.ring);
    // The count says broken, but the bytes the agent maps are the driver's last packet, intact.
    filter_api::PacketView view{};
    ASSERT_EQ(filter_api::CheckPacket(agent.mapping + 128, 32, &view),
              filter_api::FilterMessageStatus::Success);
    EXPECT_EQ(view.packetNumber, 3u);
    EXPECT_EQ(view.type, PacketType::TrafficMarker);
}

}  // namespace
}  // namespace vyr::win_filter::testing
