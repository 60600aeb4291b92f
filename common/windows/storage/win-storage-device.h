#pragma once
// Opening volume and disk devices and sending them control requests, with the Win32 result of each
// request as DeviceIoControl gives it.
#include <cstdint>
#include <span>
#include <string>

#include "common/windows/win-handle.h"
#include "platform/win-error.h"

namespace vyr {

struct StorageControlResult {
    platform::Win32Error error = platform::ERROR_SUCCESS;
    std::uint32_t bytes = 0;        // bytes placed in the output buffer
    std::uint64_t information = 0;  // what the device reported, untrusted
};

// Opens `path` for reading, shared for reading and writing. Throws WinException `failure` +
// "'<path>'" with the open's Win32 error.
WinHandle OpenStorageDevice(const std::u16string& path, const std::string& failure);

StorageControlResult SendStorageControl(const WinHandle& handle, std::uint32_t code,
                                        std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output);

}  // namespace vyr
