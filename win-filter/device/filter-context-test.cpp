/*
 * Exercises a filter context from both ends: a hand-built filter issues the sends, and an agent
 * object drains the shared ring to see what was really published. The cases cover when a send is
 * refused, what a marker carries, when a sync tag goes out or is dropped, and how a disconnect
 * waits for a sender in flight. A recurring check is that a refused send leaves the packet number
 * where it was. The last test drains from a separate thread while several senders compete for a
 * small ring.
 */
#include "win-filter/device/filter-context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "win-filter/device/ring-test-support.h"
#include "win-filter/device/write-transaction.h"
#include "win-filter/kshim/mdl.h"
#include "win-filter/log-capture.h"

namespace vyr::win_filter::testing {
namespace {

using filter_api::kRingBrokenCount;
using filter_api::PacketType;

// 1 MiB, so the write offsets used below must stay under 1048576; the largest, in the concurrent
// test, is 512 * 299 = 153088.
constexpr uint64_t kVolumeSize = 1 << 20;
// Has to match the file-local constant of the same name in filter-context.cpp, which no header
// exports.
constexpr NTSTATUS kStatusAddressAlreadyAssociated = MakeNtStatus(0xC000023B);

// Each state fails the same check in AcquireConnection, which hands out the ring only while the
// sending flag is set and a ring is installed.
TEST(FilterContextConnection, SendersAreRefusedUnlessAnAgentIsConnectedAndSending) {
    enum class State { NoAgent, ConnectedNotSending, Broken, Disconnected };
    for (State state :
         {State::NoAgent, State::ConnectedNotSending, State::Broken, State::Disconnected}) {
        SCOPED_TRACE(static_cast<int>(state));
        HandBuiltFilter filter(kVolumeSize);
        std::unique_ptr<AgentRing> agent;
        if (state != State::NoAgent) {
            // The second argument is false only for ConnectedNotSending: the ring is then
            // installed but the sending flag stays 0.
            agent = filter.ConnectAgent(4096, state != State::ConnectedNotSending);
        }
        // Breaking leaves the ring installed, so the agent's mapping is still there and the broken
        // marker can be read from the shared count.
        if (state == State::Broken) {
            filter.context->BreakConnection();
            EXPECT_EQ(agent->SharedCount(), kRingBrokenCount);
        }
        if (state == State::Disconnected) {
            filter.context->Disconnect();
            // The slot is empty after a disconnect, so the sending flag cannot be raised again
            // without a new ring.
            EXPECT_EQ(filter.context->EnableSending(), STATUS_CONNECTION_DISCONNECTED);
        }
        EXPECT_EQ(filter.context->SendTrafficMarker(), STATUS_CONNECTION_DISCONNECTED);
        EXPECT_EQ(filter.context->SendIntervalEnd(4), STATUS_CONNECTION_DISCONNECTED);
        const uint8_t data[512] = {1};
        EXPECT_EQ(WriteTransaction::Send(filter.context, data, 0, sizeof data),
                  STATUS_CONNECTION_DISCONNECTED);
        IpcContext* ring = nullptr;
        EXPECT_EQ(filter.context->AcquireConnection(&ring), STATUS_CONNECTION_DISCONNECTED);
        // The out pointer is cleared on failure, so a caller never sees a stale ring.
        EXPECT_EQ(ring, nullptr);
        // Nothing was numbered.
        EXPECT_EQ(filter.LastPacketNumber(), 0u);
        // After a disconnect the agent's view is unmapped, so there is nothing to drain.
        if (agent != nullptr && state != State::Disconnected) {
            EXPECT_TRUE(agent->Drain().empty());
        }
    }
}

// AttachConnection consumes the ring it is given even when it refuses it, and must leave the
// installed ring and its sending flag untouched.
TEST(FilterContextConnection, SecondConnectIsRefusedAndTheFirstKeepsWorking) {
    HandBuiltFilter filter(kVolumeSize);
    auto first = filter.ConnectAgent(4096);
    // Counted after the first ring exists and before the second is made, so an equal count later
    // proves that the refused ring gave its MDL back.
    const int64_t mdls = kshim::LiveMdls();
    auto second = std::make_unique<AgentRing>(kTestDeviceId, 4096);
    ASSERT_EQ(second->status, STATUS_SUCCESS);
    {
        // The connect request runs on behalf of the agent's process.
        kshim::ProcessScope scope(kAgentProcess, {});
        EXPECT_EQ(filter.context->AttachConnection(second->ring), kStatusAddressAlreadyAssociated);
    }
    // The refused ring is gone; its agent sees it broken and unmapped.
    EXPECT_EQ(kshim::LiveMdls(), mdls);
    // The refusal has already destroyed second->ring, so from here on only the agent's shared
    // count is looked at.
    EXPECT_EQ(second->SharedCount(), kRingBrokenCount);

    // Number 1 shows that the refused connect did not use up a packet number or disturb the first
    // connection.
    ASSERT_EQ(filter.context->SendTrafficMarker(), STATUS_SUCCESS);
    const auto packets = first->Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 1u);
    EXPECT_EQ(packets[0].number, 1u);
}

TEST(FilterContextMarkers, CarryTypeSizeTagAndTrafficAndCloseGenerations) {
    struct Case {
        const char* name;
        bool dirty;  // a block is dirty when the marker is numbered
        PacketType type;
        // 32 bytes is the bare packet head; 40 adds a u64 tag at offset 32.
        uint32_t size;
        uint64_t tag;
        // Whether numbering this marker also closes the current delivery generation.
        bool switches;
    };
    for (const Case& c :
         {Case{"traffic clean", false, PacketType::TrafficMarker, 32, 0, false},
          Case{"traffic dirty", true, PacketType::TrafficMarker, 32, 0, false},
          Case{"interval", false, PacketType::IntervalMarker, 40, 0x1122334455667788, true},
          Case{"sync tag", true, PacketType::SyncTag, 40, 77, true}}) {
        SCOPED_TRACE(c.name);
        HandBuiltFilter filter(kVolumeSize);
        auto agent = filter.ConnectAgent(4096);
        // The traffic class is read at the moment the marker is numbered, so the block has to be
        // dirty before the send. The tracker lock is held around the change, as it is when the
        // class is read.
        if (c.dirty) {
            filter.tracker->lock.Acquire();
            filter.tracker->FinishWrite(0, 4096, true, kUntrackedWrite);
            filter.tracker->lock.Release();
        }
        const uint64_t generation = filter.context->delivery->currentMap;
        switch (c.type) {
            case PacketType::TrafficMarker:
                EXPECT_EQ(filter.context->SendTrafficMarker(), STATUS_SUCCESS);
                break;
            case PacketType::IntervalMarker:
                EXPECT_EQ(filter.context->SendIntervalEnd(c.tag), STATUS_SUCCESS);
                break;
            default:
                // Both halves are needed: the id pending in this context and the same id current
                // in the driver. With either one missing, SendSyncTag returns without a packet and
                // the count check below fails.
                filter.context->PrepareSyncTag(c.tag);
                filter.SetCurrentSyncTag(c.tag);
                filter.context->SendSyncTag();
                break;
        }
        const auto packets = agent->Drain();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, static_cast<uint32_t>(c.type));
        EXPECT_EQ(packets[0].size, c.size);
        EXPECT_EQ(packets[0].number, 1u);
        EXPECT_EQ(packets[0].traffic, c.dirty ? kTrafficDirty : kTrafficClean);
        // A 32-byte packet ends where the tag would begin, so the field is compared for tagged
        // packets only.
        if (c.size == 40) {
            EXPECT_EQ(packets[0].field32, c.tag);
        }
        // A traffic marker must leave the map number alone, while interval markers and sync tags
        // must move it on.
        EXPECT_EQ(filter.context->delivery->currentMap != generation, c.switches);
    }
}

TEST(FilterContextMarkers, ReservationFailureConsumesNoNumber) {
    HandBuiltFilter filter(kVolumeSize);
    // 64 bytes hold exactly two 32-byte traffic markers, so the third send finds no room.
    auto agent = filter.ConnectAgent(64);
    ASSERT_EQ(filter.context->SendTrafficMarker(), STATUS_SUCCESS);
    ASSERT_EQ(filter.context->SendTrafficMarker(), STATUS_SUCCESS);
    // The ring is full until the agent reads.
    EXPECT_EQ(filter.context->SendTrafficMarker(), STATUS_RETRY);
    EXPECT_EQ(filter.context->SendIntervalEnd(1), STATUS_RETRY);
    // Two failed sends came after number 2. Had they been numbered, the interval marker sent after
    // the drain would carry 5 instead of 3.
    EXPECT_EQ(filter.LastPacketNumber(), 2u);
    EXPECT_EQ(agent->Drain().size(), 2u);
    ASSERT_EQ(filter.context->SendIntervalEnd(1), STATUS_SUCCESS);
    const auto packets = agent->Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].number, 3u);
}

// SendSyncTag needs a nonzero pending id that equals the driver's current one. The first case
// matters because 0 equals 0 there: without the separate zero check, an empty tag would go out.
TEST(FilterContextSyncTag, SentOnlyWhilePendingAndStillCurrent) {
    struct Case {
        const char* name;
        uint64_t pending;  // 0: never prepared
        uint64_t current;  // the driver's current sync tag when the send runs
        bool sent;
        // A sent tag is cleared to 0; one that is not current stays, so 5 remains when the
        // driver's tag is 0 or 6.
        uint64_t pendingAfter;
    };
    for (const Case& c : {Case{"nothing pending", 0, 0, false, 0}, Case{"current", 5, 5, true, 0},
                          Case{"request over", 5, 0, false, 5}, Case{"replaced", 5, 6, false, 5}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HandBuiltFilter filter(kVolumeSize);
        auto agent = filter.ConnectAgent(4096);
        if (c.pending != 0) {
            filter.context->PrepareSyncTag(c.pending);
        }
        filter.SetCurrentSyncTag(c.current);
        // A later write's completion runs the same send again: the tag goes out at most once.
        filter.context->SendSyncTag();
        // The first call clears the pending id under the tracker lock, so this one finds 0 and
        // returns before it sends or logs anything.
        filter.context->SendSyncTag();
        const auto packets = agent->Drain();
        ASSERT_EQ(packets.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(packets[0].type, 8u);
            EXPECT_EQ(packets[0].field32, c.pending);
        }
        EXPECT_EQ(filter.context->pendingSyncTag, c.pendingAfter);
        EXPECT_EQ(log.Count("[0000005a] [FilterContext] Sent sync tag, id: 5"), c.sent ? 1u : 0u);
    }
}

// The pending id is cleared before the attempt, so a failure is final: the second call finds
// nothing to send and adds no second log line.
TEST(FilterContextSyncTag, OneThatCannotBeSentIsLoggedOnceAndDropped) {
    struct Case {
        const char* name;
        bool connected;
        // With 64 bytes, the traffic marker sent first takes 32 and leaves 32, too few for the
        // 40-byte sync tag.
        uint64_t capacity;
        NTSTATUS status;
        // The fixed step number printed at the end of the failure line; it tells a missing
        // connection from a failed reservation.
        int step;
    };
    for (const Case& c : {Case{"no agent", false, 0, STATUS_CONNECTION_DISCONNECTED, 335},
                          Case{"ring full", true, 64, STATUS_RETRY, 337}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HandBuiltFilter filter(kVolumeSize);
        std::unique_ptr<AgentRing> agent;
        if (c.connected) {
            agent = filter.ConnectAgent(c.capacity);
            ASSERT_EQ(filter.context->SendTrafficMarker(), STATUS_SUCCESS);
        }
        filter.context->PrepareSyncTag(9);
        filter.SetCurrentSyncTag(9);
        filter.context->SendSyncTag();
        filter.context->SendSyncTag();
        char expected[96];
        std::snprintf(expected, sizeof expected,
                      "Couldn't send sync tag, id: 9: 0x%x (:%d)", static_cast<unsigned>(c.status), c.step);
        EXPECT_EQ(log.Count(expected), 1u);
        // Counts the text without status and step, so a second failure logged with other values
        // would be caught too.
        EXPECT_EQ(log.Count("Couldn't send sync tag"), 1u);
        EXPECT_EQ(filter.context->pendingSyncTag, 0u);
        if (agent != nullptr) {
            // The space frees up, but the tag is not retried.
            EXPECT_EQ(agent->Drain().size(), 1u);
            filter.context->SendSyncTag();
            EXPECT_TRUE(agent->Drain().empty());
        }
    }
}

// The ring may be unmapped and freed only after the last reference is dropped. This test plays a
// sender that stops between reserving and committing while another thread disconnects.
TEST(FilterContextConnection, DisconnectWaitsForTheLastSenderBeforeUnmapping) {
    HandBuiltFilter filter(kVolumeSize);
    auto agent = filter.ConnectAgent(4096);
    const int64_t mdls = kshim::LiveMdls();
    IpcContext* held = nullptr;
    // This reference comes on top of the one the connection slot holds; it is what keeps the
    // disconnecting thread waiting.
    ASSERT_EQ(filter.context->AcquireConnection(&held), STATUS_SUCCESS);
    IpcReservation reservation{};
    // Reserved while the ring is still intact, so that the later copy and commit act on a
    // reservation made before the break.
    ASSERT_EQ(held->ring.Reserve(&reservation, 32), STATUS_SUCCESS);

    std::atomic<bool> done{false};
    std::thread deactivation([&] {
        kshim::ProcessScope scope(kAgentProcess, {});
        filter.context->Disconnect();
        done = true;
    });
    // Wait until the ring has left the context: from then on only the held reference keeps it.
    for (;;) {
        KIRQL irql;
        // The slot is cleared under this lock, so it is read under it as well. Disconnect breaks
        // the ring before it empties the slot, so once the slot is seen empty the ring is already
        // broken and the commit result below does not depend on timing.
        KeAcquireSpinLock(&filter.context->connectionLock, &irql);
        const bool taken = filter.context->ring == nullptr;
        KeReleaseSpinLock(&filter.context->connectionLock, irql);
        if (taken) {
            break;
        }
        std::this_thread::yield();
    }
    // Not a race: the other thread cannot get past its wait while the held reference exists.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(kshim::LiveMdls(), mdls);
    EXPECT_NE(held->userView, nullptr);
    // The sender finishes on a live ring (broken meanwhile: nothing is published).
    const uint8_t bytes[32] = {};
    EXPECT_EQ(held->ring.CopyIn(&reservation, bytes, sizeof bytes), STATUS_SUCCESS);
    EXPECT_EQ(held->ring.Commit(&reservation), STATUS_CONNECTION_DISCONNECTED);
    // Lets the waiting thread go on to destroy the ring, so held must not be touched after this
    // line.
    held->ref.Drop();
    deactivation.join();
    EXPECT_TRUE(done.load());
    // Exactly one MDL, that of the disconnected ring, has been released.
    EXPECT_EQ(kshim::LiveMdls(), mdls - 1);
    EXPECT_EQ(agent->SharedCount(), kRingBrokenCount);
}

// Four senders publish 300 packets each, and the agent must read numbers 1 to 1200 in ring order
// without a gap. Numbering outside the section that reserves space would show up as swapped
// numbers, and numbering a failed reservation as a gap.
TEST(FilterContextMarkers, PacketNumbersRiseInRingOrderAcrossConcurrentSenders) {
    HandBuiltFilter filter(kVolumeSize);
    // Even at 32 bytes apiece, 1200 packets need 38400 bytes, so the ring has to fill and drain
    // repeatedly and the retry path gets used.
    auto agent = filter.ConnectAgent(4096);
    constexpr int kSenders = 4;
    constexpr int kPerSender = 300;
    std::atomic<int> published{0};
    std::atomic<bool> sendersDone{false};
    std::vector<ReadPacket> read;
    std::thread reader([&] {
        for (;;) {
            // Loaded before the drain: if the senders were done by then, an empty batch means
            // nothing more can come. Loaded afterwards, packets published between the drain and
            // the load would be lost.
            const bool finished = sendersDone.load();
            auto batch = agent->Drain();
            read.insert(read.end(), batch.begin(), batch.end());
            if (finished && batch.empty()) {
                return;
            }
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // The sender index is captured by value because the loop changes it while the threads run.
        senders.emplace_back([&, s] {
            std::vector<uint8_t> data(512, static_cast<uint8_t>(s + 1));
            for (int i = 0; i < kPerSender;) {
                NTSTATUS status = STATUS_SUCCESS;
                // Shifts the kind of packet by sender, so different kinds compete: at i = 0,
                // senders 0 to 3 send a traffic marker, an interval end, a write and a traffic
                // marker.
                switch ((s + i) % 3) {
                    case 0:
                        status = filter.context->SendTrafficMarker();
                        break;
                    case 1:
                        status = filter.context->SendIntervalEnd(i);
                        break;
                    default:
                        status = WriteTransaction::Send(filter.context, data.data(), 512 * i,
                                                        data.size());
                }
                // Room runs out for a while either way: the ring is full (retry), or the reservations in
                // flight, folded into one that a slower sender still holds, leave no room beside them
                // (buffer too small). Neither consumes a packet number.
                if (status == STATUS_RETRY || status == STATUS_BUFFER_TOO_SMALL) {
                    std::this_thread::yield();
                    // Goes round without advancing i, so the same packet is tried again until it
                    // fits.
                    continue;
                }
                EXPECT_EQ(status, STATUS_SUCCESS);
                ++published;
                ++i;
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // Set only after the senders have been joined, since the reader takes it to mean that no
    // packet will follow. Joining the reader next makes its vector readable here without a lock.
    sendersDone = true;
    reader.join();
    ASSERT_EQ(static_cast<int>(read.size()), published.load());
    for (size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(read[i].number, i + 1) << "packet " << i << " of type " << read[i].type;
    }
}

}  // namespace
}  // namespace vyr::win_filter::testing
