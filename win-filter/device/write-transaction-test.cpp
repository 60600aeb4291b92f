/*
 * Checks that a write ends up as a packet in the agent's ring, as dirty blocks, or dropped because
 * its range is already dirty. The first tests call Send directly on a hand-built filter context.
 * Those in the road namespace load a small driver into a simulated machine, so that a write passes
 * Start, a volume in memory and the completion before the test drains the ring and inspects the
 * maps. The device and the filter context share one tracker, and its lock is taken around each
 * direct look at its maps.
 */
#include "win-filter/device/write-transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "win-filter/device/ring-test-support.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/log-capture.h"

namespace vyr::win_filter::testing {
namespace write_transaction_test {
namespace {

constexpr uint64_t kVolumeSize = 1 << 20;

// Takes a block index, not a byte offset: callers shift by 12, so offset 8192 is block 2. The
// tracker's lock is held because Send marks the delivery map under that same lock.
bool DeliveryHolds(HandBuiltFilter& filter, uint64_t block) {
    filter.tracker->lock.Acquire();
    const bool set = filter.context->delivery->Current()->Test(block);
    filter.tracker->lock.Release();
    return set;
}

TEST(WriteTransactionSend, ZeroWritesCostAHeaderAndOthersCarryTheirData) {
    struct Case {
        const char* name;
        uint64_t offset;
        size_t length;
        int nonZeroAt;  // -1: every byte zero
        uint32_t type;
        uint32_t size;
    };
    // The expected sizes are the 48-byte header plus the data, if the packet carries it: 512 + 48
    // = 560 and 1000 + 48 = 1048. An all-zero write stays at 48 for 4096 bytes as for one.
    for (const Case& c :
         {Case{"zero block", 8192, 4096, -1, 5, 48}, Case{"zero byte", 5, 1, -1, 5, 48},
          Case{"data", 4096, 512, 0, 3, 560}, Case{"last byte set", 0, 1000, 999, 3, 1048}}) {
        SCOPED_TRACE(c.name);
        // A new filter for each case restarts the packet numbers and empties the delivery map,
        // which the checks for number 1 and for zero dirty blocks depend on.
        HandBuiltFilter filter(kVolumeSize);
        auto agent = filter.ConnectAgent(4096);
        std::vector<uint8_t> data(c.length, 0);
        if (c.nonZeroAt >= 0) {
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<uint8_t>(i * 7 + 1);
            }
            data[c.nonZeroAt] = 0xA5;
        }
        ASSERT_EQ(WriteTransaction::Send(filter.context, data.data(), c.offset, c.length),
                  STATUS_SUCCESS);
        const auto packets = agent->Drain();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, c.type);
        EXPECT_EQ(packets[0].size, c.size);
        EXPECT_EQ(packets[0].number, 1u);
        EXPECT_EQ(packets[0].traffic, kTrafficClean);
        // Send stores the offset at header byte 32 and the length at byte 40. In a zero packet the
        // length there is the sole record of how far the range extends, since no body follows.
        EXPECT_EQ(packets[0].field32, c.offset);
        EXPECT_EQ(packets[0].field40, c.length);
        if (c.type == 3) {
            EXPECT_EQ(packets[0].body, data);
        }
        // The blocks wait in the delivery map for the agent's confirmation; nothing became dirty.
        EXPECT_TRUE(DeliveryHolds(filter, c.offset >> 12));
        EXPECT_EQ(filter.DirtyBlocks(), 0u);
    }
}

// Send reserves ring space before it takes a packet number or marks blocks in flight. A refused
// reservation must therefore leave the last number at 0 and the delivery map without block 0; a
// number spent on a refused packet would leave a gap in the stream.
TEST(WriteTransactionSend, RingLimitsRefuseWithoutNumbering) {
    struct Case {
        const char* name;
        uint64_t length;
        NTSTATUS status;
    };
    // The header counts against the capacity: 976 + 48 = 1024 fills the ring exactly, while 977 +
    // 48 = 1025 can't fit even when it is empty.
    constexpr uint64_t kCapacity = 1024;
    for (const Case& c : {Case{"fills the ring", kCapacity - 48, STATUS_SUCCESS},
                          Case{"never fits", kCapacity - 47, STATUS_BUFFER_TOO_SMALL}}) {
        SCOPED_TRACE(c.name);
        HandBuiltFilter filter(kVolumeSize);
        auto agent = filter.ConnectAgent(kCapacity);
        // The fill must not be zero: a zero write would need 48 bytes whatever its length, and the
        // second case would fit.
        std::vector<uint8_t> data(c.length, 0x11);
        EXPECT_EQ(WriteTransaction::Send(filter.context, data.data(), 0, data.size()), c.status);
        EXPECT_EQ(filter.LastPacketNumber(), c.status == STATUS_SUCCESS ? 1u : 0u);
        EXPECT_EQ(DeliveryHolds(filter, 0), c.status == STATUS_SUCCESS);
        EXPECT_EQ(agent->Drain().size(), c.status == STATUS_SUCCESS ? 1u : 0u);
    }
}

TEST(WriteTransactionSend, TrafficIsDirtyWhileAnyBlockIsDirty) {
    HandBuiltFilter filter(kVolumeSize);
    auto agent = filter.ConnectAgent(4096);
    filter.tracker->lock.Acquire();
    // One dirty byte at 65536 dirties block 16, far from block 0 where the write below lands. The
    // traffic class thus depends on the whole map, not on the range being sent. No write was
    // registered here, hence kUntrackedWrite in place of a tracking id.
    filter.tracker->FinishWrite(65536, 1, true, kUntrackedWrite);
    filter.tracker->lock.Release();
    const uint8_t data[16] = {3};
    ASSERT_EQ(WriteTransaction::Send(filter.context, data, 0, sizeof data), STATUS_SUCCESS);
    const auto packets = agent->Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].traffic, kTrafficDirty);
}

// The write road end to end: writes enter a filter device through the machine, reach a volume in
// memory and are decided in the filter's completion, with a hand-built filter context published in
// the device's slot.
namespace road {

constexpr uint64_t kDiskSize = 1 << 20;
// The filter context believes the volume is smaller than the disk, so that writes past its end
// still succeed.
constexpr uint64_t kFilterSize = kDiskSize - 65536;

// The disk below the filter, held in memory. The lock serialises access to the bytes, because the
// parallel queue lets several writes arrive at once.
class MemoryVolume : public kshim::IVolumeHandler {
public:
    NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) override {
        std::lock_guard guard(lock);
        std::memcpy(buffer, bytes.data() + offset, length);
        *information = length;
        return STATUS_SUCCESS;
    }
    NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length,
                   uintptr_t* information) override {
        // The limit is the disk's size, not the filter's smaller one: a write between kFilterSize
        // and kDiskSize must succeed here to reach the filter's out-of-bounds path, which a failed
        // write never gets to.
        if (offset + length > bytes.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        std::lock_guard guard(lock);
        // A failing disk may still have changed part of the range.
        const uint32_t written = failWrites ? length / 2 : length;
        // When failing, 4096 bytes requested leave 2048 changed, and the error is still returned.
        // This is the state that obliges the filter to mark a failed write's range dirty.
        std::memcpy(bytes.data() + offset, buffer, written);
        *information = written;
        return failWrites ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    }
    NTSTATUS Control(uint32_t, const void*, uint32_t, void*, uint32_t, uintptr_t*) override {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::mutex lock;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kDiskSize, 0);
    std::atomic<bool> failWrites{false};
};

// Start takes over the request: it is completed by the completion routine, or by Start itself if
// the send fails. The queue's length argument is ignored because Start reads the range from the
// request's parameters.
void OnWrite(WDFQUEUE queue, WDFREQUEST request, size_t) {
    WriteTransaction::Start(GetDeviceContext(WdfIoQueueGetDevice(queue)), request);
}

// The init calls must come before WdfDeviceCreate, which consumes init. The tracker isn't set here
// but in SetUp, so no write may enter the device until then: Start uses the tracker even when no
// filter context is published.
NTSTATUS OnDeviceAdd(WDFDRIVER, WDFDEVICE_INIT* init) {
    WdfFdoInitSetFilter(init);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    // Gives each request room for a WriteContext. Start stores the tracking id there and Complete
    // reads it back to finish the same registration.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, WriteContext);
    WdfDeviceInitSetRequestAttributes(init, &requestAttributes);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DeviceContext* context = GetDeviceContext(device);
    context->deviceId = kTestDeviceId;
    context->device = device;
    context->ioTarget = WdfDeviceGetIoTarget(device);
    context->filterSlot.Init();
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch allows writes to overlap inside Start and the completion; a sequential
    // queue would take the contention out of the concurrent test.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoWrite = OnWrite;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

NTSTATUS TestDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, OnDeviceAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Owns the filter, the volume and the machine for one test. The table test also calls TearDown and
// SetUp itself, so both must work repeatedly on the same fixture object.
class WriteRoad : public ::testing::Test {
protected:
    void SetUp() override {
        filter = std::make_unique<HandBuiltFilter>(kFilterSize);
        volume = std::make_shared<MemoryVolume>();
        machine = std::make_unique<kshim::Machine>(TestDriverEntry, u"TestFilter");
        ASSERT_EQ(machine->LoadDriver(), STATUS_SUCCESS);
        kshim::VolumeSpec spec;
        spec.device_name = u"\\Device\\HarddiskVolume3";
        spec.handler = volume;
        ASSERT_EQ(machine->AddVolume(spec, &stack), STATUS_SUCCESS);
        device = GetDeviceContext(machine->FilterDevice(stack));
        // Both sides must use the same tracker: Start registers the write through the device,
        // while an in-bounds or out-of-bounds completion finishes it through the filter context.
        device->tracker = filter->tracker;
        Activate();
    }

    // The order matters. The context is withdrawn first, then the device goes, and the filter is
    // freed last because the device's tracker pointer still refers to it.
    void TearDown() override {
        Deactivate();
        machine->RemoveVolume(stack);
        machine->UnloadDriver();
        machine.reset();
        filter.reset();
    }

    void Activate() { device->filterSlot.Publish(filter->context); }
    // Empties the slot, after which completions find no context and mark their range dirty. A
    // second call finds nothing to take and does nothing, so TearDown can follow a case that has
    // already deactivated.
    void Deactivate() {
        FilterContext* taken = device->filterSlot.TakeAndWait();
        if (taken != nullptr) {
            // The fixture still owns the context, so its reference count is started afresh rather
            // than the object being freed.
            filter->context->ref.Init();
        }
    }

    NTSTATUS Write(uint64_t offset, const std::vector<uint8_t>& data) {
        return machine->Write(stack, offset, data.data(), static_cast<uint32_t>(data.size()));
    }

    bool Dirty(uint64_t block) {
        filter->tracker->lock.Acquire();
        const bool set = filter->tracker->dirtyMap->Test(block);
        filter->tracker->lock.Release();
        return set;
    }

    std::unique_ptr<HandBuiltFilter> filter;
    std::shared_ptr<MemoryVolume> volume;
    std::unique_ptr<kshim::Machine> machine;
    // Borrowed from the machine, like the device below; neither may be used once RemoveVolume has
    // run.
    kshim::VolumeStack* stack = nullptr;
    DeviceContext* device = nullptr;
};

// Successive bytes differ by 13 modulo 256, so seed 7 gives 8, 21, 34 and so on. With two bytes or
// more at least one is non-zero, so the write is never taken for a zero write.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>(seed + i * 13 + 1);
    }
    return data;
}

TEST_F(WriteRoad, EachCompletedWriteIsSentOrMarkedDirty) {
    enum class Agent { None, ConnectedNotSending, Sending };
    struct Case {
        const char* name;
        bool active;
        Agent agent;
        bool failing;
        uint64_t offset;
        size_t length;
        bool zero;
        uint32_t packetType;  // 0: none
        bool dirty;
    };
    // Offset 8192 is the start of block 2, so a dirty case marks exactly one block. The data case
    // uses 1024 bytes because 4096 plus a header would exceed the 4096-byte ring, whereas 4096
    // zeros need just 48. The last case ends exactly at the volume's size and must still count as
    // inside.
    const Case cases[] = {
        {"failed write", true, Agent::Sending, true, 8192, 4096, false, 0, true},
        {"filter inactive", false, Agent::Sending, false, 8192, 4096, false, 0, true},
        {"no agent", true, Agent::None, false, 8192, 4096, false, 0, true},
        {"before start sending", true, Agent::ConnectedNotSending, false, 8192, 4096, false, 0,
         true},
        {"data", true, Agent::Sending, false, 8192, 1024, false, 3, false},
        {"zero", true, Agent::Sending, false, 8192, 4096, true, 5, false},
        {"ends at the volume's end", true, Agent::Sending, false, kFilterSize - 512, 512, false, 3,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once; rebuilding here keeps one case's dirty blocks
        // and ring from reaching the next.
        TearDown();
        SetUp();
        LogCapture log;
        std::unique_ptr<AgentRing> agent;
        if (c.agent != Agent::None) {
            agent = filter->ConnectAgent(4096, c.agent == Agent::Sending);
        }
        if (!c.active) {
            Deactivate();
        }
        volume->failWrites = c.failing;
        const auto data = c.zero ? std::vector<uint8_t>(c.length, 0) : Pattern(c.length, 7);
        // The lower driver's status reaches the writer unchanged.
        EXPECT_EQ(Write(c.offset, data), c.failing ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
        const auto packets = agent != nullptr ? agent->Drain() : std::vector<ReadPacket>{};
        ASSERT_EQ(packets.size(), c.packetType != 0 ? 1u : 0u);
        if (c.packetType != 0) {
            EXPECT_EQ(packets[0].type, c.packetType);
            EXPECT_EQ(packets[0].size, c.zero ? 48u : 48u + c.length);
            EXPECT_EQ(packets[0].field32, c.offset);
            EXPECT_EQ(packets[0].field40, c.length);
            if (!c.zero) {
                EXPECT_EQ(packets[0].body, data);
            }
        }
        EXPECT_EQ(Dirty(c.offset >> 12), c.dirty);
        EXPECT_EQ(filter->DirtyBlocks(), c.dirty ? 1u : 0u);
        if (c.agent == Agent::ConnectedNotSending) {
            // Step 176 says that Send failed, not the buffer retrieval (175). The status
            // 0xc000020c is STATUS_CONNECTION_DISCONNECTED: a connected agent that hasn't started
            // sending counts as no connection.
            EXPECT_EQ(log.Count("Couldn't send transaction; marking region as dirty, offset: "
                                "0x2000, size: 4096: "
                                "0xc000020c (:176)"),
                      1u);
        }
        // Every registered write was released from the in-flight registry.
        filter->tracker->lock.Acquire();
        EXPECT_EQ(filter->tracker->inFlight->occupiedSlots, 0u);
        EXPECT_EQ(filter->tracker->inFlight->overflowCount, 0u);
        filter->tracker->lock.Release();
    }
}

TEST_F(WriteRoad, PastTheEndInvalidatesAndBreaksOnceButStaysDirty) {
    LogCapture log;
    auto agent = filter->ConnectAgent(4096);
    const auto data = Pattern(1024, 3);
    // Starts at 982017 and ends at 983041, one byte past the filter's 983040, yet well inside the
    // 1 MiB disk.
    ASSERT_EQ(Write(kFilterSize - 1023, data), STATUS_SUCCESS);
    EXPECT_TRUE(agent->Drain().empty());
    // The broken state is what the preceding Drain met, so this check has to follow it.
    EXPECT_EQ(agent->last, filter_api::RingReadStatus::Broken);
    EXPECT_FALSE(filter->tracker->IsActiveStateValid());
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "[0000005a] [WriteTransaction] Out of bounds transaction, invalidating state; "
                  "offset: 0x%llx, "
                  "size: 1024, device capacity: %llu",
                  static_cast<unsigned long long>(kFilterSize - 1023),
                  static_cast<unsigned long long>(kFilterSize));
    EXPECT_EQ(log.Count(expected), 1u);
    // Block 239, the last one the filter's volume has: the part of the range inside the map is
    // still marked.
    EXPECT_TRUE(Dirty((kFilterSize - 1) >> 12));

    // Lies wholly past the end. The active state is already invalid, so this write neither
    // invalidates nor logs again, and the count stays at 1.
    ASSERT_EQ(Write(kFilterSize, data), STATUS_SUCCESS);
    EXPECT_EQ(log.Count("Out of bounds transaction"), 1u);
    IpcContext* ring = nullptr;
    EXPECT_EQ(filter->context->AcquireConnection(&ring), STATUS_CONNECTION_DISCONNECTED);
}

TEST_F(WriteRoad, AlreadyDirtyWritesAreDroppedUnlessTheyTouchAPartlyCleanedRange) {
    LogCapture log;
    // Large enough for a 4096-byte write with its header, 4144 bytes, so a missing packet means a
    // drop and not a full ring.
    auto agent = filter->ConnectAgent(8192);
    filter->tracker->lock.Acquire();
    filter->tracker->FinishWrite(0, 16384, true, kUntrackedWrite);
    // Bytes 4096..4607 of block 1 were synchronised already; the rest of the block is still dirty.
    filter->tracker->CleanRange(4096, 512);
    filter->tracker->lock.Release();
    struct Case {
        uint64_t offset;
        size_t length;
        bool sent;
    };
    // Blocks 0 to 3 start dirty, apart from 4096..4607. The write at 5120 lies in the dirty rest
    // of block 1 and is dropped; the one at 4352 overlaps the cleaned bytes and is sent. The last
    // runs from 14336 to 18431, out of dirty block 3 into clean block 4, so it is sent too. Sent
    // writes mark nothing dirty, so the cases don't disturb each other.
    for (const Case& c :
         {Case{0, 4096, false}, Case{8192, 512, false}, Case{4096 + 1024, 512, false},
          Case{4096 + 256, 512, true}, Case{14336, 4096, true}}) {
        SCOPED_TRACE(c.offset);
        log.Clear();
        ASSERT_EQ(Write(c.offset, Pattern(c.length, 1)), STATUS_SUCCESS);
        EXPECT_EQ(agent->Drain().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(log.Count("[WriteTransaction] Dropped transaction"), c.sent ? 0u : 1u);
    }
}

TEST_F(WriteRoad, PendingSyncTagGoesAheadOfTheWritesPacket) {
    auto agent = filter->ConnectAgent(4096);
    // Nothing is sent yet: the tag waits until the completion of the next successful write calls
    // SendSyncTag, ahead of that write's own packet.
    filter->context->PrepareSyncTag(41);
    filter->SetCurrentSyncTag(41);
    ASSERT_EQ(Write(0, Pattern(512, 2)), STATUS_SUCCESS);
    ASSERT_EQ(Write(512, Pattern(512, 3)), STATUS_SUCCESS);
    const auto packets = agent->Drain();
    // Two writes and one tag: the second write must not send the tag again.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 8u);
    EXPECT_EQ(packets[0].field32, 41u);
    EXPECT_EQ(packets[1].type, 3u);
    EXPECT_EQ(packets[2].type, 3u);
    EXPECT_LT(packets[0].number, packets[1].number);
}

// Model check: whatever the ring could or could not take, the delivered packets plus the dirty
// blocks (read back from the volume, as the agent's synchronisation would) rebuild the volume
// exactly.
TEST_F(WriteRoad, ConcurrentWritersLoseNothingBetweenPacketsAndDirtyBlocks) {
    // Writes of 4096 non-zero bytes never fit this ring: they become dirty while the others travel
    // as packets.
    auto agent = filter->ConnectAgent(4096);
    constexpr int kWriters = 8;
    constexpr int kWritesEach = 150;
    // 983040 / 8 = 122880 bytes, exactly 30 blocks. Writers therefore don't even share a block,
    // which matters because dirty state is read back by whole blocks.
    constexpr uint64_t kRegion =
        kFilterSize / kWriters;  // each writer owns one region: no overlaps
    std::atomic<bool> writersDone{false};
    std::vector<ReadPacket> delivered;
    std::thread reader([&] {
        for (;;) {
            // Read the flag before draining. If it were read afterwards, a packet committed
            // between an empty drain and the flag being set would be lost when the reader returns.
            const bool finished = writersDone.load();
            auto batch = agent->Drain();
            if (!batch.empty()) {
                // Send marks the delivery map under this lock, so confirming needs it too. The
                // batch is confirmed by the number of its last packet.
                filter->tracker->lock.Acquire();
                filter->context->delivery->Confirm(batch.back().number);
                filter->tracker->lock.Release();
                delivered.insert(delivered.end(), batch.begin(), batch.end());
            } else if (finished) {
                return;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937_64 random(w);
            for (int i = 0; i < kWritesEach; ++i) {
                // Eight sizes from 512 to 4096. Up to 3584 + 48 = 3632 bytes fit the ring if the
                // reader has freed enough room; otherwise the write becomes dirty. The offset
                // below is chosen so that the range stays inside the writer's region.
                const size_t length = 512 * (1 + random() % 8);
                const uint64_t offset = w * kRegion + 512 * (random() % ((kRegion - length) / 512));
                auto data =
                    random() % 4 == 0 ? std::vector<uint8_t>(length, 0) : Pattern(length, random());
                EXPECT_EQ(Write(offset, data), STATUS_SUCCESS);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    writersDone = true;
    reader.join();

    // Starts as zeros, like the volume, so ranges that were never written already agree.
    std::vector<uint8_t> rebuilt(kDiskSize, 0);
    uint64_t previous = 0;
    for (const ReadPacket& p : delivered) {
        // Replay is valid only in packet order, since a later write may overlap an earlier one by
        // the same writer.
        ASSERT_GT(p.number, previous);
        previous = p.number;
        if (p.type == 3) {
            std::memcpy(rebuilt.data() + p.field32, p.body.data(), p.body.size());
        } else if (p.type == 5) {
            std::memset(rebuilt.data() + p.field32, 0, p.field40);
        }
    }
    // Dirty blocks are copied after the replay: they hold writes that never became packets and
    // must replace what older packets left there.
    filter->tracker->lock.Acquire();
    for (uint64_t block = 0; block < (kFilterSize >> 12); ++block) {
        if (filter->tracker->dirtyMap->Test(block)) {
            std::memcpy(rebuilt.data() + (block << 12), volume->bytes.data() + (block << 12), 4096);
        }
    }
    filter->tracker->lock.Release();
    EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.end(), volume->bytes.begin()));
    // Both routes must have been used; otherwise the comparison could pass without testing how
    // packets and dirty blocks combine.
    EXPECT_FALSE(delivered.empty());
    EXPECT_GT(filter->DirtyBlocks(), 0u);
}

}  // namespace road

}  // namespace
}  // namespace write_transaction_test
}  // namespace vyr::win_filter::testing
