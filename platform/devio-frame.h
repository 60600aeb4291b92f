#pragma once
// The device-I/O wire format between the filter host's device server and its clients: one Unix stream
// connection is one open handle. Every frame is an 8-byte header {u32 kind, u32 payload bytes} followed by
// the payload, little-endian; file descriptors travel with a frame as SCM_RIGHTS attached to its first byte.
//
//   OPEN    (client, first frame only): u32 desired access, u32 share access, u32 path bytes,
//           UTF-16LE device path
//   CONTROL (client): u32 control code, u32 output capacity, input bytes
//   READ    (client): u64 byte offset, u32 length
//   REPLY   (server, one per request): i32 NTSTATUS, u32 zero, u64 information, output bytes
//
// Everything read from the other side is untrusted: lengths are checked against the reader's limit before
// any allocation, and a frame that breaks the format ends the connection. Thread-safe: pure functions over
// descriptors; one thread reads and one writes a connection at a time.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique-fd.h"
#include "platform/win-error.h"

namespace vyr::platform {

enum class FrameKind : uint32_t {
    Open = 1,
    Control = 2,
    Read = 3,
    Reply = 0x81,
};

constexpr size_t kFrameHeaderBytes = 8;
// The largest payload either side accepts: control buffers and reads of up to 64 MiB.
constexpr uint32_t kMaxFramePayload = 64u << 20;
// An OPEN frame is small (a device path of at most 32767 UTF-16 units); it is read before the peer is
// known to be allowed in, so its own limit keeps a stranger from making the server allocate much.
constexpr uint32_t kMaxOpenPayload = 12 + 2 * 32767;
// File descriptors one frame may carry.
constexpr size_t kMaxFrameFds = 4;

struct Frame {
    FrameKind kind = FrameKind::Reply;
    std::vector<uint8_t> payload;
    std::vector<UniqueFd> fds;
};

enum class FrameReadResult {
    Ok,
    Closed,     // the peer closed the connection between frames
    Malformed,  // the frame broke the format (detail says how); the connection must be closed
    Failed,     // the connection failed (detail says how)
};

// Reads one whole frame, refusing a payload above max_payload before allocating it. detail receives a
// description of any failure ("payload of 4294967295 bytes exceeds the limit of 67108864" ...).
FrameReadResult ReadFrame(int fd, uint32_t max_payload, Frame& out, std::string& detail);

// The same in two steps, for a reader that places the payload itself: the header (checked against
// max_payload) with the descriptors that came with it, then exactly out.size() bytes of the payload, of
// which offset bytes were read before (for the truncation message).
struct FrameHeader {
    FrameKind kind = FrameKind::Reply;
    uint32_t length = 0;
};
FrameReadResult ReadFrameHeader(int fd, uint32_t max_payload, FrameHeader& out,
                                std::vector<UniqueFd>& fds, std::string& detail);
FrameReadResult ReadFramePayload(int fd, const FrameHeader& header, size_t offset,
                                 std::span<uint8_t> out, std::string& detail);

// Writes one frame made of head and body (the payload is head followed by body) with fds attached.
// Returns false when the connection failed (errno tells why). Never raises SIGPIPE.
bool WriteFrame(int fd, FrameKind kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
                std::span<const int> fds = {});

// Payload records.
struct OpenRequest {
    uint32_t desired_access = 0;
    uint32_t share_access = 0;
    std::u16string path;
};
struct ControlRequest {
    uint32_t code = 0;
    uint32_t output_capacity = 0;
    std::span<const uint8_t> input;  // a view into the frame's payload
};
struct ReadRequest {
    uint64_t offset = 0;
    uint32_t length = 0;
};
struct ReplyHeader {
    NtStatus status = STATUS_SUCCESS;
    uint64_t information = 0;
};
constexpr size_t kReplyHeaderBytes = 16;

std::vector<uint8_t> EncodeOpen(const OpenRequest& request);
std::vector<uint8_t> EncodeControlHead(uint32_t code, uint32_t output_capacity);
std::vector<uint8_t> EncodeRead(const ReadRequest& request);
std::vector<uint8_t> EncodeReplyHead(const ReplyHeader& reply);

// Decoders: false (with detail) when the payload does not hold a well-formed record.
bool DecodeOpen(std::span<const uint8_t> payload, OpenRequest& out, std::string& detail);
bool DecodeControl(std::span<const uint8_t> payload, ControlRequest& out, std::string& detail);
bool DecodeRead(std::span<const uint8_t> payload, ReadRequest& out, std::string& detail);
bool DecodeReplyHead(std::span<const uint8_t> payload, ReplyHeader& out, std::string& detail);

// The frame kind's name for log lines ("OPEN", "CONTROL", "READ", "REPLY", or the number).
std::string FrameKindName(uint32_t kind);

}  // namespace vyr::platform
