/*
 * Carries one request to the host's control device and brings back its answer, opening a handle
 * for that call alone. The first step that fails decides the returned status, and the answer is
 * then left untouched.
 */
#include "platform/host-control.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/counted-text.h"
#include "platform/devio-client.h"

namespace vyr::platform {

bool IsHostControlDevicePath(std::u16string_view path) {
    return EqualsIgnoringAsciiCase(path, kHostControlDevicePath);
}

NtStatus SendHostControl(const std::filesystem::path& socket_path, uint32_t code,
                         std::string_view request, std::string& answer) {
    if (request.size() > kHostControlMaxBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_ptr<DeviceHandle> handle;
    // GENERIC_READ | GENERIC_WRITE, no sharing.
    const NtStatus opened =
        DeviceHandle::Open(socket_path, kHostControlDevicePath, 0xC0000000u, 0, handle);
    if (opened != STATUS_SUCCESS) {
        return opened;
    }
    // The full capacity is offered however short the answer may be, because the device refuses a
    // smaller one before it does anything.
    std::vector<uint8_t> output(kHostControlMaxBytes);
    const DeviceIoResult result = handle->Control(
        code,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
        output);
    if (result.status != STATUS_SUCCESS) {
        return result.status;
    }
    answer.assign(reinterpret_cast<const char*>(output.data()),
                  std::min<size_t>(result.bytes, output.size()));
    return STATUS_SUCCESS;
}

}  // namespace vyr::platform
