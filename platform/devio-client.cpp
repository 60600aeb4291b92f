/*
 * Carries device requests over a Unix stream socket, one connection for a handle. Open connects
 * and sends the open request, while Control and Read check sizes and encode a request head. The
 * three meet in Exchange, which holds the mutex from the first byte written to the last byte of
 * the reply, so two threads cannot interleave frames.
 */
#include "platform/devio-client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/devio-frame.h"

namespace vyr::platform {

Win32Error DeviceStatusToWin32(NtStatus status) {
    return NtSuccess(status) ? ERROR_SUCCESS : NtStatusToWin32(status);
}

DeviceHandle::DeviceHandle(UniqueFd fd) : fd_(std::move(fd)) {}

DeviceHandle::~DeviceHandle() = default;

NtStatus DeviceHandle::Open(const std::filesystem::path& socket_path, std::u16string_view device_path,
                            uint32_t desired_access, uint32_t share_access,
                            std::unique_ptr<DeviceHandle>& out) {
    const std::string path = socket_path.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The socket path must leave room for its NUL, which the memcpy below copies too. The 12 bytes
    // are the fixed fields of an open payload, ahead of two bytes for each path unit.
    if (path.empty() || path.size() >= sizeof address.sun_path ||
        device_path.size() > (kMaxOpenPayload - 12) / 2) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    while (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // Other connect errors count as an absent server, including a refused connection to a
        // socket file nobody listens on.
        return errno == EACCES || errno == EPERM ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::unique_ptr<DeviceHandle> handle(new DeviceHandle(std::move(fd)));
    const auto head = EncodeOpen({desired_access, share_access, std::u16string(device_path)});
    const DeviceIoResult result = handle->Exchange(static_cast<int>(FrameKind::Open), head, {}, {}, {},
                                                   nullptr);
    // On a refusal `out` keeps its old value and the new handle is destroyed on return.
    if (NtSuccess(result.status)) {
        out = std::move(handle);
    }
    return result.status;
}

DeviceIoResult DeviceHandle::Control(uint32_t code, std::span<const uint8_t> input,
                                     std::span<uint8_t> output, std::span<const int> fds_in,
                                     std::vector<UniqueFd>* fds_out) {
    // Sizes are checked before anything is sent, so an oversized request leaves the handle usable.
    // The 8 is the control head: code and output capacity.
    if (output.size() > kMaxFramePayload - kReplyHeaderBytes ||
        input.size() > kMaxFramePayload - 8 || fds_in.size() > kMaxFrameFds) {
        return {STATUS_INVALID_PARAMETER, 0, 0};
    }
    const auto head = EncodeControlHead(code, static_cast<uint32_t>(output.size()));
    return Exchange(static_cast<int>(FrameKind::Control), head, input, fds_in, output, fds_out);
}

DeviceIoResult DeviceHandle::Read(uint64_t offset, std::span<uint8_t> buffer) {
    if (buffer.size() > kMaxFramePayload - kReplyHeaderBytes) {
        return {STATUS_INVALID_PARAMETER, 0, 0};
    }
    const auto head = EncodeRead({offset, static_cast<uint32_t>(buffer.size())});
    return Exchange(static_cast<int>(FrameKind::Read), head, {}, {}, buffer, nullptr);
}

// Waits for a request in progress, since Exchange holds the same mutex; it cannot interrupt one
// that is blocked.
void DeviceHandle::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_.Reset();
}

DeviceIoResult DeviceHandle::Exchange(int kind, std::span<const uint8_t> head,
                                      std::span<const uint8_t> body, std::span<const int> fds_in,
                                      std::span<uint8_t> output, std::vector<UniqueFd>* fds_out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fd_.Valid()) {
        return {STATUS_INVALID_HANDLE, 0, 0};
    }
    if (broken_) {
        return {STATUS_DEVICE_NOT_CONNECTED, 0, 0};
    }
    // After a partial write or read the stream may stand inside a frame, and a later reply could
    // not be matched to its request. The descriptor stays open until Close, so later requests see
    // `broken_` and not an invalid handle.
    auto fail = [this] {
        broken_ = true;
        ::shutdown(fd_.Get(), SHUT_RDWR);
        return DeviceIoResult{STATUS_DEVICE_NOT_CONNECTED, 0, 0};
    };
    if (!WriteFrame(fd_.Get(), static_cast<FrameKind>(kind), head, body, fds_in)) {
        return fail();
    }
    // The reply's data go straight into the caller's buffer; nothing larger than it is accepted.
    FrameHeader frame;
    std::vector<UniqueFd> fds;
    std::string detail;
    // A 512-byte buffer gives a limit of 528: frame lengths 16 to 528 pass, so `bytes` below lies
    // between 0 and 512 and neither the subtraction nor `first` goes out of range.
    const auto limit = static_cast<uint32_t>(kReplyHeaderBytes + output.size());
    if (ReadFrameHeader(fd_.Get(), limit, frame, fds, detail) != FrameReadResult::Ok ||
        frame.kind != FrameKind::Reply || frame.length < kReplyHeaderBytes) {
        return fail();
    }
    uint8_t reply_head[kReplyHeaderBytes];
    ReplyHeader header;
    const size_t bytes = frame.length - kReplyHeaderBytes;
    if (ReadFramePayload(fd_.Get(), frame, 0, reply_head, detail) != FrameReadResult::Ok ||
        !DecodeReplyHead(reply_head, header, detail) ||
        ReadFramePayload(fd_.Get(), frame, kReplyHeaderBytes, output.first(bytes), detail) !=
            FrameReadResult::Ok) {
        return fail();
    }
    if (fds_out != nullptr) {
        for (auto& fd : fds) {
            fds_out->push_back(std::move(fd));
        }
    }
    // A failure status from the device is still a complete exchange: its data are delivered and
    // the handle stays usable.
    return {header.status, header.information, static_cast<uint32_t>(bytes)};
}

}  // namespace vyr::platform
