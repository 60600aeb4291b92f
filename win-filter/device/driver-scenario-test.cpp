// One scripted scenario through the whole driver on two volumes, checking each step as an agent would see it:
// activation and status, connect, start-sending's traffic marker, a data and a zero transaction, a write before
// start-sending that becomes dirty, one driver-wide sync tag per ring ahead of later writes, and deactivation
// breaking the ring.
#include <gtest/gtest.h>

#include "filter-api/packet.h"
#include "filter-api/ring-reader.h"
#include "win-filter/device/machine-fixture.h"
#include "win-filter/log-capture.h"

namespace {

using namespace fixture;

// A packet with its data, as the agent copies it out of the ring.
struct Copied {
    fa::PacketType type;
    uint64_t number;
    uint64_t offset;
    uint64_t length;
    uint32_t size;
    std::vector<uint8_t> data;
};

class DriverScenario : public MachineFixture {
protected:
    static constexpr uint64_t kRingCapacity = 256 * 1024;

    void BeforeDriverLoad() override { LogDetailsToDebugger(); }

    struct Agent {
        kshim::DeviceHandle* control = nullptr;
        Connection connection;
        std::unique_ptr<fa::RingReader> reader;
    };

    void Attach(Volume& volume, Agent& agent) {
        agent.control = OpenControl(volume);
        ASSERT_EQ(Activate(agent.control, 16384), STATUS_SUCCESS);
        ASSERT_EQ(Connect(agent.control, kRingCapacity, &agent.connection), STATUS_SUCCESS);
        agent.reader = std::make_unique<fa::RingReader>(agent.connection.mapping, kRingCapacity);
    }

    // Synchronises the whole volume, as the agent does after connecting: its blocks are clean afterwards.
    void CleanAll(Agent& agent) {
        const kshim::ControlReply items =
            Control(agent.control, fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, U64s({0, 1, 0, kVolumeSize}), 32);
        ASSERT_EQ(items.status, STATUS_SUCCESS);
        const kshim::ControlReply cleaned =
            Control(agent.control, fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, U64s({1, U64At(items.output, 16)}), 16);
        ASSERT_EQ(cleaned.status, STATUS_SUCCESS);
        ASSERT_NE(U64At(cleaned.output, 8), 0u);
    }

    std::vector<Copied> Read(Agent& agent) {
        std::vector<Copied> packets;
        std::vector<uint8_t> bytes(kRingCapacity);
        for (;;) {
            const fa::RingReadResult result = agent.reader->Read(bytes.data(), bytes.size());
            if (result.status != fa::RingReadStatus::Packet) {
                EXPECT_EQ(result.status, fa::RingReadStatus::Empty);
                return packets;
            }
            fa::PacketView view{};
            EXPECT_EQ(fa::CheckPacket(bytes.data(), result.size, &view), fa::FilterMessageStatus::Success);
            Copied packet{view.type, view.packetNumber, view.field32, view.field40, view.size, {}};
            if (view.body != nullptr) {
                packet.data.assign(view.body, view.body + view.bodySize);
            }
            packets.push_back(std::move(packet));
        }
    }

    NTSTATUS Write(Volume& volume, uint64_t offset, const std::vector<uint8_t>& data) {
        return machine_->Write(volume.stack, offset, data.data(), static_cast<uint32_t>(data.size()));
    }

    uint64_t DirtyBytes(Agent& agent) {
        const kshim::ControlReply reply =
            Control(agent.control, fa::IOCTL_VYR_GET_METRICS, U64s({1}), fa::MetricsReplySize(1));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        return U64At(reply.output, 16);
    }

    // The transaction metrics (ids 6 and 7): write bytes sent as transactions, and their number.
    std::pair<uint64_t, uint64_t> Transactions(Agent& agent) {
        const kshim::ControlReply reply =
            Control(agent.control, fa::IOCTL_VYR_GET_METRICS, U64s({7}), fa::MetricsReplySize(7));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        if (reply.output.size() < fa::MetricsReplySize(7)) {
            return {~0ull, ~0ull};
        }
        EXPECT_EQ(U64At(reply.output, 8 + 16 * 5), 6u);
        EXPECT_EQ(U64At(reply.output, 8 + 16 * 6), 7u);
        return {U64At(reply.output, 8 + 16 * 5 + 8), U64At(reply.output, 8 + 16 * 6 + 8)};
    }
};

TEST_F(DriverScenario, TwoVolumesFromActivationToDeactivation) {
    log_.Clear();
    Volume& first = AddVolume(u"\\Device\\HarddiskVolume1", u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", 1);
    Volume& second = AddVolume(u"\\Device\\HarddiskVolume2", u"\\??\\Volume{00000000-0000-0000-0000-000000000002}", 2);
    Agent a;
    Agent b;

    // Activation with a session and 16 KiB blocks; connecting gives the unreconciled state up (all dirty).
    Attach(first, a);
    fa::IoctlVyrGetStatusResponse status = Status(a.control);
    EXPECT_EQ(status.flags & (fa::kStatusActive | fa::kStatusPersistentStateReady),
              fa::kStatusActive | fa::kStatusPersistentStateReady);
    EXPECT_EQ(status.blockSize, 16384u);
    EXPECT_TRUE(status.sessionId == kSession);
    EXPECT_EQ(DirtyBytes(a), kVolumeSize);

    // Start sending: the ring opens with a traffic marker.
    ASSERT_EQ(Control(a.control, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
    std::vector<Copied> packets = Read(a);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().type, fa::PacketType::TrafficMarker);
    CleanAll(a);
    EXPECT_EQ(DirtyBytes(a), 0u);
    Read(a);

    // A 64 KiB write travels with its bytes; an all-zero write as a 48-byte record of its length.
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(Write(first, 131072, data), STATUS_SUCCESS);
    ASSERT_EQ(Write(first, 524288, std::vector<uint8_t>(32768, 0)), STATUS_SUCCESS);
    packets = Read(a);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, fa::PacketType::Transaction);
    EXPECT_EQ(packets[0].offset, 131072u);
    EXPECT_EQ(packets[0].data, data);
    EXPECT_EQ(packets[1].type, fa::PacketType::ZeroTransaction);
    EXPECT_EQ(packets[1].size, 48u);
    EXPECT_EQ(packets[1].offset, 524288u);
    EXPECT_EQ(packets[1].length, 32768u);
    EXPECT_GT(packets[1].number, packets[0].number);
    EXPECT_EQ(DirtyBytes(a), 0u);
    EXPECT_EQ(Transactions(a), std::make_pair(uint64_t{65536 + 32768}, uint64_t{2}));

    // The second volume: connected but not sending yet, so a write becomes dirty and says why.
    Attach(second, b);
    CleanAll(b);
    ASSERT_EQ(Write(second, 16384, std::vector<uint8_t>(4096, 0x11)), STATUS_SUCCESS);
    EXPECT_EQ(DirtyBytes(b), 16384u);
    EXPECT_EQ(log_.Count("Couldn't send transaction; marking region as dirty, offset: 0x4000, size: 4096: 0xc000020c"),
              1u);
    EXPECT_EQ(Transactions(b), std::make_pair(uint64_t{0}, uint64_t{0})) << "a write made dirty is no transaction";
    ASSERT_EQ(Control(b.control, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
    Read(b);

    // A driver-wide sync tag: exactly one tag packet in each ring, ahead of the writes that follow.
    kshim::DeviceHandle* global = OpenGlobal();
    ASSERT_EQ(Control(global, fa::IOCTL_VYR_SEND_SYNC_TAG, U64s({99})).status, STATUS_SUCCESS);
    ASSERT_EQ(Write(first, 0, std::vector<uint8_t>(4096, 0x22)), STATUS_SUCCESS);
    ASSERT_EQ(Write(second, 0, std::vector<uint8_t>(4096, 0x33)), STATUS_SUCCESS);
    for (Agent* agent : {&a, &b}) {
        packets = Read(*agent);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].type, fa::PacketType::SyncTag);
        EXPECT_EQ(packets[0].offset, 99u);
        EXPECT_EQ(packets[1].type, fa::PacketType::Transaction);
        EXPECT_GT(packets[1].number, packets[0].number);
    }

    // Deactivation breaks the ring for the agent and leaves the volume inactive.
    ASSERT_EQ(Control(a.control, fa::IOCTL_VYR_DEACTIVATE).status, STATUS_SUCCESS);
    std::vector<uint8_t> bytes(kRingCapacity);
    EXPECT_EQ(a.reader->Read(bytes.data(), bytes.size()).status, fa::RingReadStatus::Broken);
    EXPECT_EQ(Status(a.control).flags & fa::kStatusActive, 0u);
    EXPECT_NE(Status(b.control).flags & fa::kStatusActive, 0u);
}

}  // namespace
