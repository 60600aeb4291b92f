/*
 * Opens a device by path through the platform's device socket and sends it control requests, with
 * failures given as Win32 errors. A failed open throws, while a failed request comes back in the
 * result, so callers of SendStorageControl must look at its error field before they use the
 * output.
 */
#include "common/windows/storage/win-storage-device.h"

#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "platform/devio-client.h"
#include "platform/devio-server.h"

namespace vyr {

namespace {

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kFileShareReadWrite = 0x3;

}  // namespace

WinHandle OpenStorageDevice(const std::u16string& path, const std::string& failure) {
    std::unique_ptr<platform::DeviceHandle> handle;
    const platform::NtStatus status = platform::DeviceHandle::Open(
        platform::DefaultDeviceSocketPath(), path, kGenericRead, kFileShareReadWrite, handle);
    if (!platform::NtSuccess(status)) {
        // `failure` is joined to the quoted path directly, so it has to bring its own trailing
        // space.
        VYR_THROW_WIN32(platform::DeviceStatusToWin32(status),
                        failure + "'" + ToUtf8Lenient(path) + "'");
    }
    return WinHandle(std::move(handle));
}

StorageControlResult SendStorageControl(const WinHandle& handle, std::uint32_t code,
                                        std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output) {
    // Answered before Get() is dereferenced, so an invalid handle yields an error with zero counts
    // instead of an exception.
    if (!handle.IsValid()) {
        return StorageControlResult{platform::ERROR_INVALID_HANDLE, 0, 0};
    }
    const platform::DeviceIoResult result = handle.Get()->Control(code, input, output);
    return StorageControlResult{platform::DeviceStatusToWin32(result.status), result.bytes,
                                result.information};
}

}  // namespace vyr
