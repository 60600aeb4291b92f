#pragma once
// Result codes shared by the driver and its clients, and the NTSTATUS value each one stands for.
#include <cstdint>

namespace vyr::filter_api {

enum class FilterMessageStatus : uint32_t {
    Success = 0,
    ProtocolNotSupported = 1,
    InvalidMessage = 2,
    InvalidBufferSize = 3,
    // A record shorter than its fixed part or than its declared count needs.
    BufferTooSmall = 4,
    BufferOverflow = 5,
    // A declared count whose byte size does not fit in 64 bits.
    IntegerOverflow = 6,
    ObjectTypeMismatch = 7,
    ChecksumMismatch = 8,
};

constexpr uint32_t kFilterMessageStatusCount = 9;

// NTSTATUS (as a signed 32-bit value) of each result code, indexed by the code.
constexpr int32_t FilterMessageStatusTable[kFilterMessageStatusCount] = {
    static_cast<int32_t>(0x00000000u),  // success
    static_cast<int32_t>(0xC000A013u),  // protocol not supported
    static_cast<int32_t>(0xC0000702u),  // invalid message
    static_cast<int32_t>(0xC0000206u),  // invalid buffer size
    static_cast<int32_t>(0xC0000023u),  // buffer too small
    static_cast<int32_t>(0x80000005u),  // buffer overflow
    static_cast<int32_t>(0xC0000095u),  // integer overflow
    static_cast<int32_t>(0xC0000024u),  // object type mismatch
    static_cast<int32_t>(0xC0000221u),  // checksum mismatch
};

constexpr int32_t ToNtStatus(FilterMessageStatus status) {
    return FilterMessageStatusTable[static_cast<uint32_t>(status)];
}

constexpr const char* FilterMessageStatusName(FilterMessageStatus status) {
    switch (status) {
        case FilterMessageStatus::Success: return "success";
        case FilterMessageStatus::ProtocolNotSupported: return "protocol not supported";
        case FilterMessageStatus::InvalidMessage: return "invalid message";
        case FilterMessageStatus::InvalidBufferSize: return "invalid buffer size";
        case FilterMessageStatus::BufferTooSmall: return "buffer too small";
        case FilterMessageStatus::BufferOverflow: return "buffer overflow";
        case FilterMessageStatus::IntegerOverflow: return "integer overflow";
        case FilterMessageStatus::ObjectTypeMismatch: return "object type mismatch";
        case FilterMessageStatus::ChecksumMismatch: return "checksum mismatch";
    }
    return "unknown";
}

}  // namespace vyr::filter_api
