/*
 * Runs the storage devices behind a real device server and talks to them through the client calls,
 * so path parsing, transport and answers are tested together. The fixture builds a GPT image, a
 * machine description over it and the server; each test then opens device paths and checks
 * statuses and the bytes at their record offsets. Two tests replace part of the wiring, one with a
 * route for volume requests and one with a resolver for control paths, to show which requests
 * reach them.
 */
#include "host/storage-devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "host/byte-order.h"
#include "host/gpt-image.h"
#include "host/test-support.h"
#include "platform/device-setup.h"
#include "platform/devio-client.h"
#include "win-filter/kshim/storage-ioctl.h"

namespace vyr::host {
namespace storage_devices_test {
namespace {

using platform::DeviceHandle;
using testing::TestDirectory;

constexpr uint64_t kMiB = 1024 * 1024;

// A device server over a one-disk machine (GPT, two partitions) and real device-I/O clients.
class StorageDevicesTest : public ::testing::Test {
protected:
    // The order matters: the image must exist before the machine that uses it is parsed, and the
    // devices and the server each refer to the object built before them. Disk 3, device 7 and
    // partition 1 are all different numbers, so an answer that mixes them up is noticed.
    void SetUp() override {
        partition_ = Guid::Random();
        // First and last sector are both included: 2048 to 10239 is 8192 sectors, or 4 MiB, the
        // length the volume tests expect.
        CreateGptImage(dir_ / "disk.img", 16 * kMiB, Guid::Random(),
                       {{2048, 10239, BasicDataPartitionType(), partition_, "A"},
                        {10240, 30719, BasicDataPartitionType(), Guid::Random(), "B"}});
        // The first volume GUID has braces and the second has none; both forms must be accepted,
        // and the device list later shows both with braces.
        const std::string description =
            R"({"disks": [{"number": 3, "path": "disk.img", "friendlyName": "Vyr Disk \u00e9"}],
            "volumes": [{"guid": "{0A0A0A0A-1111-2222-3333-444444444444}", "deviceNumber": 7, "disk": 3,
                         "partition": 1, "mountPoints": ["E:\\"]},
                        {"guid": "0B0B0B0B-1111-2222-3333-444444444444", "deviceNumber": 8, "disk": 3,
                         "partition": 2}]})";
        machine_ = std::make_unique<Machine>(ParseMachine(description, dir_.Path().string()));
        // A recognisable sector at the start of volume 7.
        std::vector<std::byte> sector(512, std::byte{0x5A});
        // The offset counts from the start of the disk, so sector 2048 is what volume 7 returns at
        // offset 0.
        ASSERT_EQ(machine_->disks[0].file->WriteAt(2048 * 512, sector), 0);
        devices_ = std::make_unique<StorageDevices>(*machine_);
        platform::DeviceServer::Options options;
        options.socket_path = dir_ / "devio.sock";
        server_ = std::make_unique<platform::DeviceServer>(options, *devices_);
        ASSERT_EQ(server_->Start(), platform::STATUS_SUCCESS);
    }

    // A wrong status is recorded but does not stop the test, so callers that go on to use the
    // handle check it for null first. The message narrows each character, which is enough for the
    // ASCII paths used here.
    std::unique_ptr<DeviceHandle> Open(std::u16string_view path, platform::NtStatus expected = 0) {
        std::unique_ptr<DeviceHandle> handle;
        EXPECT_EQ(DeviceHandle::Open(dir_ / "devio.sock", path, 0x80000000, 3, handle), expected)
            << std::string(path.begin(), path.end());
        return handle;
    }

    // Members are destroyed in reverse order: the server goes first, then the devices and the
    // machine it serves, and the directory with the image and the socket last.
    TestDirectory dir_;
    Guid partition_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<StorageDevices> devices_;
    std::unique_ptr<platform::DeviceServer> server_;
};

TEST_F(StorageDevicesTest, EveryNameOfAVolumeOpensIt) {
    // The same volume by its GUID path, by that path in lower case with a trailing backslash, by
    // device number and by a drive letter in the other case.
    for (std::u16string_view path : {u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}",
                                     u"\\\\?\\volume{0a0a0a0a-1111-2222-3333-444444444444}\\",
                                     u"\\\\.\\HarddiskVolume7", u"\\\\.\\e:"}) {
        auto handle = Open(path);
        ASSERT_NE(handle, nullptr);
        uint8_t number[12] = {};
        const auto result = handle->Control(IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, number);
        EXPECT_EQ(result.status, platform::STATUS_SUCCESS);
        // Disk number at 4 and partition number at 8 show that each name led to volume 7 and not
        // merely to some device.
        EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(number) + 4), 3u);
        EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(number) + 8), 1u);
    }
    // Well-formed names that match nothing: an unknown GUID, device number, disk and drive letter,
    // and a control path while no resolver is set. The last one has a character after the number,
    // so a parser that stopped at the 7 would wrongly open the volume.
    for (std::u16string_view path :
         {u"\\\\?\\Volume{0C0C0C0C-1111-2222-3333-444444444444}", u"\\\\.\\HarddiskVolume9",
          u"\\\\.\\PhysicalDrive0", u"\\\\.\\F:", u"\\\\.\\VyrFilterControl",
          u"\\\\.\\HarddiskVolume7x"}) {
        Open(path, platform::STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // A GUID that cannot be parsed has a status of its own, distinct from one that is merely
    // unknown.
    Open(u"\\\\?\\Volume{nonsense}", platform::STATUS_OBJECT_NAME_INVALID);
}

TEST_F(StorageDevicesTest, VolumeAnswersFromTheModel) {
    auto volume = Open(u"\\\\.\\HarddiskVolume7");
    ASSERT_NE(volume, nullptr);
    uint8_t length[8] = {};
    EXPECT_EQ(volume->Control(IOCTL_DISK_GET_LENGTH_INFO, {}, length).bytes, 8u);
    EXPECT_EQ(volume->Control(IOCTL_VOLUME_IS_OFFLINE, {}, {}).status,
              platform::STATUS_UNSUCCESSFUL);
    // Partition 1 alone, 4194304 bytes, not the 16 MiB of the disk.
    EXPECT_EQ(LoadLe<uint64_t>(reinterpret_cast<std::byte*>(length)), 8192u * 512);
    uint8_t extents[32] = {};
    ASSERT_EQ(volume->Control(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, extents).status,
              platform::STATUS_SUCCESS);
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(extents)), 1u);
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(extents) + 8), 3u);
    // Bytes from the start of the disk: the partition begins at 1 MiB.
    EXPECT_EQ(LoadLe<uint64_t>(reinterpret_cast<std::byte*>(extents) + 16), 2048u * 512);
    EXPECT_EQ(LoadLe<uint64_t>(reinterpret_cast<std::byte*>(extents) + 24), 8192u * 512);
    uint8_t unique[64] = {};
    const auto id = volume->Control(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, unique);
    ASSERT_EQ(id.status, platform::STATUS_SUCCESS);
    // 8 bytes of prefix and the 16 bytes of the partition's unique GUID.
    ASSERT_EQ(LoadLe<uint16_t>(reinterpret_cast<std::byte*>(unique)), 24u);
    EXPECT_EQ(std::memcmp(unique + 2, "DMIO:ID:", 8), 0);
    EXPECT_EQ(std::memcmp(unique + 10, partition_.bytes.data(), 16), 0);
    uint8_t name[128] = {};
    const auto named = volume->Control(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, name);
    ASSERT_EQ(named.status, platform::STATUS_SUCCESS);
    const std::u16string expected = u"\\Device\\HarddiskVolume7";
    // The length is in bytes, two for each character, and leaves out any terminator.
    ASSERT_EQ(LoadLe<uint16_t>(reinterpret_cast<std::byte*>(name)), expected.size() * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name + 2), expected.size()),
              expected);
    // Two sectors are read, but only the first was filled, so the change from 0x5A to 0 at byte
    // 512 shows that the read starts exactly at the partition.
    std::vector<uint8_t> sector(1024);
    const auto read = volume->Read(0, sector);
    EXPECT_EQ(read.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(sector[0], 0x5A);
    EXPECT_EQ(sector[511], 0x5A);
    EXPECT_EQ(sector[512], 0x00);
}

TEST_F(StorageDevicesTest, ShortBuffersAndBadRequestsAreRefused) {
    auto volume = Open(u"\\\\.\\HarddiskVolume7");
    ASSERT_NE(volume, nullptr);
    uint8_t small[4] = {};
    // The record has 8 bytes; a fixed record is refused rather than cut.
    EXPECT_EQ(volume->Control(IOCTL_DISK_GET_LENGTH_INFO, {}, std::span(small, 4)).status,
              platform::STATUS_BUFFER_TOO_SMALL);
    // A counted record that does not fit gives its length so the caller can ask again.
    const auto partial = volume->Control(IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, std::span(small, 4));
    EXPECT_EQ(partial.status, platform::STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(LoadLe<uint16_t>(reinterpret_cast<std::byte*>(small)), 24u);
    EXPECT_EQ(volume->Control(0x12345678, {}, {}).status, platform::STATUS_INVALID_DEVICE_REQUEST);
    // Property queries: only the access alignment is known; a buffer for the header gets the
    // header.
    const uint8_t alignment[12] = {kStorageAccessAlignmentProperty};
    // Another property id with query type 0, so it is the property that gets refused and not the
    // type.
    const uint8_t other[12] = {1};
    uint8_t header[8] = {};
    // The bytes after the property id are zero, which makes this a standard query. The 8-byte
    // buffer takes only the start of the 28-byte descriptor, yet the call succeeds.
    const auto partialDescriptor = volume->Control(IOCTL_STORAGE_QUERY_PROPERTY, alignment, header);
    EXPECT_EQ(partialDescriptor.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(partialDescriptor.bytes, 8u);
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(header) + 4),
              kAccessAlignmentDescriptorSize);
    EXPECT_EQ(volume->Control(IOCTL_STORAGE_QUERY_PROPERTY, other, header).status,
              platform::STATUS_NOT_SUPPORTED);
    // Four bytes hold the property id but not the query type.
    EXPECT_EQ(volume->Control(IOCTL_STORAGE_QUERY_PROPERTY, std::span(alignment, 4), header).status,
              platform::STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> buffer(512);
    // Offset 100 is no multiple of 512; the odd buffer below fails in the same way through its
    // length.
    EXPECT_EQ(volume->Read(100, buffer).status, platform::STATUS_INVALID_PARAMETER);
    // The first byte after the volume. The disk goes on there with partition B, so this shows that
    // the read is held to the volume's own range.
    EXPECT_EQ(volume->Read(8192u * 512, buffer).status, platform::STATUS_END_OF_FILE);
    std::vector<uint8_t> odd(100);
    EXPECT_EQ(volume->Read(0, odd).status, platform::STATUS_INVALID_PARAMETER);
}

TEST_F(StorageDevicesTest, DiskAnswersGeometryAndReadsItsTable) {
    auto disk = Open(u"\\\\.\\PhysicalDrive3");
    ASSERT_NE(disk, nullptr);
    uint8_t geometry[24] = {};
    ASSERT_EQ(disk->Control(IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, geometry).status,
              platform::STATUS_SUCCESS);
    // The media type of a fixed disk; the sector size follows at 20.
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(geometry) + 8), 12u);
    EXPECT_EQ(LoadLe<uint32_t>(reinterpret_cast<std::byte*>(geometry) + 20), 512u);
    uint8_t length[8] = {};
    disk->Control(IOCTL_DISK_GET_LENGTH_INFO, {}, length);
    EXPECT_EQ(LoadLe<uint64_t>(reinterpret_cast<std::byte*>(length)), 16 * kMiB);
    std::vector<uint8_t> header(512);
    // Disk offsets start at the disk itself, so byte 512 is sector 1, where GPT keeps its header.
    ASSERT_EQ(disk->Read(512, header).status, platform::STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(header.data(), "EFI PART", 8), 0);
}

// Requests of volume devices go where the host sends them (down the filtered stack).
TEST_F(StorageDevicesTest, VolumeRequestsGoToTheirRoute) {
    // Records each request as one number, the code or offset plus the device number, so a single
    // comparison checks both the request and the volume it was for.
    struct Route : IVolumeRequests {
        platform::DeviceReply Control(const VolumeModel& volume, uint32_t code,
                                      std::span<const uint8_t>, uint32_t) override {
            seen.push_back(code + volume.deviceNumber);
            platform::DeviceReply reply;
            // A status the test can tell from success, which proves that the client got the
            // route's reply.
            reply.status = platform::STATUS_DEVICE_NOT_READY;
            return reply;
        }
        platform::DeviceReply Read(const VolumeModel& volume, uint64_t offset, uint32_t) override {
            seen.push_back(offset + volume.deviceNumber);
            return {};
        }
        std::vector<uint64_t> seen;
    } route;
    devices_->SetVolumeRequests(&route);
    auto volume = Open(u"\\\\.\\HarddiskVolume7");
    auto disk = Open(u"\\\\.\\PhysicalDrive3");
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(volume->Control(0x00563800, {}, {}).status, platform::STATUS_DEVICE_NOT_READY);
    std::vector<uint8_t> sector(512);
    volume->Read(1024, sector);
    uint8_t length[8] = {};
    // The disk is still answered from the model; the route's list below holds just the two volume
    // requests.
    EXPECT_EQ(disk->Control(IOCTL_DISK_GET_LENGTH_INFO, {}, length).status,
              platform::STATUS_SUCCESS);
    EXPECT_EQ(route.seen, (std::vector<uint64_t>{0x00563800 + 7, 1024 + 7}));
    // With the route removed, a volume opened afterwards is answered directly again. `route` is
    // local to this test, so the devices must not keep using it.
    devices_->SetVolumeRequests(nullptr);
    auto direct = Open(u"\\\\.\\HarddiskVolume7");
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->Control(IOCTL_DISK_GET_LENGTH_INFO, {}, length).status,
              platform::STATUS_SUCCESS);
}

TEST_F(StorageDevicesTest, ControlPathsGoToTheDriversResolver) {
    // The running server is stopped before the resolver is set; a new one then listens on the same
    // socket path over the same devices.
    server_->Stop();
    int opened = 0;
    devices_->SetControlResolver([&](std::u16string_view path, uint32_t, uint32_t,
                                     const platform::PeerCredentials&,
                                     std::unique_ptr<platform::IDeviceFile>&) {
        ++opened;
        // The refusal for the control path differs from the status for an unknown path, so the
        // client's result shows that the resolver's own status is passed on.
        return path == u"\\\\.\\VyrFilterControl" ? platform::STATUS_ACCESS_DENIED
                                                  : platform::STATUS_OBJECT_NAME_NOT_FOUND;
    });
    platform::DeviceServer::Options options;
    options.socket_path = dir_ / "devio.sock";
    server_ = std::make_unique<platform::DeviceServer>(options, *devices_);
    ASSERT_EQ(server_->Start(), platform::STATUS_SUCCESS);
    Open(u"\\\\.\\VyrFilterControl", platform::STATUS_ACCESS_DENIED);
    Open(u"\\\\.\\PhysicalDrive3");
    // Only the control path was counted: the disk's path is resolved without asking the resolver.
    EXPECT_EQ(opened, 1);
}

// The device installer's lists, read through the client calls: every listed path opens its device.
TEST_F(StorageDevicesTest, DeviceSetupListsThePresentInterfacesOfAClass) {
    struct Case {
        platform::EventGuid interfaceClass;
        std::vector<platform::DeviceInterfaceEntry> expected;
    };
    // The disk is listed with its friendly name and the volumes without one, in the order of the
    // description. The last class matches no device, which must give success with an empty list,
    // not an error.
    const Case cases[] = {
        {platform::kDiskInterfaceClass, {{u"\\\\.\\PhysicalDrive3", true, u"Vyr Disk \u00e9"}}},
        {platform::kVolumeInterfaceClass,
         {{u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}", false, {}},
          {u"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}", false, {}}}},
        {platform::EventGuid{
             0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}},
         {}},
    };
    for (const Case& c : cases) {
        platform::DeviceInfoList list;
        std::string detail;
        ASSERT_EQ(platform::GetClassDevices(
                      dir_ / "devio.sock", c.interfaceClass,
                      platform::DIGCF_PRESENT | platform::DIGCF_DEVICEINTERFACE, list, detail),
                  platform::ERROR_SUCCESS)
            << detail;
        EXPECT_EQ(list.entries, c.expected);
        for (const auto& entry : list.entries) {
            EXPECT_NE(Open(entry.path), nullptr);
        }
    }
}

TEST_F(StorageDevicesTest, DeviceSetupRefusesMalformedRequests) {
    auto device = Open(platform::kDeviceSetupDevicePath);
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> reply(4096);
    // One byte short of the 16 that a class GUID takes.
    const uint8_t shortClass[15] = {};
    EXPECT_EQ(device->Control(platform::kIoctlDeviceSetupList, shortClass, reply).status,
              platform::STATUS_INVALID_PARAMETER);
    const uint8_t diskClass[16] = {0x07, 0x63, 0xF5, 0x53, 0xBF, 0xB6, 0xD0, 0x11,
                                   0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B};
    // A valid class under a code next to the list request, so only the code can be the reason for
    // the refusal.
    EXPECT_EQ(device->Control(platform::kIoctlDeviceSetupList - 4, diskClass, reply).status,
              platform::STATUS_INVALID_DEVICE_REQUEST);
    // One entry: count, flags, path and name lengths, 36 path and 20 name bytes.
    const auto whole = device->Control(platform::kIoctlDeviceSetupList, diskClass, reply);
    ASSERT_EQ(whole.status, platform::STATUS_SUCCESS);
    // 18 characters of path and 10 of name, two bytes each, after 16 fixed bytes: 72 in all.
    EXPECT_EQ(whole.bytes, 16u + 36u + 20u);
    // With 71 bytes the request is refused as a whole; a list is not cut to fit.
    std::vector<uint8_t> tooSmall(whole.bytes - 1);
    EXPECT_EQ(device->Control(platform::kIoctlDeviceSetupList, diskClass, tooSmall).status,
              platform::STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace storage_devices_test
}  // namespace vyr::host
