// The filter host's storage events as a subscriber sees them over the device socket, with the driver
// loaded and volumes leaving and arriving under it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "filter-api/control-codes.h"
#include "host/filter-driver-host.h"
#include "host/gpt-image.h"
#include "host/storage-answers.h"
#include "host/storage-devices.h"
#include "host/test-support.h"
#include "platform/device-setup.h"
#include "platform/devio-client.h"
#include "platform/devio-server.h"
#include "platform/os-version-record.h"
#include "platform/storage-events.h"
#include "platform/utf16.h"
#include "win-filter/driver/driver-entry.h"
#include "win-filter/kshim/pnp.h"
#include "win-filter/kshim/storage-ioctl.h"

namespace vyr::platform {
// Readable failures.
void PrintTo(const StorageEvent& event, std::ostream* out) {
    *out << "{type " << static_cast<uint32_t>(event.type) << ", kind "
         << static_cast<uint32_t>(event.kind) << ", event " << std::hex << event.custom.data1
         << std::dec << ", " << Utf16ToUtf8(event.path, Utf16Mode::Lenient).value_or("") << "}";
}
}  // namespace vyr::platform

namespace vyr::host {
namespace storage_events_host_test {
namespace {

using platform::StorageDeviceKind;
using platform::StorageEvent;
using platform::StorageEventType;
using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char16_t kVolumeA[] = u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}";
constexpr char16_t kVolumeB[] = u"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}";
constexpr char16_t kVolumeC[] = u"\\\\?\\Volume{0C0C0C0C-1111-2222-3333-444444444444}";

StorageEvent Interface(StorageEventType type, StorageDeviceKind kind, std::u16string path) {
    return {type, kind, {}, std::move(path)};
}

StorageEvent Mount(std::u16string path) {
    StorageEvent event{StorageEventType::Change, StorageDeviceKind::Volume, {}, std::move(path)};
    event.custom = {GUID_IO_VOLUME_MOUNT.Data1, GUID_IO_VOLUME_MOUNT.Data2,
                    GUID_IO_VOLUME_MOUNT.Data3, {}};
    std::copy(std::begin(GUID_IO_VOLUME_MOUNT.Data4), std::end(GUID_IO_VOLUME_MOUNT.Data4),
              event.custom.data4);
    return event;
}

// Disk 3 holds volumes A (NTFS) and B (no file system) on two GPT partitions; disk 4 is volume C as a whole. The host
// runs under a root of its own, with the device server on it.
class StorageEventsHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateGptImage(dir_ / "gpt.img", 16 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), Guid::Random(), "A"},
                        {10240, 30719, BasicDataPartitionType(), Guid::Random(), "B"}});
        std::ofstream(dir_ / "whole.img").close();
        std::filesystem::resize_file(dir_ / "whole.img", 4 * kMiB);
        const std::string description = R"({"disks": [{"number": 3, "path": "gpt.img"},
                                                      {"number": 4, "path": "whole.img"}],
            "volumes": [{"guid": "0A0A0A0A-1111-2222-3333-444444444444", "deviceNumber": 7, "disk": 3,
                         "partition": 1, "fileSystem": "NTFS"},
                        {"guid": "0B0B0B0B-1111-2222-3333-444444444444", "deviceNumber": 8, "disk": 3,
                         "partition": 2, "fileSystem": "none"},
                        {"guid": "0C0C0C0C-1111-2222-3333-444444444444", "deviceNumber": 9,
                         "disk": 4, "fileSystem": "NTFS"}]})";
        machine_ = std::make_unique<Machine>(ParseMachine(description, dir_.Path().string()));
        driver_ = std::make_unique<FilterDriverHost>(*machine_, dir_ / "root/registry", DriverEntry);
        driver_->Start();
        devices_ = std::make_unique<StorageDevices>(*machine_);
        devices_->SetControlResolver(driver_->Resolver());
        devices_->SetInterfaceLister(driver_->InterfaceLister());
        devices_->SetVolumeRequests(driver_.get());
        platform::DeviceServer::Options options;
        options.socket_path = dir_ / "devio.sock";
        options.log = nullptr;
        server_ = std::make_unique<platform::DeviceServer>(options, *devices_);
        ASSERT_EQ(server_->Start(), platform::STATUS_SUCCESS);
        ASSERT_EQ(platform::StorageEventSubscription::Open(options.socket_path, subscription_),
                  platform::STATUS_SUCCESS);
    }

    void TearDown() override {
        subscription_.reset();
        driver_->Events().Close();
        server_->Stop();
        driver_->Shutdown();
        driver_.reset();
    }

    // What the subscriber collects; the events were published before the call, so one batch holds
    // them all.
    std::vector<StorageEvent> Collect() {
        platform::StorageEventBatch batch;
        std::string detail;
        EXPECT_EQ(subscription_->Wait(platform::kMaxStorageEventsWaitMs, batch, detail),
                  platform::STATUS_SUCCESS)
            << detail;
        EXPECT_EQ(batch.lost, 0u);
        return batch.events;
    }

    void ExpectNothing() {
        platform::StorageEventBatch batch;
        std::string detail;
        EXPECT_EQ(subscription_->Wait(0, batch, detail), platform::STATUS_TIMEOUT) << detail;
    }

    const VolumeModel& Volume(uint32_t deviceNumber) {
        return *machine_->FindVolumeByDeviceNumber(deviceNumber);
    }

    TestDirectory dir_;
    testing::ScopedVyrRoot root_{dir_.Path() / "root"};
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<FilterDriverHost> driver_;
    std::unique_ptr<StorageDevices> devices_;
    std::unique_ptr<platform::DeviceServer> server_;
    std::unique_ptr<platform::StorageEventSubscription> subscription_;
};

TEST_F(StorageEventsHostTest, VolumesLeavingAndArrivingAreReportedAndPresentOnesAreNot) {
    ExpectNothing();

    // One of disk 3's two volumes leaves: the disk stays.
    driver_->DetachVolume(Volume(8));
    EXPECT_EQ(Collect(), std::vector{Interface(StorageEventType::Remove, StorageDeviceKind::Volume,
                                               kVolumeB)});
    std::unique_ptr<platform::DeviceHandle> gone;
    ASSERT_EQ(platform::DeviceHandle::Open(dir_ / "devio.sock", u"\\\\.\\HarddiskVolume8",
                                           0x80000000, 3, gone),
              platform::STATUS_SUCCESS);
    uint8_t number[12];
    EXPECT_EQ(gone->Control(IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, number).status, platform::STATUS_NO_SUCH_DEVICE);

    // Disk 4's only volume leaves, and the disk with it; it comes back with its file system mounted.
    driver_->DetachVolume(Volume(9));
    EXPECT_EQ(Collect(),
              (std::vector{
                  Interface(StorageEventType::Remove, StorageDeviceKind::Volume, kVolumeC),
                  Interface(StorageEventType::Remove, StorageDeviceKind::Disk,
                            u"\\\\.\\PhysicalDrive4")}));
    driver_->AttachVolume(Volume(9));
    EXPECT_EQ(Collect(),
              (std::vector{Interface(StorageEventType::Add, StorageDeviceKind::Disk,
                                     u"\\\\.\\PhysicalDrive4"),
                           Interface(StorageEventType::Add, StorageDeviceKind::Volume, kVolumeC),
                           Mount(kVolumeC)}));
    // Volume B comes back to a disk that is there: no disk event, no mount without a file system.
    driver_->AttachVolume(Volume(8));
    EXPECT_EQ(Collect(), std::vector{Interface(StorageEventType::Add, StorageDeviceKind::Volume,
                                               kVolumeB)});
    ExpectNothing();
}

// The host publishes its operating-system record (the model's defaults here) where the agent reads it.
TEST_F(StorageEventsHostTest, StartPublishesTheOperatingSystemRecord) {
    platform::OsVersionRecord record;
    ASSERT_EQ(platform::ReadOsVersionRecord(record), platform::STATUS_SUCCESS);
    EXPECT_EQ(record.majorVersion, 10u);
    EXPECT_EQ(record.minorVersion, 0u);
    EXPECT_EQ(record.buildNumber, 20348u);
    EXPECT_EQ(record.productType, platform::VER_NT_SERVER);
    EXPECT_EQ(record.productInfo, 8u);
    EXPECT_EQ(record.installationType, u"Server");
}

TEST_F(StorageEventsHostTest, AttachingTwiceOrDetachingWhatLeftIsRefused) {
    EXPECT_THROW(driver_->AttachVolume(Volume(7)), std::logic_error);
    driver_->DetachVolume(Volume(7));
    EXPECT_THROW(driver_->DetachVolume(Volume(7)), std::logic_error);
    EXPECT_EQ(Collect(), std::vector{Interface(StorageEventType::Remove, StorageDeviceKind::Volume,
                                               kVolumeA)});
    ExpectNothing();
}

// The device installer lists the driver's control-device interfaces, one per filtered volume while
// it is attached; each listed path opens and is the one the volume names for itself.
TEST_F(StorageEventsHostTest, DeviceSetupListsTheControlInterfaceOfEachFilteredVolume) {
    const platform::EventGuid controlClass{
        0x4D8A0BD5, 0x10B9, 0x4244, {0x88, 0xDE, 0x97, 0x50, 0xBC, 0x39, 0x95, 0xC4}};
    const auto list = [&] {
        platform::DeviceInfoList out;
        std::string detail;
        EXPECT_EQ(platform::GetClassDevices(
                      dir_ / "devio.sock", controlClass,
                      platform::DIGCF_PRESENT | platform::DIGCF_DEVICEINTERFACE, out, detail),
                  platform::ERROR_SUCCESS)
            << detail;
        std::vector<std::u16string> paths;
        for (const auto& entry : out.entries) {
            paths.push_back(entry.path);
        }
        return paths;
    };
    // What a volume answers when asked for its control device ("\??\VYR#..."), as user mode writes
    // it.
    const auto controlOf = [&](const char16_t* volume) {
        std::unique_ptr<platform::DeviceHandle> handle;
        EXPECT_EQ(platform::DeviceHandle::Open(dir_ / "devio.sock", volume, 0, 3, handle),
                  platform::STATUS_SUCCESS);
        std::vector<uint8_t> reply(4096);
        const platform::DeviceIoResult answer =
            handle->Control(filter_api::IOCTL_VYR_GET_CONTROL_DEVICE, {}, reply);
        EXPECT_EQ(answer.status, platform::STATUS_SUCCESS);
        std::u16string path(answer.bytes / 2, u'\0');
        std::memcpy(path.data(), reply.data(), path.size() * 2);
        EXPECT_EQ(path.substr(0, 4), u"\\??\\");
        return u"\\\\?\\" + path.substr(4);
    };
    const std::vector<std::u16string> all = list();
    ASSERT_EQ(all.size(), 3u);
    for (const char16_t* volume : {kVolumeA, kVolumeB, kVolumeC}) {
        const std::u16string control = controlOf(volume);
        EXPECT_EQ(std::count(all.begin(), all.end(), control), 1);
        std::unique_ptr<platform::DeviceHandle> opened;
        EXPECT_EQ(platform::DeviceHandle::Open(dir_ / "devio.sock", control, 0, 3, opened),
                  platform::STATUS_SUCCESS);
    }
    // A detached volume's control device is no longer listed.
    const std::u16string leaving = controlOf(kVolumeB);
    driver_->DetachVolume(Volume(8));
    const std::vector<std::u16string> rest = list();
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), leaving), 0);
}

}  // namespace
}  // namespace storage_events_host_test
}  // namespace vyr::host
