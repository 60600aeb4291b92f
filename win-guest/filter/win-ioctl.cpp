/*
 * Opens devices through the device socket and sends control requests on the resulting handles,
 * turning failed statuses into exceptions. Both send functions go through one exchange helper that
 * yields a byte count and a Win32 error, and differ in how they treat ERROR_MORE_DATA. The socket
 * path is looked up at each open, so an override affects later opens and leaves handles already
 * open as they are.
 */
#include "win-guest/filter/win-ioctl.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/utf16.h"
#include "common/windows/win-exception.h"
#include "platform/devio-server.h"
#include "platform/win-error.h"

namespace vyr::win_guest {
namespace {

// A function-local static is built on first use, so the mutex exists even when another file's
// static initialiser asks for the path.
std::mutex& SocketPathMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and written with SocketPathMutex held; an empty path means that no override is set.
std::filesystem::path& SocketPathOverride() {
    static std::filesystem::path path;
    return path;
}

// Gives lowercase digits without a prefix: 0x22C004 becomes "22c004". A 32-bit value needs at most
// 8 digits and a terminator, so 16 bytes suffice.
std::string HexCode(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", code);
    return text;
}

[[noreturn]] void ThrowRequestFailure(platform::Win32Error error, const IoctlRequest& request) {
    ThrowWinException(platform::HResultFromWin32(error),
                      "Failed to send IOCTL request '" + std::string(request.name) + "' (code 0x" +
                          HexCode(request.code) + ")",
                      VYR_HERE);
}

// The device-I/O exchange behind DeviceIoControl. The socket transport completes every request
// before it returns, so there is never a pending request to wait for.
std::pair<std::uint64_t, platform::Win32Error> Exchange(platform::DeviceHandle& handle,
                                                        const IoctlRequest& request, const void* in,
                                                        std::uint64_t inSize, void* out,
                                                        std::uint64_t outSize,
                                                        const IoctlDescriptors& descriptors) {
    const auto* input = static_cast<const std::uint8_t*>(in);
    auto* output = static_cast<std::uint8_t*>(out);
    // A null pointer becomes an empty span whatever size came with it, because a span over null
    // with a non-zero length would be invalid.
    const platform::DeviceIoResult result = handle.Control(
        request.code, std::span(input, input != nullptr ? inSize : 0),
        std::span(output, output != nullptr ? outSize : 0), descriptors.in, descriptors.out);
    return {result.bytes, platform::DeviceStatusToWin32(result.status)};
}

}  // namespace

std::filesystem::path DeviceSocketPath() {
    std::lock_guard lock(SocketPathMutex());
    const std::filesystem::path& path = SocketPathOverride();
    // The returned path is built before the lock is released, so a concurrent override cannot
    // change it halfway through the copy.
    return path.empty() ? platform::DefaultDeviceSocketPath() : path;
}

void SetDeviceSocketPathForTesting(std::filesystem::path path) {
    std::lock_guard lock(SocketPathMutex());
    SocketPathOverride() = std::move(path);
}

WinHandle OpenDevice(std::u16string_view path, std::uint32_t access, std::string_view what) {
    std::unique_ptr<platform::DeviceHandle> handle;
    const platform::NtStatus status =
        platform::DeviceHandle::Open(DeviceSocketPath(), path, access, kFileShareReadWrite, handle);
    if (!platform::NtSuccess(status) || !handle) {
        ThrowWinException(platform::HResultFromWin32(platform::NtStatusToWin32(status)),
                          std::string(what) + ToUtf8Lenient(path), VYR_HERE);
    }
    return WinHandle(std::move(handle));
}

std::uint64_t SendIoctl(platform::DeviceHandle& handle, const IoctlRequest& request, const void* in,
                        std::uint64_t inSize, void* out, std::uint64_t outSize,
                        const IoctlDescriptors& descriptors) {
    const auto [bytes, error] = Exchange(handle, request, in, inSize, out, outSize, descriptors);
    // ERROR_MORE_DATA counts as a failure here, and the byte count is then lost with the
    // exception; requests answered in portions need SendIoctlIterated.
    if (error != platform::ERROR_SUCCESS) {
        ThrowRequestFailure(error, request);
    }
    return bytes;
}

std::pair<std::uint64_t, bool> SendIoctlIterated(platform::DeviceHandle& handle,
                                                 const IoctlRequest& request, const void* in,
                                                 std::uint64_t inSize, void* out,
                                                 std::uint64_t outSize) {
    const auto [bytes, error] = Exchange(handle, request, in, inSize, out, outSize, {});
    // This test must come before the general one, which would otherwise throw and lose the
    // portion. The count tells the caller how much of `out` is filled.
    if (error == platform::ERROR_MORE_DATA) {
        return {bytes, true};
    }
    if (error != platform::ERROR_SUCCESS) {
        ThrowRequestFailure(error, request);
    }
    return {bytes, false};
}

}  // namespace vyr::win_guest
