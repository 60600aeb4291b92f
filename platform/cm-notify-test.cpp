// Device notification registrations: what is refused before anything is registered, and the
// result codes' Win32 errors.
#include "platform/cm-notify.h"

#include <gtest/gtest.h>

#include "platform/device-setup.h"
#include "platform/ip-interface-notify.h"
#include "platform/net-adapters.h"

namespace vyr::platform {
namespace {

uint32_t Ignore(CmNotification*, void*, uint32_t, const CmNotifyEventData*, uint32_t) {
    return 0;
}

TEST(CmNotifyTest, MalformedRegistrationsAreRefused) {
    struct Case {
        const char* label;
        CmNotifyFilter filter;
        ConfigRet expected;
    };
    CmNotifyFilter wrongSize;
    wrongSize.size = 400;
    CmNotifyFilter flagged;
    flagged.flags = 1;
    CmNotifyFilter instance;
    instance.filterType = CmNotifyFilterType::DeviceInstance;
    CmNotifyFilter handleWithoutPath;
    handleWithoutPath.filterType = CmNotifyFilterType::DeviceHandle;
    handleWithoutPath.target = reinterpret_cast<DeviceHandle*>(0x10);
    CmNotifyFilter handleWithoutHandle;
    handleWithoutHandle.filterType = CmNotifyFilterType::DeviceHandle;
    handleWithoutHandle.targetPath = u"\\\\.\\PhysicalDrive0";
    CmNotifyFilter unknownType;
    unknownType.filterType = static_cast<CmNotifyFilterType>(9);
    const Case cases[] = {
        {"wrong size", wrongSize, CR_INVALID_DATA},
        {"flags", flagged, CR_INVALID_FLAG},
        {"instance filter", instance, CR_INVALID_DATA},
        {"handle filter without path", handleWithoutPath, CR_INVALID_DATA},
        {"handle filter without handle", handleWithoutHandle, CR_INVALID_DATA},
        {"unknown filter type", unknownType, CR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CmNotification* out = nullptr;
        EXPECT_EQ(CM_Register_Notification(&c.filter, nullptr, &Ignore, &out), c.expected);
        EXPECT_EQ(out, nullptr);
    }
    CmNotification* out = nullptr;
    CmNotifyFilter good;
    good.classGuid = kVolumeInterfaceClass;
    EXPECT_EQ(CM_Register_Notification(nullptr, nullptr, &Ignore, &out), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Register_Notification(&good, nullptr, nullptr, &out), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Register_Notification(&good, nullptr, &Ignore, nullptr), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Unregister_Notification(nullptr), CR_INVALID_POINTER);

    // A good one registers without a host and is released once.
    ASSERT_EQ(CM_Register_Notification(&good, nullptr, &Ignore, &out), CR_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(CM_Unregister_Notification(out), CR_SUCCESS);
}

TEST(CmNotifyTest, ResultsMapToWin32Errors) {
    EXPECT_EQ(CM_MapCrToWin32Err(CR_SUCCESS, 4317), ERROR_SUCCESS);
    EXPECT_EQ(CM_MapCrToWin32Err(CR_OUT_OF_MEMORY, 4317), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CM_MapCrToWin32Err(CR_INVALID_DATA, 4317), ERROR_INVALID_DATA);
    EXPECT_EQ(CM_MapCrToWin32Err(CR_FAILURE, 4317), 4317u);
}

TEST(IpInterfaceNotifyTest, LuidsAndLinkTypes) {
    const NetLuid luid = MakeNetLuid(kIfTypeEthernet, 0x123456);
    EXPECT_EQ(NetLuidIfType(luid), kIfTypeEthernet);
    EXPECT_EQ(NetLuidIndex(luid), 0x123456u);
    EXPECT_EQ(luid & 0xFFFFFF, 0u);
    struct Case {
        unsigned arpType;
        unsigned flags;
        uint32_t ifType;
    };
    const Case cases[] = {
        {772, 0, kIfTypeSoftwareLoopback}, {1, 0x8 /* IFF_LOOPBACK */, kIfTypeSoftwareLoopback},
        {768, 0, kIfTypeTunnel},           {776, 0, kIfTypeTunnel},
        {823, 0, kIfTypeTunnel},           {1, 0, kIfTypeEthernet},
        {65534, 0, kIfTypeOther}};
    for (const Case& c : cases) {
        EXPECT_EQ(IfTypeOfLink(c.arpType, c.flags), c.ifType) << c.arpType;
    }
    // This machine's loopback is found by index, and a missing one is not.
    MibIpInterfaceRow row{0, 0, 1};
    ASSERT_EQ(GetIpInterfaceEntry(row), ERROR_SUCCESS);
    EXPECT_EQ(NetLuidIfType(row.interfaceLuid), kIfTypeSoftwareLoopback);
    char16_t name[32] = {};
    ASSERT_EQ(ConvertInterfaceLuidToNameW(row.interfaceLuid, name, 32), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"lo");
    EXPECT_EQ(ConvertInterfaceLuidToNameW(row.interfaceLuid, name, 2), ERROR_NOT_ENOUGH_MEMORY);
    MibIpInterfaceRow missing{0, 0, 0xFFFFF0};
    EXPECT_EQ(GetIpInterfaceEntry(missing), ERROR_NOT_FOUND);
    MibIpInterfaceRow badFamily{99, 0, 1};
    EXPECT_EQ(GetIpInterfaceEntry(badFamily), ERROR_INVALID_PARAMETER);
    uint32_t index = 0;
    EXPECT_EQ(ConvertInterfaceLuidToIndex(MakeNetLuid(6, 0xFFFFF0), index), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vyr::platform
