#pragma once
// For tests of the ring connection and its senders: an agent's side of one ring (a process scope,
// its event descriptor, the connect call and its own mapping of the shared pages, read as the agent
// reads it) and a filter context built by hand around a change tracker and a delivery tracker,
// without a framework device.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "filter-api/packet.h"
#include "filter-api/ring-reader.h"
#include "win-filter/device/filter-context.h"
#include "win-filter/device/ipc-context.h"
#include "win-filter/driver-context.h"
#include "win-filter/driver-memory.h"
#include "win-filter/kshim/object.h"
#include "win-filter/kshim/process.h"
#include "win-filter/kshim/thread.h"

namespace vyr::win_filter::testing {

constexpr uint64_t kAgentProcess = 4242;
constexpr uint64_t kTestDeviceId = 0x5a;

// One packet as the agent reads it.
struct ReadPacket {
    uint32_t type;
    uint32_t size;
    uint64_t number;
    uint8_t traffic;
    uint64_t field32;
    uint64_t field40;
    std::vector<uint8_t> body;
};

// The agent's side: connects a ring on behalf of kAgentProcess and maps its pages as that process
// would.
class AgentRing {
public:
    AgentRing(uint64_t deviceId, uint64_t capacity) {
        eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        kshim::ProcessScope scope(kAgentProcess, {::dup(eventFd_)});
        void* event = nullptr;
        status =
            ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(kshim::UserHandleOfDescriptor(0)),
                                      SYNCHRONIZE, *ExEventObjectType, UserMode, &event, nullptr);
        if (!NT_SUCCESS(status)) {
            return;
        }
        status = Ipc::Connect(deviceId, PsGetCurrentThreadId(), event, capacity, &ring, &info);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(event);
            return;
        }
        std::vector<int> fds = scope.TakeReplyDescriptors();
        EXPECT_EQ(fds.size(), 1u);
        if (!fds.empty()) {
            void* view =
                ::mmap(nullptr, info.mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
            EXPECT_NE(view, MAP_FAILED);
            mapping = view == MAP_FAILED ? nullptr : static_cast<uint8_t*>(view);
        }
        for (int fd : fds) {
            ::close(fd);
        }
        if (mapping != nullptr) {
            reader = std::make_unique<filter_api::RingReader>(mapping, capacity);
        }
    }

    ~AgentRing() {
        if (mapping != nullptr) {
            ::munmap(mapping, info.mappingSize);
        }
        ::close(eventFd_);
    }

    AgentRing(const AgentRing&) = delete;
    AgentRing& operator=(const AgentRing&) = delete;

    // Reads every published packet (until the ring is empty, broken or invalid).
    std::vector<ReadPacket> Drain() {
        std::vector<ReadPacket> packets;
        std::vector<uint8_t> buffer(info.capacity);
        for (;;) {
            const filter_api::RingReadResult result = reader->Read(buffer.data(), buffer.size());
            if (result.status != filter_api::RingReadStatus::Packet) {
                last = result.status;
                return packets;
            }
            filter_api::PacketView view{};
            EXPECT_EQ(filter_api::CheckPacket(buffer.data(), result.size, &view),
                      filter_api::FilterMessageStatus::Success);
            ReadPacket packet{static_cast<uint32_t>(view.type),
                              view.size,
                              view.packetNumber,
                              static_cast<uint8_t>(view.traffic),
                              view.field32,
                              view.field40,
                              {}};
            if (view.body != nullptr) {
                packet.body.assign(view.body, view.body + view.bodySize);
            }
            packets.push_back(std::move(packet));
        }
    }

    uint32_t SharedCount() const {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mapping)).load();
    }

    // How many times the driver set the agent's event since the last call (0 when it did not).
    uint64_t TakeSignals() {
        uint64_t value = 0;
        return ::read(eventFd_, &value, sizeof value) == sizeof value ? value : 0;
    }

    // Unmaps the agent's view as the owner process (a no-op when already done).
    void DisconnectAsOwner() {
        kshim::ProcessScope scope(kAgentProcess, {});
        Ipc::Disconnect(ring);
    }

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    IpcContext* ring = nullptr;
    IpcConnectInfo info{};
    uint8_t* mapping = nullptr;
    std::unique_ptr<filter_api::RingReader> reader;
    filter_api::RingReadStatus last = filter_api::RingReadStatus::Empty;

private:
    int eventFd_ = -1;
};

// A filter context of an active volume, built without a device: tracking is active and the state
// valid.
class HandBuiltFilter {
public:
    explicit HandBuiltFilter(uint64_t volumeSize, uint8_t blockShift = 12) {
        std::memset(driverStorage_, 0, sizeof driverStorage_);
        driver = reinterpret_cast<DriverContext*>(driverStorage_);
        EXPECT_EQ(ChangeTracker::Create(kTestDeviceId, blockShift, &tracker), STATUS_SUCCESS);
        tracker->lock.Acquire();
        EXPECT_EQ(tracker->SetVolumeSize(volumeSize), STATUS_SUCCESS);
        tracker->lock.Release();
        context = static_cast<FilterContext*>(DriverAllocate(sizeof(FilterContext)));
        std::memset(static_cast<void*>(context), 0, sizeof(FilterContext));
        context->ref.Init();
        context->driverContext = driver;
        context->deviceId = kTestDeviceId;
        context->tracker = tracker;
        context->volumeSize = volumeSize;
        context->blockShift = blockShift;
        const uint64_t blocks = (volumeSize + (uint64_t{1} << blockShift) - 1) >> blockShift;
        EXPECT_EQ(DeliveryTracker::Create(kTestDeviceId, blocks, &context->delivery),
                  STATUS_SUCCESS);
        KeInitializeSpinLock(&context->connectionLock);
        EXPECT_EQ(context->AttachDeliveryTracker(false), STATUS_SUCCESS);
    }

    ~HandBuiltFilter() {
        {
            kshim::ProcessScope scope(kAgentProcess, {});
            context->Disconnect();
        }
        tracker->lock.Acquire();
        tracker->Deactivate();
        tracker->lock.Release();
        DeliveryTracker::Destroy(context->delivery);
        DriverFree(context);
        ChangeTracker::Destroy(tracker);
    }

    HandBuiltFilter(const HandBuiltFilter&) = delete;
    HandBuiltFilter& operator=(const HandBuiltFilter&) = delete;

    // Connects an agent and lets the context send to it.
    std::unique_ptr<AgentRing> ConnectAgent(uint64_t capacity, bool startSending = true) {
        auto agent = std::make_unique<AgentRing>(kTestDeviceId, capacity);
        EXPECT_EQ(agent->status, STATUS_SUCCESS);
        EXPECT_EQ(context->AttachConnection(agent->ring), STATUS_SUCCESS);
        if (startSending) {
            EXPECT_EQ(context->EnableSending(), STATUS_SUCCESS);
        }
        return agent;
    }

    void SetCurrentSyncTag(uint64_t id) {
        std::atomic_ref<uint64_t>(const_cast<uint64_t&>(driver->currentSyncTag)).store(id);
    }

    uint64_t DirtyBlocks() {
        tracker->lock.Acquire();
        const uint64_t count = tracker->dirtyMap->setCount;
        tracker->lock.Release();
        return count;
    }

    uint64_t LastPacketNumber() {
        tracker->lock.Acquire();
        const uint64_t number = context->delivery->lastPacketNumber;
        tracker->lock.Release();
        return number;
    }

    DriverContext* driver = nullptr;
    ChangeTracker* tracker = nullptr;
    FilterContext* context = nullptr;

private:
    alignas(DriverContext) unsigned char driverStorage_[sizeof(DriverContext)];
};

}  // namespace vyr::win_filter::testing
