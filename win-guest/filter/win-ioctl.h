#pragma once
// The request transport of the filter client: open device handles and synchronous device control
// requests over the filter host's device socket, with every failure turned into a WinException
// whose code is the HRESULT form of the Win32 error the request gave.
//
// Thread-safe: any thread may send on any handle; a handle carries one request at a time and makes
// concurrent senders wait their turn, so each request meets its own reply.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/windows/win-handle.h"
#include "platform/devio-client.h"
#include "platform/unique-fd.h"

namespace vyr::win_guest {

// Access rights and sharing of an open.
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kFileShareReadWrite = 0x3;

// One control request: its code and the name used in error messages.
struct IoctlRequest {
    std::uint32_t code;
    const char* name;
};

// Descriptors passed with a request, and where the descriptors of the reply go (a request that
// passes an event, as the connect request does).
struct IoctlDescriptors {
    std::span<const int> in;
    std::vector<platform::UniqueFd>* out = nullptr;
};

// Where the device socket is: platform::DefaultDeviceSocketPath() unless a test has set its own.
std::filesystem::path DeviceSocketPath();
void SetDeviceSocketPathForTesting(std::filesystem::path path);

// Opens a device. Failure throws WinException with the open's Win32 error as an HRESULT and `what`
// + the path as its message.
WinHandle OpenDevice(std::u16string_view path, std::uint32_t access, std::string_view what);

// Sends one request and returns the bytes the device placed in `out` (at most outSize). A failure
// throws WinException: "Failed to send IOCTL request '<name>' (code 0x<code>)".
std::uint64_t SendIoctl(platform::DeviceHandle& handle, const IoctlRequest& request, const void* in,
                        std::uint64_t inSize, void* out, std::uint64_t outSize,
                        const IoctlDescriptors& descriptors = {});

// The same for requests that fill their reply in portions: ERROR_MORE_DATA is no failure but
// reported as {bytes, true}; a complete answer is {bytes, false}.
std::pair<std::uint64_t, bool> SendIoctlIterated(platform::DeviceHandle& handle,
                                                 const IoctlRequest& request, const void* in,
                                                 std::uint64_t inSize, void* out,
                                                 std::uint64_t outSize);

}  // namespace vyr::win_guest
