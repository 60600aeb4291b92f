// The whole driver under concurrent writers while an agent drains the ring, confirms what it read and
// reconnects now and then, dropping whatever the old ring still held: afterwards the packets the agent read,
// applied in order, plus the dirty regions read from the volume rebuild the volume exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "filter-api/packet.h"
#include "filter-api/ring-reader.h"
#include "win-filter/device/machine-fixture.h"

namespace {

using namespace fixture;

class AgentRoad : public MachineFixture {
protected:
    static constexpr uint64_t kBlock = 4096;
    static constexpr uint64_t kRingCapacity = 64 * 1024;

    // The agent's side: applies what it reads to its copy of the volume.
    struct Agent {
        std::vector<uint8_t> copy = std::vector<uint8_t>(kVolumeSize, 0);
        uint64_t lastNumber = 0;
        uint64_t transactions = 0;
        uint64_t reconnects = 0;
    };

    // Reads every packet the ring holds now; false when the ring is broken or holds invalid bytes.
    bool Drain(fa::RingReader& reader, Agent& agent) {
        std::vector<uint8_t> packet(kRingCapacity);
        for (;;) {
            const fa::RingReadResult result = reader.Read(packet.data(), packet.size());
            if (result.status == fa::RingReadStatus::Empty) {
                return true;
            }
            if (result.status != fa::RingReadStatus::Packet) {
                return false;
            }
            fa::PacketView view{};
            EXPECT_EQ(fa::CheckPacket(packet.data(), result.size, &view), fa::FilterMessageStatus::Success);
            EXPECT_GT(view.packetNumber, agent.lastNumber);
            agent.lastNumber = view.packetNumber;
            if (view.type == fa::PacketType::Transaction) {
                EXPECT_LE(view.field32 + view.bodySize, kVolumeSize);
                std::memcpy(agent.copy.data() + view.field32, view.body, view.bodySize);
                ++agent.transactions;
            } else if (view.type == fa::PacketType::ZeroTransaction) {
                std::memset(agent.copy.data() + view.field32, 0, view.field40);
                ++agent.transactions;
            }
        }
    }

    // Cleans the whole volume as the agent's synchronisation would, once it has copied it.
    void SynchroniseAll(kshim::DeviceHandle* control, Agent& agent) {
        std::vector<uint8_t> regions = U64s({0, 1, 0, kVolumeSize});
        const kshim::ControlReply items = Control(control, fa::IOCTL_VYR_BEGIN_SYNC_REGIONS, regions, 32);
        ASSERT_EQ(items.status, STATUS_SUCCESS);
        const uint64_t item = U64At(items.output, 16);
        ASSERT_NE(item, 0u);
        ASSERT_EQ(machine_->Read(volumes_.front().stack, 0, agent.copy.data(), kVolumeSize), STATUS_SUCCESS);
        const kshim::ControlReply cleaned = Control(control, fa::IOCTL_VYR_CLEAN_SYNC_REGIONS, U64s({1, item}), 16);
        ASSERT_EQ(cleaned.status, STATUS_SUCCESS);
        ASSERT_EQ(U64At(cleaned.output, 8), item);
    }

    std::vector<fa::SyncRegion> DirtyRegions(kshim::DeviceHandle* control) {
        std::vector<fa::SyncRegion> regions;
        uint64_t from = 0;
        for (;;) {
            const kshim::ControlReply reply = Control(control, fa::IOCTL_VYR_GET_DIRTY_REGIONS,
                                                      U64s({from, 1024, 0}), fa::DirtyRegionsReplySize(1024));
            EXPECT_EQ(reply.status, STATUS_SUCCESS);
            const uint64_t count = U64At(reply.output, 0);
            for (uint64_t i = 0; i < count; ++i) {
                const fa::SyncRegion region{U64At(reply.output, 8 + 16 * i), U64At(reply.output, 16 + 16 * i)};
                regions.push_back(region);
                from = region.offset + region.size;
            }
            if (count < 1024) {
                return regions;
            }
        }
    }
};

TEST_F(AgentRoad, WritersLoseNothingWhileTheAgentDrainsConfirmsAndReconnects) {
    Volume& volume = AddVolume(u"\\Device\\HarddiskVolume1", u"", 1);
    kshim::DeviceHandle* control = OpenControl(volume);
    ASSERT_EQ(Activate(control, kBlock), STATUS_SUCCESS);
    auto connection = std::make_unique<Connection>();
    ASSERT_EQ(Connect(control, kRingCapacity, connection.get()), STATUS_SUCCESS);
    ASSERT_EQ(Control(control, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
    Agent agent;
    SynchroniseAll(control, agent);
    ASSERT_TRUE(DirtyRegions(control).empty());

    constexpr int kWriters = 8;
    constexpr int kWritesEach = 200;
    std::atomic<int> writersLeft{kWriters};
    // Halfway, every writer waits for the agent's first reconnect, so that writes surround it whatever the
    // scheduling.
    std::atomic<int> atMiddle{0};
    std::atomic<bool> reconnected{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937_64 random(w + 1);
            for (int i = 0; i < kWritesEach; ++i) {
                if (i == kWritesEach / 2) {
                    ++atMiddle;
                    while (!reconnected.load()) {
                        std::this_thread::yield();
                    }
                }
                // Writers share the volume: overlapping writes race as they would on a disk.
                const uint32_t length = static_cast<uint32_t>(512 * (1 + random() % 16));
                const uint64_t offset = 512 * (random() % ((kVolumeSize - length) / 512));
                std::vector<uint8_t> data(length, 0);
                if (random() % 5 != 0) {
                    for (auto& byte : data) {
                        byte = static_cast<uint8_t>(random() | 1);
                    }
                }
                EXPECT_EQ(machine_->Write(volume.stack, offset, data.data(), length), STATUS_SUCCESS);
            }
            --writersLeft;
        });
    }

    auto reader = std::make_unique<fa::RingReader>(connection->mapping, kRingCapacity);
    int round = 0;
    while (writersLeft.load() != 0) {
        ASSERT_TRUE(Drain(*reader, agent));
        if (agent.lastNumber != 0) {
            ASSERT_EQ(Control(control, fa::IOCTL_VYR_CONFIRM_DELIVERY, U64s({agent.lastNumber})).status,
                      STATUS_SUCCESS);
        }
        if (++round % 20 == 0 || (atMiddle.load() == kWriters && !reconnected.load())) {
            // A new agent connection: whatever the old ring still held is never read.
            reader.reset();
            Close(control);
            connection = std::make_unique<Connection>();
            control = OpenControl(volume);
            ASSERT_EQ(Connect(control, kRingCapacity, connection.get()), STATUS_SUCCESS);
            ASSERT_EQ(Control(control, fa::IOCTL_START_SENDING, U64s({agent.lastNumber})).status, STATUS_SUCCESS);
            reader = std::make_unique<fa::RingReader>(connection->mapping, kRingCapacity);
            ++agent.reconnects;
            reconnected = true;
        }
        std::this_thread::yield();
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(Drain(*reader, agent));

    // Rebuild: what the agent applied, then every dirty region as the volume holds it now.
    std::vector<uint8_t> current(kVolumeSize);
    ASSERT_EQ(machine_->Read(volume.stack, 0, current.data(), kVolumeSize), STATUS_SUCCESS);
    for (const fa::SyncRegion& region : DirtyRegions(control)) {
        ASSERT_LE(region.offset + region.size, kVolumeSize);
        std::memcpy(agent.copy.data() + region.offset, current.data() + region.offset, region.size);
    }
    EXPECT_TRUE(agent.copy == current);
    EXPECT_GT(agent.transactions, 0u);
    EXPECT_GT(agent.reconnects, 0u);
}

// A write that overlaps one still in flight: whichever the volume ends up holding must also be what the
// packets, applied in ring order, leave behind. The first write is held between the volume and its
// completion while the second is made.
TEST_F(AgentRoad, OverlappingWritesInFlightReachTheRingInTheVolumesOrder) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t length;
        bool waits;  // for the held write to complete
    };
    constexpr uint64_t kHeldOffset = 64 * 1024;
    constexpr uint32_t kHeldLength = 16 * 1024;
    const Case cases[] = {
        {"inside", kHeldOffset + 4096, 4096, true},
        {"across its start", kHeldOffset - 2048, 4096, true},
        {"across its end", kHeldOffset + kHeldLength - 512, 1024, true},
        {"covering it", kHeldOffset - 512, kHeldLength + 1024, true},
        {"just before it", kHeldOffset - 4096, 4096, false},
        {"just after it", kHeldOffset + kHeldLength, 4096, false},
    };
    constexpr auto kHangGuard = std::chrono::seconds(60);

    Volume& volume = AddVolume(u"\\Device\\HarddiskVolume1", u"", 1);
    kshim::DeviceHandle* control = OpenControl(volume);
    ASSERT_EQ(Activate(control, kBlock), STATUS_SUCCESS);
    Connection connection;
    ASSERT_EQ(Connect(control, kRingCapacity, &connection), STATUS_SUCCESS);
    ASSERT_EQ(Control(control, fa::IOCTL_START_SENDING, U64s({0})).status, STATUS_SUCCESS);
    Agent agent;
    SynchroniseAll(control, agent);
    fa::RingReader reader(connection.mapping, kRingCapacity);

    std::promise<void> held;
    std::shared_future<void> release;
    volume.handler->afterWrite = [&](uint64_t offset, uint32_t length) {
        if (offset == kHeldOffset && length == kHeldLength) {
            held.set_value();
            EXPECT_EQ(release.wait_for(kHangGuard), std::future_status::ready);
        }
    };
    uint8_t fill = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held = std::promise<void>();
        std::promise<void> releaser;
        release = releaser.get_future().share();
        const std::vector<uint8_t> first(kHeldLength, ++fill);
        const std::vector<uint8_t> second(c.length, ++fill);

        auto heldWrite = std::async(std::launch::async, [&] {
            return machine_->Write(volume.stack, kHeldOffset, first.data(), kHeldLength);
        });
        ASSERT_EQ(held.get_future().wait_for(kHangGuard), std::future_status::ready);
        auto secondWrite = std::async(std::launch::async, [&] {
            return machine_->Write(volume.stack, c.offset, second.data(), c.length);
        });
        // The second write either waits in the machine or completes while the first is held.
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        bool waited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (machine_->WaitingWrites(volume.stack) != 0) {
                waited = true;
                break;
            }
            if (secondWrite.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                break;
            }
            std::this_thread::yield();
        }
        EXPECT_EQ(waited, c.waits);
        releaser.set_value();
        EXPECT_EQ(heldWrite.get(), STATUS_SUCCESS);
        EXPECT_EQ(secondWrite.get(), STATUS_SUCCESS);

        ASSERT_TRUE(Drain(reader, agent));
        std::vector<uint8_t> current(kVolumeSize);
        ASSERT_EQ(machine_->Read(volume.stack, 0, current.data(), kVolumeSize), STATUS_SUCCESS);
        EXPECT_TRUE(DirtyRegions(control).empty());
        EXPECT_TRUE(agent.copy == current);
        ASSERT_EQ(Control(control, fa::IOCTL_VYR_CONFIRM_DELIVERY, U64s({agent.lastNumber})).status,
                  STATUS_SUCCESS);
    }
}

}  // namespace
