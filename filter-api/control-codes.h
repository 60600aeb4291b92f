#pragma once
// Control codes of the driver's devices. Every code uses buffered transfer (method 0) and any access
// (0): device type in bits 31-16, required access in bits 15-14, function in bits 13-2, method in 1-0.
#include <cstdint>

#include "filter-api/guid.h"

namespace vyr::filter_api {

// Device type of the driver's own control devices.
constexpr uint32_t kFilterDeviceType = 0xCF53;
// Device type of a volume's device stack (the one request the volume answers for us).
constexpr uint32_t kVolumeDeviceType = 0x56;

constexpr uint32_t MakeControlCode(uint32_t deviceType, uint32_t function) {
    return (deviceType << 16) | (function << 2);
}

constexpr uint32_t ControlCodeDeviceType(uint32_t code) { return code >> 16; }
constexpr uint32_t ControlCodeFunction(uint32_t code) { return (code >> 2) & 0xFFF; }

// Answered by the volume's own device stack.
constexpr uint32_t IOCTL_VYR_GET_CONTROL_DEVICE = MakeControlCode(kVolumeDeviceType, 0xE00);

// Answered by the global control device.
constexpr uint32_t IOCTL_VYR_LIST_ACTIVE_FILTERS = MakeControlCode(kFilterDeviceType, 1001);
constexpr uint32_t IOCTL_VYR_SEND_SYNC_TAG = MakeControlCode(kFilterDeviceType, 1002);
constexpr uint32_t IOCTL_VYR_GET_VERSION = MakeControlCode(kFilterDeviceType, 1003);

// Answered by a volume's control device.
constexpr uint32_t IOCTL_VYR_CONNECT = MakeControlCode(kFilterDeviceType, 2049);
constexpr uint32_t IOCTL_START_SENDING = MakeControlCode(kFilterDeviceType, 2050);
constexpr uint32_t IOCTL_VYR_END_INTERVAL = MakeControlCode(kFilterDeviceType, 2054);
constexpr uint32_t IOCTL_VYR_CONFIRM_DELIVERY = MakeControlCode(kFilterDeviceType, 2055);
constexpr uint32_t IOCTL_VYR_GET_METRICS = MakeControlCode(kFilterDeviceType, 2056);
constexpr uint32_t IOCTL_VYR_GET_DIRTY_REGIONS = MakeControlCode(kFilterDeviceType, 2059);
constexpr uint32_t IOCTL_VYR_BEGIN_SYNC_REGIONS = MakeControlCode(kFilterDeviceType, 2060);
constexpr uint32_t IOCTL_VYR_CLEAN_SYNC_REGIONS = MakeControlCode(kFilterDeviceType, 2062);
constexpr uint32_t IOCTL_VYR_DROP_SYNC_REGIONS = MakeControlCode(kFilterDeviceType, 2063);
constexpr uint32_t IOCTL_VYR_ACTIVATE = MakeControlCode(kFilterDeviceType, 2064);
constexpr uint32_t IOCTL_VYR_DEACTIVATE = MakeControlCode(kFilterDeviceType, 2065);
constexpr uint32_t IOCTL_VYR_GET_STATUS = MakeControlCode(kFilterDeviceType, 2066);
constexpr uint32_t IOCTL_VYR_SEND_SYNC_ITEM_TAGS = MakeControlCode(kFilterDeviceType, 2067);

// The global control device, its symbolic link and the name user mode opens.
constexpr const char16_t* kGlobalControlDeviceName = u"\\Device\\VyrFilterControl";
constexpr const char16_t* kGlobalControlDeviceLink = u"\\DosDevices\\VyrFilterControl";
constexpr const char16_t* kGlobalControlDevicePath = u"\\\\.\\VyrFilterControl";
// Only the system account and administrators may open the global control device.
constexpr const char16_t* kGlobalControlDeviceSddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Device interface of the per-volume control devices: {4D8A0BD5-10B9-4244-88DE-9750BC3995C4}.
constexpr Guid kControlDeviceInterface = {
    0x4D8A0BD5, 0x10B9, 0x4244, {0x88, 0xDE, 0x97, 0x50, 0xBC, 0x39, 0x95, 0xC4}};

// Output buffer the clients pass to IOCTL_VYR_GET_CONTROL_DEVICE (the path comes back without a NUL).
constexpr uint32_t kControlDevicePathBufferSize = 4096;

// How the driver writes a GUID in its log lines.
constexpr const char* kGuidLogFormat =
    "{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}";

static_assert(IOCTL_VYR_GET_CONTROL_DEVICE == 0x00563800);
static_assert(IOCTL_VYR_LIST_ACTIVE_FILTERS == 0xCF530FA4);
static_assert(IOCTL_VYR_CONNECT == 0xCF532004);
static_assert(IOCTL_VYR_SEND_SYNC_ITEM_TAGS == 0xCF53204C);

}  // namespace vyr::filter_api
