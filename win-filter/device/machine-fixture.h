#pragma once
// For tests: the whole driver loaded into a fake machine with in-memory volumes, an in-memory registry and a
// fresh VYR_ROOT, and helpers that open the driver's control devices and send requests as the agent would.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter-api/control-codes.h"
#include "filter-api/ring-reader.h"
#include "filter-api/records.h"
#include "win-filter/driver/driver-entry.h"
#include "win-filter/kshim/machine.h"
#include "win-filter/kshim/process.h"
#include "win-filter/kshim/storage-ioctl.h"
#include "win-filter/kshim/temp-vyr-root.h"
#include "win-filter/log/log-library.h"
#include "win-filter/log/log-test-support.h"
#include "win-filter/registry-fixture.h"

namespace fixture {

namespace fa = vyr::filter_api;

// Control codes the driver sends to a volume.

// A volume held in memory. Answers the driver's identity and geometry queries; a chosen control code can
// be made to fail.
class MemoryVolume : public kshim::IVolumeHandler {
public:
    MemoryVolume(size_t size, uint8_t idByte) : bytes_(size, 0), uniqueId_(16, idByte) {}

    NTSTATUS Read(uint64_t offset, void* buffer, uint32_t length, uintptr_t* information) override {
        std::lock_guard guard(lock_);
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(buffer, bytes_.data() + offset, length);
        *information = length;
        return STATUS_SUCCESS;
    }

    NTSTATUS Write(uint64_t offset, const void* buffer, uint32_t length, uintptr_t* information) override {
        {
            std::lock_guard guard(lock_);
            if (offset > bytes_.size() || length > bytes_.size() - offset) {
                return STATUS_INVALID_PARAMETER;
            }
            std::memcpy(bytes_.data() + offset, buffer, length);
        }
        if (afterWrite) {
            afterWrite(offset, length);
        }
        *information = length;
        return STATUS_SUCCESS;
    }

    NTSTATUS Control(uint32_t code, const void*, uint32_t, void* output, uint32_t outputLength,
                     uintptr_t* information) override {
        {
            std::lock_guard guard(lock_);
            controls_.push_back(code);
        }
        if (code == failingCode.load()) {
            return failingStatus.load();
        }
        *information = 0;
        switch (code) {
            case IOCTL_DISK_GET_LENGTH_INFO: return Reply(uint64_t{bytes_.size()}, output, outputLength, information);
            // Success means offline; 0xC0000001 online.
            case IOCTL_VOLUME_IS_OFFLINE: return offline.load() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
            case IOCTL_VOLUME_ONLINE:
                offline = false;
                return STATUS_SUCCESS;
            case IOCTL_VOLUME_OFFLINE:
                offline = true;
                return STATUS_SUCCESS;
            case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
                std::vector<uint8_t> reply(2 + uniqueId_.size());
                reply[0] = static_cast<uint8_t>(uniqueId_.size());
                std::memcpy(reply.data() + 2, uniqueId_.data(), uniqueId_.size());
                return Reply(reply, output, outputLength, information);
            }
            case IOCTL_STORAGE_QUERY_PROPERTY: {
                // Access alignment: logical sector size at 16, physical at 20.
                std::vector<uint8_t> reply(28, 0);
                const uint32_t logical = 512;
                const uint32_t physical = 4096;
                std::memcpy(reply.data() + 16, &logical, 4);
                std::memcpy(reply.data() + 20, &physical, 4);
                return Reply(reply, output, outputLength, information);
            }
            default: return STATUS_INVALID_DEVICE_REQUEST;
        }
    }

    // The control codes that reached the volume, in order.
    std::vector<uint32_t> Controls() {
        std::lock_guard guard(lock_);
        return controls_;
    }

    // Runs after a write has changed the volume's bytes and before it completes; set before any write.
    std::function<void(uint64_t offset, uint32_t length)> afterWrite;
    std::atomic<bool> offline{false};
    std::atomic<uint32_t> failingCode{0};
    std::atomic<NTSTATUS> failingStatus{STATUS_IO_DEVICE_ERROR};

private:
    static NTSTATUS Reply(uint64_t value, void* output, uint32_t outputLength, uintptr_t* information) {
        std::vector<uint8_t> bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        return Reply(bytes, output, outputLength, information);
    }
    static NTSTATUS Reply(const std::vector<uint8_t>& bytes, void* output, uint32_t outputLength,
                          uintptr_t* information) {
        if (output == nullptr || outputLength < bytes.size()) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, bytes.data(), bytes.size());
        *information = bytes.size();
        return STATUS_SUCCESS;
    }

    std::mutex lock_;
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> uniqueId_;
    std::vector<uint32_t> controls_;
};

inline std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> bytes(values.size() * 8);
    size_t at = 0;
    for (uint64_t value : values) {
        std::memcpy(bytes.data() + at, &value, 8);
        at += 8;
    }
    return bytes;
}

inline uint64_t U64At(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t value = 0;
    if (offset + 8 <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, 8);
    }
    return value;
}

constexpr fa::Guid kSession = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

inline std::vector<uint8_t> ActivateRequest(const fa::Guid& session, uint64_t blockSize) {
    std::vector<uint8_t> bytes(sizeof(fa::IoctlVyrActivateRequest), 0);
    const fa::IoctlVyrActivateRequest request{session, blockSize, 0};
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

// The agent's connection: the ring's mapping in this process.
struct Connection {
    int event = -1;
    void* mapping = nullptr;
    uint64_t size = 0;
    uint64_t capacity = 0;
    std::unique_ptr<fa::RingReader> reader;  // keeps its place in the ring from one drain to the next

    ~Connection() {
        if (mapping != nullptr) {
            ::munmap(mapping, size);
        }
        if (event >= 0) {
            ::close(event);
        }
    }
};

struct Packet {
    fa::PacketType type;
    uint64_t packetNumber;
    fa::TrafficClass traffic;
    uint64_t field32;  // tag, item id or write offset
};

// Drains the ring as the agent does; a broken ring or an invalid packet fails the test.
inline std::vector<Packet> ReadPackets(Connection& connection) {
    std::vector<Packet> packets;
    if (connection.mapping == nullptr) {
        ADD_FAILURE() << "no ring";
        return packets;
    }
    if (connection.reader == nullptr) {
        connection.reader = std::make_unique<fa::RingReader>(connection.mapping, connection.capacity);
    }
    std::vector<uint8_t> bytes(connection.capacity);
    for (;;) {
        const fa::RingReadResult result = connection.reader->Read(bytes.data(), bytes.size());
        if (result.status != fa::RingReadStatus::Packet) {
            EXPECT_EQ(result.status, fa::RingReadStatus::Empty);
            return packets;
        }
        fa::PacketView view{};
        EXPECT_EQ(fa::CheckPacket(bytes.data(), result.size, &view), fa::FilterMessageStatus::Success);
        packets.push_back({view.type, view.packetNumber, view.traffic, view.field32});
    }
}

// One request and the reply it must get.
struct RequestCase {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output;
    NTSTATUS status;
    uintptr_t information = 0;
};

class MachineFixture : public RegistryFixture {
protected:
    static constexpr size_t kVolumeSize = 1 << 20;
    static constexpr uint64_t kAgentProcess = 100;

    struct Volume {
        std::shared_ptr<MemoryVolume> handler;
        kshim::VolumeStack* stack = nullptr;
        std::u16string controlPath;
    };

    void SetUp() override {
        RegistryFixture::SetUp();
        CreateKey(Under(u"Parameters"));
        BeforeDriverLoad();
        // The driver starts its own log library at entry and ends it at unload.
        logDestroy();
        machine_ = std::make_unique<kshim::Machine>(DriverEntry, u"KelvoVyrFilter");
        ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
    }

    // Registry values the driver must find at load.
    virtual void BeforeDriverLoad() {}

    // The driver's log lines of every level reach the debugger output (LogCapture).
    void LogDetailsToDebugger() {
        CreateKey(Under(u"Parameters\\Logging"));
        SetValue(Under(u"Parameters\\Logging"), u"LogOutputControl", 4, DwordBytes(LOG_CONTROL_DEBUGGER));
        SetValue(Under(u"Parameters\\Logging"), u"LogOutputLevel", 4, DwordBytes(4));
    }

    void TearDown() override {
        for (kshim::DeviceHandle* handle : handles_) {
            machine_->Close(handle);
        }
        handles_.clear();
        for (Volume& volume : volumes_) {
            machine_->RemoveVolume(volume.stack);
        }
        machine_->UnloadDriver();
        machine_.reset();
        RegistryFixture::TearDown();
        kll_testing::InitialiseDebuggerOnly();
    }

    // Adds a volume; guidLink may be empty (the mount manager then knows no name for it).
    Volume& AddVolume(std::u16string deviceName, std::u16string guidLink, uint8_t idByte,
                      bool systemPartition = false) {
        Volume volume;
        volume.handler = std::make_shared<MemoryVolume>(kVolumeSize, idByte);
        kshim::VolumeSpec spec;
        spec.device_name = std::move(deviceName);
        spec.guid_link = std::move(guidLink);
        spec.system_partition = systemPartition;
        spec.handler = volume.handler;
        EXPECT_EQ(machine_->AddVolume(spec, &volume.stack), STATUS_SUCCESS);
        volume.controlPath = ControlDevicePath(volume.stack);
        volumes_.push_back(volume);
        return volumes_.back();
    }

    // The control device's path as the volume names it, in the form user mode opens.
    std::u16string ControlDevicePath(kshim::VolumeStack* stack) {
        std::vector<WCHAR> path(fa::kControlDevicePathBufferSize / sizeof(WCHAR));
        uintptr_t information = 0;
        EXPECT_EQ(machine_->VolumeControl(stack, fa::IOCTL_VYR_GET_CONTROL_DEVICE, nullptr, 0, path.data(),
                                          fa::kControlDevicePathBufferSize, &information),
                  STATUS_SUCCESS);
        std::u16string text(path.data(), information / sizeof(WCHAR));
        if (text.starts_with(u"\\??\\")) {
            text[1] = u'\\';
        }
        return text;
    }

    // Opens a device; the handle is closed at tear-down unless the test closes it (Close).
    NTSTATUS Open(const std::u16string& path, ACCESS_MASK access, kshim::DeviceHandle** handle,
                  uint64_t process = kAgentProcess) {
        *handle = nullptr;
        const NTSTATUS status = machine_->Open(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, process, handle);
        if (NT_SUCCESS(status)) {
            handles_.push_back(*handle);
        }
        return status;
    }

    kshim::DeviceHandle* OpenControl(const Volume& volume, ACCESS_MASK access = GENERIC_READ | FILE_WRITE_DATA) {
        kshim::DeviceHandle* handle = nullptr;
        EXPECT_EQ(Open(volume.controlPath, access, &handle), STATUS_SUCCESS);
        return handle;
    }

    kshim::DeviceHandle* OpenGlobal() {
        kshim::DeviceHandle* handle = nullptr;
        EXPECT_EQ(Open(fa::kGlobalControlDevicePath, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        return handle;
    }

    void Close(kshim::DeviceHandle* handle) {
        std::erase(handles_, handle);
        machine_->Close(handle);
    }

    kshim::ControlReply Control(kshim::DeviceHandle* handle, uint32_t code, const std::vector<uint8_t>& input = {},
                                uint32_t outputCapacity = 0) {
        return machine_->Control(handle, code, input, outputCapacity);
    }

    // Sends each case and checks its status and byte count; the replies in the order of the cases.
    std::vector<kshim::ControlReply> ExpectReplies(kshim::DeviceHandle* handle, const std::vector<RequestCase>& cases) {
        std::vector<kshim::ControlReply> replies;
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(c.name);
            replies.push_back(Control(handle, c.code, c.input, c.output));
            EXPECT_EQ(replies.back().status, c.status);
            EXPECT_EQ(replies.back().information, c.information);
        }
        return replies;
    }

    fa::IoctlVyrGetStatusResponse Status(kshim::DeviceHandle* handle) {
        const kshim::ControlReply reply = Control(handle, fa::IOCTL_VYR_GET_STATUS, {}, 40);
        fa::IoctlVyrGetStatusResponse status{};
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 40u);
        EXPECT_EQ(fa::CheckStatusResponse(reply.output.data(), reply.output.size(), &status),
                  fa::FilterMessageStatus::Success);
        return status;
    }

    NTSTATUS Activate(kshim::DeviceHandle* handle, uint64_t blockSize = 16384) {
        return Control(handle, fa::IOCTL_VYR_ACTIVATE, ActivateRequest(kSession, blockSize)).status;
    }

    // CONNECT with a fresh event; maps the ring as the agent does.
    NTSTATUS Connect(kshim::DeviceHandle* handle, uint64_t capacity, Connection* connection) {
        connection->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        EXPECT_GE(connection->event, 0);
        kshim::ControlReply reply =
            machine_->Control(handle, fa::IOCTL_VYR_CONNECT, U64s({kshim::UserHandleOfDescriptor(0), capacity}),
                              sizeof(fa::IoctlVyrConnectResponse), {::dup(connection->event)});
        if (!NT_SUCCESS(reply.status)) {
            return reply.status;
        }
        fa::IoctlVyrConnectResponse response{};
        EXPECT_EQ(fa::CheckConnectResponse(reply.output.data(), reply.output.size(), capacity, &response),
                  fa::FilterMessageStatus::Success);
        EXPECT_EQ(reply.descriptors.size(), 1u);
        if (reply.descriptors.size() == 1) {
            connection->mapping =
                ::mmap(nullptr, response.mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, reply.descriptors[0], 0);
            EXPECT_NE(connection->mapping, MAP_FAILED);
            connection->size = response.mappingSize;
            connection->capacity = capacity;
            ::close(reply.descriptors[0]);
        }
        return reply.status;
    }

    // A value of a volume's record in the registry volume database (the first volume subkey: the first volume
    // whose configuration was loaded).
    std::vector<uint8_t> VolumeRecordValue(size_t index, std::u16string_view name) {
        const std::u16string volumes = Under(u"State\\Volume");
        const std::vector<std::u16string> keys = Subkeys(volumes);
        kshim::RegistryValue value;
        if (index < keys.size()) {
            EXPECT_EQ(registry_.QueryValue(volumes + u"\\" + keys[index], name, &value), STATUS_SUCCESS);
        } else {
            ADD_FAILURE() << "no volume record " << index;
        }
        return value.data;
    }

    kshim::TempVyrRoot root_;
    std::unique_ptr<kshim::Machine> machine_;
    std::deque<Volume> volumes_;
    std::vector<kshim::DeviceHandle*> handles_;
};

}  // namespace fixture
