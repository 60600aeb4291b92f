/*
 * Moves frames over a stream socket and translates their payloads to and from bytes. A frame is a
 * kind word and a length word, then the payload; descriptors travel with its first bytes. A reader
 * calls ReadFrameHeader, then takes the whole payload with ReadFramePayload before the next
 * header, or has ReadFrame do both. WriteFrame sends the counterpart, and the Encode and Decode
 * functions agree on the field offsets within each payload.
 */
#include "platform/devio-frame.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/little-endian.h"

namespace vyr::platform {
namespace {

// Tested on the raw word before it is cast, so a header that was read successfully holds one of
// the four enumerators.
bool IsKnownKind(uint32_t kind) {
    return kind == static_cast<uint32_t>(FrameKind::Open) ||
           kind == static_cast<uint32_t>(FrameKind::Control) ||
           kind == static_cast<uint32_t>(FrameKind::Read) ||
           kind == static_cast<uint32_t>(FrameKind::Reply);
}

// Takes the descriptors out of a received message's control data.
bool CollectFds(msghdr& message, std::vector<UniqueFd>& fds) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // `cmsg_len` counts the control header as well. Where CMSG_LEN(0) is 16, a length of 24
        // means two 4-byte descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            // Copied bytewise because the control data need not be aligned for an int.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    // Checked only after the descriptors have owners, so a refused message does not leak them.
    // MSG_CTRUNC shows that the kernel dropped some for lack of room; the count also covers
    // descriptors gathered over several short reads of one header.
    return (message.msg_flags & MSG_CTRUNC) == 0 && fds.size() <= kMaxFrameFds;
}

}  // namespace

// Asks for no more than the header's remaining bytes, so the payload stays in the socket for the
// caller to place. `out` is written only on Ok, and `detail` is left alone on Closed.
FrameReadResult ReadFrameHeader(int fd, uint32_t max_payload, FrameHeader& out,
                                std::vector<UniqueFd>& fds, std::string& detail) {
    fds.clear();
    uint8_t header[kFrameHeaderBytes];
    size_t got = 0;
    while (got < sizeof header) {
        // recvmsg overwrites the message's lengths and flags, so the control buffer and msghdr are
        // set up afresh for each attempt.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
        iovec io{header + got, sizeof header - got};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            detail = std::string("receive failed: ") + std::strerror(errno);
            return FrameReadResult::Failed;
        }
        if (!CollectFds(message, fds)) {
            detail = "more than " + std::to_string(kMaxFrameFds) + " descriptors in one frame";
            return FrameReadResult::Malformed;
        }
        if (n == 0) {
            // An end of stream before the first byte is an orderly close between frames; after,
            // say, 3 bytes it is a truncated header.
            if (got == 0 && fds.empty()) {
                return FrameReadResult::Closed;
            }
            detail = "truncated frame: header of " + std::to_string(got) + " of " +
                     std::to_string(sizeof header) + " bytes";
            return FrameReadResult::Malformed;
        }
        got += static_cast<size_t>(n);
    }
    const uint32_t kind = LoadLe32(header);
    const uint32_t length = LoadLe32(header + 4);
    if (!IsKnownKind(kind)) {
        detail = "unknown frame kind " + std::to_string(kind);
        return FrameReadResult::Malformed;
    }
    // Refused before any payload is read, so callers can size a buffer from the length without
    // exceeding their own limit.
    if (length > max_payload) {
        detail = FrameKindName(kind) + " payload of " + std::to_string(length) +
                 " bytes exceeds the limit of " + std::to_string(max_payload);
        return FrameReadResult::Malformed;
    }
    out.kind = static_cast<FrameKind>(kind);
    out.length = length;
    return FrameReadResult::Ok;
}

// Fills `out` completely or fails; an empty span succeeds without touching the socket. `offset`
// does not seek: it only makes the error text count from the payload's start, so pieces must be
// read in order. With offset 16 and 100 bytes read of a 528-byte payload, the text says 116 of
// 528.
FrameReadResult ReadFramePayload(int fd, const FrameHeader& header, size_t offset,
                                 std::span<uint8_t> out, std::string& detail) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            detail = std::string("receive failed: ") + std::strerror(errno);
            return FrameReadResult::Failed;
        }
        if (n == 0) {
            detail = "truncated frame: " + FrameKindName(static_cast<uint32_t>(header.kind)) +
                     " payload of " + std::to_string(offset + done) + " of " +
                     std::to_string(header.length) + " bytes";
            return FrameReadResult::Malformed;
        }
        done += static_cast<size_t>(n);
    }
    return FrameReadResult::Ok;
}

FrameReadResult ReadFrame(int fd, uint32_t max_payload, Frame& out, std::string& detail) {
    out.payload.clear();
    FrameHeader header;
    if (const auto result = ReadFrameHeader(fd, max_payload, header, out.fds, detail);
        result != FrameReadResult::Ok) {
        return result;
    }
    out.kind = header.kind;
    // If the payload read then fails, the vector keeps its full size with only part of it
    // received, so its contents count only on Ok.
    out.payload.resize(header.length);
    return ReadFramePayload(fd, header, 0, out.payload, detail);
}

// Sends the whole frame or returns false with the reason in errno. After a failed send part of the
// frame may already be out, so the connection cannot carry another frame.
bool WriteFrame(int fd, FrameKind kind, std::span<const uint8_t> head, std::span<const uint8_t> body,
                std::span<const int> fds) {
    const uint64_t length = head.size() + body.size();
    if (length > UINT32_MAX || fds.size() > kMaxFrameFds) {
        errno = EMSGSIZE;
        return false;
    }
    // Frame header and head are joined in one small buffer, while the body is sent from the
    // caller's memory without a copy.
    std::vector<uint8_t> first;
    first.reserve(kFrameHeaderBytes + head.size());
    AppendLe32(first, static_cast<uint32_t>(kind));
    AppendLe32(first, static_cast<uint32_t>(length));
    first.insert(first.end(), head.begin(), head.end());

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)] = {};
    const uint8_t* parts[2] = {first.data(), body.data()};
    size_t left[2] = {first.size(), body.size()};
    bool fds_sent = fds.empty();
    while (left[0] + left[1] > 0) {
        iovec io[2];
        int count = 0;
        for (int i = 0; i < 2; ++i) {
            if (left[i] > 0) {
                io[count++] = {const_cast<uint8_t*>(parts[i]), left[i]};
            }
        }
        msghdr message{};
        message.msg_iov = io;
        message.msg_iovlen = static_cast<size_t>(count);
        if (!fds_sent) {
            message.msg_control = control;
            // The length must be set before CMSG_FIRSTHDR, which gives null when the control area
            // is too small for a header.
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Even a short send has delivered the descriptors, and attaching them again would give the
        // peer duplicates.
        fds_sent = true;
        // Advances past what was sent. With 16 and 100 bytes left and 40 accepted, the first part
        // is used up, the body moves on by 24, and the next turn sends its remaining 76.
        for (int i = 0; i < 2 && n > 0; ++i) {
            const size_t used = std::min(left[i], static_cast<size_t>(n));
            parts[i] += used;
            left[i] -= used;
            n -= static_cast<ssize_t>(used);
        }
    }
    return true;
}

std::vector<uint8_t> EncodeOpen(const OpenRequest& request) {
    std::vector<uint8_t> out;
    AppendLe32(out, request.desired_access);
    AppendLe32(out, request.share_access);
    // The length is in bytes and no NUL is sent: an 18-unit path gives 36, and a payload of 48
    // bytes.
    AppendLe32(out, static_cast<uint32_t>(request.path.size() * 2));
    AppendUtf16Le(out, request.path);
    return out;
}

// Only the fixed part; the input follows as WriteFrame's `body`, and DecodeControl sees both as
// one payload.
std::vector<uint8_t> EncodeControlHead(uint32_t code, uint32_t output_capacity) {
    std::vector<uint8_t> out;
    AppendLe32(out, code);
    AppendLe32(out, output_capacity);
    return out;
}

std::vector<uint8_t> EncodeRead(const ReadRequest& request) {
    std::vector<uint8_t> out;
    AppendLe64(out, request.offset);
    AppendLe32(out, request.length);
    return out;
}

std::vector<uint8_t> EncodeReplyHead(const ReplyHeader& reply) {
    std::vector<uint8_t> out;
    AppendLe32(out, static_cast<uint32_t>(reply.status));
    // A filler word that puts `information` at offset 8, where DecodeReplyHead loads it; the
    // decoder does not look at the filler.
    AppendLe32(out, 0);
    AppendLe64(out, reply.information);
    return out;
}

bool DecodeOpen(std::span<const uint8_t> payload, OpenRequest& out, std::string& detail) {
    if (payload.size() < 12) {
        detail = "OPEN payload of " + std::to_string(payload.size()) + " bytes, expected at least 12";
        return false;
    }
    const uint32_t path_bytes = LoadLe32(&payload[8]);
    // The stated length must match the rest exactly: a 48-byte payload has to say 36. Zero is
    // accepted and gives an empty path. `out` is untouched on failure.
    if (path_bytes % 2 != 0 || path_bytes != payload.size() - 12) {
        detail = "OPEN path of " + std::to_string(path_bytes) + " bytes in a payload of " +
                 std::to_string(payload.size()) + " bytes";
        return false;
    }
    out.desired_access = LoadLe32(&payload[0]);
    out.share_access = LoadLe32(&payload[4]);
    out.path = FromUtf16Le(payload.subspan(12));
    return true;
}

bool DecodeControl(std::span<const uint8_t> payload, ControlRequest& out, std::string& detail) {
    if (payload.size() < 8) {
        detail = "CONTROL payload of " + std::to_string(payload.size()) +
                 " bytes, expected at least 8";
        return false;
    }
    out.code = LoadLe32(&payload[0]);
    out.output_capacity = LoadLe32(&payload[4]);
    // A view into `payload`, not a copy, so the payload must outlive the request.
    out.input = payload.subspan(8);
    // The reply's 16-byte head and its data must fit one frame. `out` is already filled here, so
    // its fields mean nothing when the result is false.
    if (out.output_capacity > kMaxFramePayload - kReplyHeaderBytes) {
        detail = "CONTROL output capacity of " + std::to_string(out.output_capacity) +
                 " bytes exceeds the limit of " +
                 std::to_string(kMaxFramePayload - kReplyHeaderBytes);
        return false;
    }
    return true;
}

bool DecodeRead(std::span<const uint8_t> payload, ReadRequest& out, std::string& detail) {
    if (payload.size() != 12) {
        detail = "READ payload of " + std::to_string(payload.size()) + " bytes, expected 12";
        return false;
    }
    out.offset = LoadLe64(&payload[0]);
    out.length = LoadLe32(&payload[8]);
    // The same reply limit as for a control request; a length of zero and any offset pass.
    if (out.length > kMaxFramePayload - kReplyHeaderBytes) {
        detail = "READ length of " + std::to_string(out.length) + " bytes exceeds the limit of " +
                 std::to_string(kMaxFramePayload - kReplyHeaderBytes);
        return false;
    }
    return true;
}

bool DecodeReplyHead(std::span<const uint8_t> payload, ReplyHeader& out, std::string& detail) {
    // Bytes beyond the head are allowed, since reply data may follow it.
    if (payload.size() < kReplyHeaderBytes) {
        detail = "REPLY payload of " + std::to_string(payload.size()) +
                 " bytes, expected at least 16";
        return false;
    }
    out.status = static_cast<NtStatus>(LoadLe32(&payload[0]));
    out.information = LoadLe64(&payload[8]);
    return true;
}

std::string FrameKindName(uint32_t kind) {
    switch (kind) {
        case static_cast<uint32_t>(FrameKind::Open):
            return "OPEN";
        case static_cast<uint32_t>(FrameKind::Control):
            return "CONTROL";
        case static_cast<uint32_t>(FrameKind::Read):
            return "READ";
        case static_cast<uint32_t>(FrameKind::Reply):
            return "REPLY";
        default:
            return "kind " + std::to_string(kind);
    }
}

}  // namespace vyr::platform
