/*
 * Exercises the device list's byte format, the enumeration calls over an in-memory list, and the
 * per-device filter lists kept in a registry. No filter host is needed: the lists are built by
 * hand, the one class query goes to a socket path that does not exist, and the registry lives in a
 * temporary directory. Three shared entries supply a named, an unnamed and an empty-named device,
 * so the expected counts, sizes and indexes below depend on their order and text.
 */
#include "platform/device-setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/little-endian.h"
#include "platform/temp-dir-test-util.h"

namespace vyr::platform {
namespace {

// Entry 0 has to stay first with its 18-unit path and its name, because the patched offsets and
// the buffer sizes in the tests are worked out from it.
const std::vector<DeviceInterfaceEntry> kEntries = {
    {u"\\\\.\\PhysicalDrive0", true, u"Disk zero"},
    {u"\\\\.\\PhysicalDrive1", false, {}},
    {u"\\\\.\\PhysicalDrive2", true, {}},  // a name that is empty is still a name
};

TEST(DeviceSetupTest, ListRoundTripsAndMalformedListsAreRefused) {
    const std::vector<uint8_t> good = EncodeDeviceInterfaceList(kEntries);
    std::vector<DeviceInterfaceEntry> decoded;
    std::string detail;
    ASSERT_TRUE(DecodeDeviceInterfaceList(good, decoded, detail)) << detail;
    EXPECT_EQ(decoded, kEntries);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* detail;
    };
    // Overwrites one u32 of the good list. Offset 0 is the entry count, 4 the flags of entry 0 and
    // 8 its path length, which is 36 for 18 units.
    auto with = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> bytes = good;
        StoreLe32(bytes.data() + offset, value);
        return bytes;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    const std::vector<uint8_t> emptyPath =
        EncodeDeviceInterfaceList(std::vector<DeviceInterfaceEntry>{{u"", false, {}}});
    // Each case is meant to fail at one particular check. Cutting one byte leaves three of the
    // four bytes of entry 2's empty name length; 0x7FFFFFFE is even, so it passes the parity check
    // and fails on size; clearing the flags at offset 4 leaves "Disk zero" in place without its
    // flag.
    const Case cases[] = {
        {"empty", {}, "truncated before the entry count"},
        {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1),
         "entry 2: truncated before the name length"},
        {"huge count", with(0, 0xFFFFFFFF), "entry count 4294967295 cannot fit"},
        {"unknown flag", with(4, 3), "entry 0: unknown flags 3"},
        {"odd path length", with(8, 33), "entry 0: bad path length 33"},
        {"path past the end", with(8, 0x7FFFFFFE), "entry 0: bad path length"},
        {"name without flag", with(4, 0), "entry 0: a name without its flag"},
        {"bytes after", trailing, "1 bytes after the last entry"},
        {"empty path", emptyPath, "entry 0: empty path"},
    };
    for (const Case& c : cases) {
        // The one entry put in beforehand shows that a refused list leaves the caller's output as
        // it was.
        std::vector<DeviceInterfaceEntry> out = {{u"kept", false, {}}};
        std::string why;
        EXPECT_FALSE(DecodeDeviceInterfaceList(c.bytes, out, why)) << c.what;
        // Finding the text at position 0 makes this a prefix match, so a case may leave out the
        // numbers at the end of a message.
        EXPECT_EQ(why.rfind(c.detail, 0), 0u) << c.what << ": " << why;
        EXPECT_EQ(out.size(), 1u) << c.what << ": output changed";
    }
}

TEST(DeviceSetupTest, InterfaceDetailAnswersLikeTheInstaller) {
    const DeviceInfoList list{kDiskInterfaceClass, kEntries};
    EXPECT_EQ(EnumDeviceInterfaces(list, 2), ERROR_SUCCESS);
    EXPECT_EQ(EnumDeviceInterfaces(list, 3), ERROR_NO_MORE_ITEMS);

    uint32_t required = 0;
    // An empty buffer is the size query: it fails, but reports the size to allocate.
    EXPECT_EQ(GetDeviceInterfaceDetail(list, 0, {}, required), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 4u + 2u * 19u);  // size field, 18 units and a NUL
    std::vector<uint8_t> detail(required, 0xEE);
    StoreLe32(detail.data(), 6);
    EXPECT_EQ(GetDeviceInterfaceDetail(list, 0, detail, required), ERROR_INVALID_USER_BUFFER);
    StoreLe32(detail.data(), kInterfaceDetailSize);
    // The size field is now right, so being one byte short is the only reason left to refuse.
    EXPECT_EQ(GetDeviceInterfaceDetail(list, 0, std::span(detail).first(required - 1), required),
              ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(GetDeviceInterfaceDetail(list, 0, detail, required), ERROR_SUCCESS);
    std::u16string path;
    // The bound leaves out the last two bytes: with 42 bytes, i runs from 4 to 38 and gives 18
    // units. The NUL at 40 is checked separately, and the 0xEE fill means it must have been
    // written.
    for (size_t i = 4; i + 2 < detail.size(); i += 2) {
        path.push_back(static_cast<char16_t>(LoadLe16(detail.data() + i)));
    }
    EXPECT_EQ(path, kEntries[0].path);
    EXPECT_EQ(LoadLe16(detail.data() + detail.size() - 2), 0u);
    EXPECT_EQ(GetDeviceInterfaceDetail(list, 3, detail, required), ERROR_NO_MORE_ITEMS);
}

TEST(DeviceSetupTest, FriendlyNamePropertyOutcomes) {
    const DeviceInfoList list{kDiskInterfaceClass, kEntries};
    DevInfoData data;
    EXPECT_EQ(EnumDeviceInfo(list, 0, data), ERROR_INVALID_USER_BUFFER) << "size field unset";
    data.cbSize = kDevInfoDataSize;
    EXPECT_EQ(EnumDeviceInfo(list, 3, data), ERROR_NO_MORE_ITEMS);

    struct Case {
        uint32_t index;
        uint32_t property;
        size_t capacity;
        Win32Error expected;
        std::u16string name;
    };
    // "Disk zero" takes 9 units and a NUL, so 20 bytes are just enough and 19 are one too few. The
    // empty name of entry 2 succeeds with room for the NUL alone, while entry 1 has no name and
    // reports invalid data however large the buffer.
    const Case cases[] = {
        {0, SPDRP_FRIENDLYNAME, 20, ERROR_SUCCESS, u"Disk zero"},
        {0, SPDRP_FRIENDLYNAME, 19, ERROR_INSUFFICIENT_BUFFER, {}},
        {1, SPDRP_FRIENDLYNAME, 1024, ERROR_INVALID_DATA, {}},
        {2, SPDRP_FRIENDLYNAME, 2, ERROR_SUCCESS, u""},
        {0, 13, 1024, ERROR_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(EnumDeviceInfo(list, c.index, data), ERROR_SUCCESS);
        EXPECT_EQ(data.classGuid, kDiskInterfaceClass);
        std::vector<uint8_t> buffer(c.capacity, 0xEE);
        uint32_t required = 0;
        EXPECT_EQ(GetDeviceRegistryProperty(list, data, c.property, buffer, required), c.expected)
            << c.index;
        if (c.expected == ERROR_SUCCESS) {
            std::u16string name;
            for (size_t i = 0; LoadLe16(buffer.data() + i) != 0; i += 2) {
                name.push_back(static_cast<char16_t>(LoadLe16(buffer.data() + i)));
            }
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST(DeviceSetupTest, NoHostMeansNoPresentDeviceAndOtherFlagsAreRefused) {
    TempVyrRoot root;
    // Starts with another class and three entries, so that the refused call can be seen to leave
    // the list alone and the accepted one to replace both parts.
    DeviceInfoList list{kVolumeInterfaceClass, kEntries};
    std::string detail;
    EXPECT_EQ(GetClassDevices(root.Path() / "absent.sock", kDiskInterfaceClass, DIGCF_PRESENT, list,
                              detail),
              ERROR_INVALID_FLAGS);
    EXPECT_EQ(list.entries.size(), 3u);
    ASSERT_EQ(GetClassDevices(root.Path() / "absent.sock", kDiskInterfaceClass,
                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, list, detail),
              ERROR_SUCCESS);
    EXPECT_TRUE(list.entries.empty());
    EXPECT_EQ(list.interfaceClass, kDiskInterfaceClass);
}

TEST(DeviceSetupTest, FilterListsLiveInTheDevicesKeyOfTheRegistryStore) {
    EXPECT_EQ(DeviceInstanceKeyPath(u"\\\\?\\Volume{A}"), u"SYSTEM\\CurrentControlSet\\Enum\\VYR\\Volume{A}");
    EXPECT_EQ(DeviceInstanceKeyPath(u"\\\\.\\PhysicalDrive0"), u"SYSTEM\\CurrentControlSet\\Enum\\VYR\\PhysicalDrive0");

    TempDir dir;
    RegistryKey machine;
    ASSERT_EQ(RegistryKey::OpenMachine(dir.Path() / "registry", machine), STATUS_SUCCESS);
    DeviceInfoList list;
    list.entries = {{u"\\\\?\\Volume{A}", false, {}}, {u"\\\\?\\Volume{B}", false, {}}};
    // Element numbers start at 1, so 2 stands for the second entry, Volume{B}.
    const DevInfoData b{kDevInfoDataSize, {}, 2, 0};
    std::vector<uint8_t> buffer(16, 0xEE);
    uint32_t type = 0;
    uint32_t required = 0;
    // Nothing has been stored yet, so the device's key does not exist; a missing key gives the
    // same result as a missing value.
    EXPECT_EQ(GetDeviceFilterList(machine, list, b, SPDRP_UPPERFILTERS, type, buffer, required), ERROR_INVALID_DATA);

    // The text "F", its NUL and the NUL that ends the list, as UTF-16LE: six bytes.
    const std::vector<uint8_t> stored{'F', 0, 0, 0, 0, 0};
    ASSERT_EQ(SetDeviceFilterList(machine, list, b, SPDRP_UPPERFILTERS, stored), ERROR_SUCCESS);
    EXPECT_EQ(GetDeviceFilterList(machine, list, b, SPDRP_UPPERFILTERS, type, buffer, required), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(required, 6u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), buffer.begin()));
    // The other list, the other device, a short buffer, another property, an element not listed.
    EXPECT_EQ(GetDeviceFilterList(machine, list, b, SPDRP_LOWERFILTERS, type, buffer, required), ERROR_INVALID_DATA);
    // The first entry, Volume{A}: storing a list for Volume{B} must not make one appear here.
    const DevInfoData a{kDevInfoDataSize, {}, 1, 0};
    EXPECT_EQ(GetDeviceFilterList(machine, list, a, SPDRP_UPPERFILTERS, type, buffer, required), ERROR_INVALID_DATA);
    std::vector<uint8_t> small(4);
    EXPECT_EQ(GetDeviceFilterList(machine, list, b, SPDRP_UPPERFILTERS, type, small, required),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 6u);
    EXPECT_EQ(GetDeviceFilterList(machine, list, b, SPDRP_FRIENDLYNAME, type, buffer, required),
              ERROR_INVALID_PARAMETER);
    // One past the two listed entries.
    const DevInfoData missing{kDevInfoDataSize, {}, 3, 0};
    EXPECT_EQ(SetDeviceFilterList(machine, list, missing, SPDRP_UPPERFILTERS, stored), ERROR_INVALID_PARAMETER);
    RegistryKey key;
    // Opens the key directly by its path, to show that the write went to the device's own key and
    // not merely somewhere the getter also looks.
    EXPECT_EQ(machine.OpenSubkey(u"SYSTEM\\CurrentControlSet\\Enum\\VYR\\Volume{B}", key), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vyr::platform
