#include "platform/host-control.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/devio-client.h"

namespace vyr::platform {

namespace {

char16_t FoldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

}  // namespace

bool IsHostControlDevicePath(std::u16string_view path) {
    return path.size() == kHostControlDevicePath.size() &&
           std::equal(path.begin(), path.end(), kHostControlDevicePath.begin(),
                      [](char16_t a, char16_t b) { return FoldAscii(a) == FoldAscii(b); });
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
