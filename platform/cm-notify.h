#pragma once
// Device notifications in the shape of the configuration manager's calls (CM_Register_Notification,
// CM_Unregister_Notification, CM_MapCrToWin32Err), fed by the filter host's storage events
// (storage-events.h).
//
// A registration is for a device interface class (arrivals and removals of its interfaces) or for
// one open device (its removal and its custom events). The process holds one subscription of the
// events device while any registration exists; one thread of its own calls the callbacks, one event
// at a time:
// - an interface arriving: ARRIVAL to the registrations of its class;
// - an interface leaving: REMOVECOMPLETE to the registrations of that device, then REMOVAL to those
//   of its class;
// - a device's custom event: CUSTOMEVENT with the event's GUID to the registrations of that device.
// A device is named by the path it was opened with, compared without regard to ASCII case; in
// place of the system's handle-to-device link, a device registration carries that path next to the
// handle. Events that happened while no host answered, or that the host dropped because the
// subscriber fell behind, are not reported (the latter is written to the log sink).
//
// Thread-safe. When CM_Unregister_Notification returns, the registration's callback does not run
// and will not run again, unless it was called from that callback.
#include <cstdint>
#include <string>

#include "platform/devio-client.h"
#include "platform/log-sink.h"
#include "platform/storage-events.h"
#include "platform/win-error.h"

namespace vyr::platform {

using ConfigRet = uint32_t;
inline constexpr ConfigRet CR_SUCCESS = 0x00;
inline constexpr ConfigRet CR_OUT_OF_MEMORY = 0x02;
inline constexpr ConfigRet CR_INVALID_POINTER = 0x03;
inline constexpr ConfigRet CR_INVALID_FLAG = 0x04;
inline constexpr ConfigRet CR_FAILURE = 0x13;
inline constexpr ConfigRet CR_INVALID_DATA = 0x1F;

enum class CmNotifyFilterType : uint32_t {
    DeviceInterface = 0,
    DeviceHandle = 1,
    DeviceInstance = 2,
};

enum CmNotifyAction : uint32_t {
    CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
    CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL = 1,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVE = 2,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED = 3,
    CM_NOTIFY_ACTION_DEVICEREMOVEPENDING = 4,
    CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE = 5,
    CM_NOTIFY_ACTION_DEVICECUSTOMEVENT = 6,
};

// The size the system's filter record has; a filter must say it.
inline constexpr uint32_t kCmNotifyFilterSize = 416;

struct CmNotifyFilter {
    uint32_t size = kCmNotifyFilterSize;
    uint32_t flags = 0;  // none are known
    CmNotifyFilterType filterType = CmNotifyFilterType::DeviceInterface;
    EventGuid classGuid;             // DeviceInterface
    DeviceHandle* target = nullptr;  // DeviceHandle: an open handle of the device ...
    std::u16string targetPath;       // ... and the path it was opened with
};

struct CmNotifyEventData {
    CmNotifyFilterType filterType = CmNotifyFilterType::DeviceInterface;
    EventGuid classGuid;          // DeviceInterface: the interface's class
    std::u16string symbolicLink;  // DeviceInterface: the interface's path
    EventGuid eventGuid;          // DeviceHandle, custom events: the event
};

class CmNotification;

// The callback's result is ignored (the system reads it only for query-remove).
using CmNotifyCallback = uint32_t (*)(CmNotification* notification, void* context, uint32_t action,
                                      const CmNotifyEventData* data, uint32_t dataSize);

// CR_INVALID_POINTER for a null filter, callback or out; CR_INVALID_DATA for a filter of the wrong
// size, an instance filter or a device filter without a handle or path; CR_INVALID_FLAG for flags.
ConfigRet CM_Register_Notification(const CmNotifyFilter* filter, void* context,
                                   CmNotifyCallback callback, CmNotification** out);
// CR_INVALID_POINTER for null or a registration that is not (or no longer) there.
ConfigRet CM_Unregister_Notification(CmNotification* notification);

// The Win32 error of a configuration manager result; `defaultError` for results without one.
Win32Error CM_MapCrToWin32Err(ConfigRet result, Win32Error defaultError);

// Where the notification thread reports events it could not deliver; by default standard error.
void SetCmNotifyLogSink(LogSink sink);

}  // namespace vyr::platform
