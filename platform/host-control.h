#pragma once
// The filter host's control device "\\.\VyrHostControl": a volume (with its disk) plugged into the
// running host, and one unplugged, by request of an administrator's command.
//
// Requests are control requests whose input is a UTF-8 JSON document:
//   kIoctlHostAttach  {"baseDirectory": "<absolute directory>",
//                      "description": {"disks": [...], "volumes": [...]}}
//                     the disks and volumes in the machine description's format; relative disk
//                     paths are taken from baseDirectory;
//   kIoctlHostDetach  {"volume": "<volume GUID>"};
//   kIoctlHostVolumeState  {"volume": "<volume GUID>", "state": "stop" or "start"}: the volume's
//                     stack stopped (as a detach) or started again (as an attach), as the device
//                     installer restarts a device whose filter list changed. The store volume is
//                     in use and never stopped: its answer says so with "rebootRequired": true.
// The answer is STATUS_SUCCESS with a UTF-8 JSON document: {"result": "<what was done>"} or
// {"error": "<why nothing was done>"} (a volume-state answer also carries "rebootRequired"); STATUS_INVALID_DEVICE_REQUEST for another code and
// STATUS_INVALID_PARAMETER for a request larger than kHostControlMaxBytes and
// STATUS_BUFFER_TOO_SMALL for an output capacity smaller than kHostControlMaxBytes, both before
// anything is done, or when the answer does not fit.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win-error.h"

namespace vyr::platform {

inline constexpr std::u16string_view kHostControlDevicePath = u"\\\\.\\VyrHostControl";

// Device type FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_WRITE_ACCESS.
constexpr uint32_t kIoctlHostAttach = (0x22u << 16) | (2u << 14) | (0x904u << 2);
constexpr uint32_t kIoctlHostDetach = (0x22u << 16) | (2u << 14) | (0x905u << 2);
constexpr uint32_t kIoctlHostVolumeState = (0x22u << 16) | (2u << 14) | (0x908u << 2);

// The largest request and answer.
constexpr uint32_t kHostControlMaxBytes = 1u << 20;

// True for the control device's path (compared without regard to ASCII case).
bool IsHostControlDevicePath(std::u16string_view path);

// Sends one request to the host at socket_path. Returns the open's or the request's status
// (STATUS_OBJECT_NAME_NOT_FOUND when no host answers); on STATUS_SUCCESS `answer` holds the
// device's answer.
NtStatus SendHostControl(const std::filesystem::path& socket_path, uint32_t code,
                         std::string_view request, std::string& answer);

}  // namespace vyr::platform
