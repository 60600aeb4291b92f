/*
 * Tests the volume list format and the behaviour of volume queries when no device server is
 * running. The list tests encode two volumes, decode them back, then damage the bytes in several
 * ways and expect each result to be refused. The other test works under a temporary root and
 * follows the Windows directory from unpublished, to published, to removed again.
 */
#include "platform/volume-management.h"

#include <gtest/gtest.h>

#include "platform/little-endian.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::platform {
namespace {

// The second volume has no label, file system or mount points, so empty texts and a zero mount
// count are covered too.
std::vector<VolumeEntry> TwoVolumes() {
    VolumeEntry a;
    a.volumeName = u"\\\\?\\Volume{0A0A0A0A-1111-2222-3333-444444444444}\\";
    a.deviceName = u"\\Device\\HarddiskVolume3";
    a.label = u"Windows";
    a.fileSystem = u"NTFS";
    a.mountPoints = {u"C:\\", u"E:\\mnt\\"};
    VolumeEntry b;
    b.volumeName = u"\\\\?\\Volume{0B0B0B0B-1111-2222-3333-444444444444}\\";
    b.deviceName = u"\\Device\\HarddiskVolume4";
    b.driveType = 2;
    return {a, b};
}

TEST(VolumeList, RoundTripAndMalformedLists) {
    const auto volumes = TwoVolumes();
    const auto bytes = EncodeVolumeList(volumes);
    std::vector<VolumeEntry> decoded;
    std::string detail;
    ASSERT_TRUE(DecodeVolumeList(bytes, decoded, detail)) << detail;
    EXPECT_EQ(decoded, volumes);

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    // Each edit breaks one rule of a valid list. Offset 8 is the length of the first volume's
    // name, after the volume count and its drive type. 0x7FFFFFF0 is even, so its size is at fault
    // and not its parity.
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"count past the bytes", [](auto& b) { StoreLe32(b.data(), 1000); }},
        {"truncated",
         [](auto& b) {
             for (int i = 0; i < 3; ++i) {
                 b.pop_back();
             }
         }},
        {"trailing bytes", [](auto& b) { b.push_back(0); }},
        {"odd name length", [](auto& b) { StoreLe32(b.data() + 8, 3); }},
        {"name past the end", [](auto& b) { StoreLe32(b.data() + 8, 0x7FFFFFF0); }},
        {"empty name", [](auto&) {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = bytes;
        // Removing a name shifts everything after it, so this case encodes a changed list instead
        // of patching bytes. The encoder accepts an empty name; the decoder must not.
        if (std::string(c.name) == "empty name") {
            auto unnamed = volumes;
            unnamed[1].volumeName.clear();
            bad = EncodeVolumeList(unnamed);
        } else {
            c.edit(bad);
        }
        // Starts with one entry so that a decoder that cleared or filled the output before failing
        // would be noticed.
        std::vector<VolumeEntry> out = {VolumeEntry{}};
        EXPECT_FALSE(DecodeVolumeList(bad, out, detail)) << c.name;
        EXPECT_EQ(out.size(), 1u) << c.name << ": the output is untouched";
    }
}

TEST(VolumeList, NoHostNoVolumes) {
    TempVyrRoot root;
    VolumeManager manager(root.Path() / "run" / "devio.sock");
    std::unique_ptr<VolumeManager::Search> search;
    std::u16string name;
    // Nothing listens at the socket path, which ListVolumes treats as an empty list, not as an
    // error.
    EXPECT_EQ(manager.FindFirstVolume(search, name), ERROR_NO_MORE_FILES);
    std::u16string directory;
    EXPECT_NE(VolumeManager::GetWindowsDirectory(directory), ERROR_SUCCESS);
    RegistryKey machine;
    ASSERT_EQ(RegistryKey::OpenMachine(machine), STATUS_SUCCESS);
    ASSERT_EQ(PublishSystemVolumes(machine, u"\\Device\\HarddiskVolume1", u"C:\\Windows"),
              STATUS_SUCCESS);
    EXPECT_EQ(VolumeManager::GetWindowsDirectory(directory), ERROR_SUCCESS);
    EXPECT_EQ(directory, u"C:\\Windows");

    // A later start of a machine without a system partition or Windows volume leaves neither
    // value of the earlier start behind; publishing nothing over nothing succeeds.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(PublishSystemVolumes(machine, u"", u""), STATUS_SUCCESS) << round;
        EXPECT_NE(VolumeManager::GetWindowsDirectory(directory), ERROR_SUCCESS) << round;
        RegistryKey setup;
        // The key must still open: only its value is removed.
        ASSERT_EQ(machine.OpenSubkey(kSetupKey, setup), STATUS_SUCCESS);
        RegistryValue value;
        EXPECT_EQ(setup.QueryValue(u"SystemPartition", value), STATUS_OBJECT_NAME_NOT_FOUND)
            << round;
    }
}

}  // namespace
}  // namespace vyr::platform
