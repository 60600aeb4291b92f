/*
 * Drives the volume list end to end: a JSON machine model over a GPT image is handed to
 * StorageDevices, a DeviceServer serves it on a socket, and a platform VolumeManager asks its
 * questions there. The two model helpers that need no server are checked first, and the server
 * must have started before any call of the manager. The one test reuses its output strings from
 * call to call, and the names found by the search are the input of later lookups.
 */
#include "host/volume-manager-file.h"

#include <gtest/gtest.h>

#include "host/gpt-image.h"
#include "host/storage-devices.h"
#include "host/test-support.h"
#include "platform/devio-client.h"
#include "platform/temp-dir-test-util.h"
#include "platform/volume-management.h"

namespace vyr::host {
namespace {

using testing::TestDirectory;

TEST(VolumeManagerFile, ListsTheModelsVolumesToTheVolumeCalls) {
    TestDirectory dir;
    // With 512-byte sectors the 16 MiB image has 32768 of them. Partition 1 takes 2048 to 10239 (4
    // MiB) and partition 2 follows at 10240 to 30719 (10 MiB), which leaves the end of the disk
    // for the backup partition table.
    CreateGptImage(dir / "disk.img", 16 << 20, Guid::Random(),
                   {{2048, 10239, BasicDataPartitionType(), Guid::Random(), "A"},
                    {10240, 30719, BasicDataPartitionType(), Guid::Random(), "B"}});
    // One GUID is written with braces and one without, yet both volume names below must carry
    // them. The second volume has no label or file system.
    const Machine machine = ParseMachine(
        R"({"disks": [{"number": 0, "path": "disk.img"}],
            "volumes": [{"guid": "{0A0A0A0A-1111-2222-3333-444444444444}", "deviceNumber": 2,
                         "disk": 0, "partition": 1, "label": "Sys", "fileSystem": "NTFS",
                         "mountPoints": ["C:\\"], "boot": true},
                        {"guid": "0B0B0B0B-1111-2222-3333-444444444444", "deviceNumber": 5,
                         "disk": 0, "partition": 2, "mountPoints": ["C:\\data"], "system": true}]})",
        dir.Path().string());
    // "system" and "boot" sit on different volumes, so a mix-up of the two flags would show here.
    EXPECT_EQ(SystemPartitionOf(machine), u"\\Device\\HarddiskVolume5");
    EXPECT_EQ(SystemRootOf(machine), u"C:\\Windows");

    platform::TempVyrRoot root;
    StorageDevices devices(machine);
    platform::DeviceServer::Options options;
    options.log = [](platform::LogSeverity, std::string_view) {};
    platform::DeviceServer server(std::move(options), devices);
    ASSERT_EQ(server.Start(), platform::STATUS_SUCCESS);
    const platform::VolumeManager manager(platform::DefaultDeviceSocketPath());

    std::unique_ptr<platform::VolumeManager::Search> search;
    std::vector<std::u16string> names;
    std::u16string name;
    // The first call already yields a name, hence the do-while: it is stored before the next one
    // is asked for.
    ASSERT_EQ(manager.FindFirstVolume(search, name), platform::ERROR_SUCCESS);
    do {
        names.push_back(name);
    } while (platform::VolumeManager::FindNextVolume(*search, name) == platform::ERROR_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::u16string>{
                         u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}\\",
                         u"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}\\"}));

    std::u16string label, fileSystem;
    // The model says "C:\", so the lower-case letter also checks that case does not matter.
    EXPECT_EQ(manager.GetVolumeInformation(u"c:\\", label, fileSystem), platform::ERROR_SUCCESS);
    EXPECT_EQ(label, u"Sys");
    EXPECT_EQ(fileSystem, u"NTFS");
    EXPECT_EQ(manager.GetVolumeInformation(u"\\\\.\\HarddiskVolume5\\", label, fileSystem),
              platform::ERROR_SUCCESS);
    // The string still held "Sys" from the call before, so a missing label must overwrite it.
    EXPECT_EQ(label, u"");

    // The mount points as a multi-string; a short buffer learns the length.
    std::vector<char16_t> small(4);
    // "C:\" is 3 characters, plus its terminator and the one ending the list: 5, one more than the
    // small buffer holds.
    uint32_t returned = 0;
    EXPECT_EQ(manager.GetVolumePathNamesForVolumeName(names[0], small, returned),
              platform::ERROR_MORE_DATA);
    EXPECT_EQ(returned, 5u);
    std::vector<char16_t> buffer(returned);
    EXPECT_EQ(manager.GetVolumePathNamesForVolumeName(names[0], buffer, returned),
              platform::ERROR_SUCCESS);
    // The explicit length 5 keeps the embedded nulls, at which the plain literal constructor would
    // stop.
    EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), std::u16string(u"C:\\\0\0", 5));

    std::u16string found;
    EXPECT_EQ(manager.GetVolumeNameForVolumeMountPoint(u"C:\\data\\", found),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(found, names[1]);
    EXPECT_EQ(manager.GetVolumePathName(u"C:\\data\\logs\\today", found), platform::ERROR_SUCCESS);
    EXPECT_EQ(found, u"C:\\data\\") << "the longest mount point";
    EXPECT_EQ(manager.GetVolumePathName(u"C:\\Windows", found), platform::ERROR_SUCCESS);
    EXPECT_EQ(found, u"C:\\");
    EXPECT_EQ(manager.QueryDosDevice(u"Volume{0B0B0B0B-1111-2222-3333-444444444444}", found),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(found, u"\\Device\\HarddiskVolume5");
    EXPECT_EQ(manager.QueryDosDevice(u"HarddiskVolume2", found), platform::ERROR_SUCCESS);
    EXPECT_EQ(found, u"\\Device\\HarddiskVolume2");
    // A name of the right shape that matches no volume is reported as not found.
    EXPECT_EQ(manager.QueryDosDevice(u"Volume{nonsense}", found), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(manager.GetDriveType(u"C:\\"), platform::DRIVE_FIXED);
    EXPECT_EQ(manager.GetDriveType(u"Z:\\"), platform::DRIVE_NO_ROOT_DIR);
}

}  // namespace
}  // namespace vyr::host
