#pragma once
// The client side of device I/O: one DeviceHandle is one open handle of a device served by the filter
// host's device server (devio-server.h), standing in for CreateFile, DeviceIoControl, ReadFile and
// CloseHandle. Requests on one handle may come from several threads; the handle serialises them (one
// request and its reply at a time), so replies always meet their requests.
//
// Everything the server sends is checked before use: a reply larger than the request's capacity, or one
// that breaks the format, ends the handle, and it and every later request give STATUS_DEVICE_NOT_CONNECTED.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/unique-fd.h"
#include "platform/win-error.h"

namespace vyr::platform {

struct DeviceIoResult {
    NtStatus status = STATUS_SUCCESS;
    // As the device reported it (for a read or control request, the bytes it returned); untrusted.
    uint64_t information = 0;
    // Bytes actually placed in the caller's buffer.
    uint32_t bytes = 0;
};

class DeviceHandle {
public:
    // Connects to the server at socket_path and opens device_path. A server that is not there gives
    // STATUS_OBJECT_NAME_NOT_FOUND; otherwise the device's answer (STATUS_ACCESS_DENIED for a peer the
    // server refuses). On success out holds the handle.
    static NtStatus Open(const std::filesystem::path& socket_path, std::u16string_view device_path,
                         uint32_t desired_access, uint32_t share_access,
                         std::unique_ptr<DeviceHandle>& out);

    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // A control request: input travels to the device with fds_in; at most output.size() bytes come back
    // into output, and descriptors the device passes back are appended to fds_out (closed when null).
    DeviceIoResult Control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                           std::span<const int> fds_in = {},
                           std::vector<UniqueFd>* fds_out = nullptr);
    // A read of buffer.size() bytes at a byte offset.
    DeviceIoResult Read(uint64_t offset, std::span<uint8_t> buffer);
    // Closes the handle (the device's cleanup and close); later requests give STATUS_INVALID_HANDLE.
    void Close();

private:
    explicit DeviceHandle(UniqueFd fd);
    DeviceIoResult Exchange(int kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
                            std::span<const int> fds_in, std::span<uint8_t> output,
                            std::vector<UniqueFd>* fds_out);

    std::mutex mutex_;
    UniqueFd fd_;
    bool broken_ = false;
};

// The Win32 error a device request's status gives its caller, as DeviceIoControl reports it: success
// statuses give ERROR_SUCCESS, every other one its Win32 error (STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA).
// Its HRESULT form is HResultFromWin32 of the result.
Win32Error DeviceStatusToWin32(NtStatus status);

}  // namespace vyr::platform
