#pragma once
// Builders of the messages that the agent creates from scratch. Every builder writes a complete
// header (magic, body size, version, type, checksum fields 0, reserved fields 0); the checksummed
// ones then store the checksum of the whole message in bytes 20 to 25. Failures of the buffer
// sources pass through unchanged; a source that refuses gives std::bad_alloc.
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/blob.h"
#include "transport/message-bodies.h"
#include "transport/message.h"

namespace vyr {

struct ErrorCodeRecord {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    std::string_view message;
    std::string_view category;
};
Message BuildErrorCodeMessage(IBuffers& buffers, const ErrorCodeRecord& record);
// The code in its wire form (local errno values become the peers' generic numbering), from the
// default buffers; returns the buffer holding the whole message.
std::shared_ptr<IBuffer> BuildErrorCodeBuffer(const std::error_code& code, std::uint16_t flags);

Blob BuildTargetHelloBuffer(std::uint16_t version, std::string_view replicationId,
                            std::string_view connectionId);
Message BuildTargetHello(std::string_view replicationId, std::string_view connectionId);
Blob BuildTargetDaemonStartTransferBuffer(std::uint16_t version, std::string_view replicaPath);
// One buffer holding TARGET_HELLO {first, connectionId} and TARGET_DAEMON_START_TRANSFER {first}.
Message BuildTargetHelloDaemonStartTransfer(std::string_view first, std::string_view connectionId);
// Version-12 handshakes: TARGET_HELLO then the start transfer, the identifier in bytes 20 to 35 of
// both headers.
Message BuildV12SourceProxyStartTransfer(const V12Identifier& identifier,
                                         std::string_view replicationId,
                                         std::string_view connectionId, std::uint32_t first,
                                         std::uint32_t second);
Message BuildV12TargetProxyStartTransfer(const V12Identifier& identifier,
                                         std::string_view replicationId,
                                         std::string_view connectionId);
Message BuildV12TargetDaemonStartTransfer(const V12Identifier& identifier,
                                          std::string_view replicationId,
                                          std::string_view connectionId,
                                          std::string_view replicaPath);

struct TargetByeRecord {
    std::uint32_t byeMode = 0;
    std::uint64_t timestamp = 0;  // seconds
    std::string_view hint;
};
Message BuildTargetBye(IBuffers& buffers, const TargetByeRecord& record);
// timestamp = ticks / 10,000,000; a total length of 53 or more is reached with a zero hint, else
// the hint is empty.
Message BuildTargetByePadded(std::uint32_t byeMode, std::int64_t ticks, std::uint32_t totalLength);

// The empty microsnapshot: a 56-byte body, all zero but the metadata traffic (UNINITED_TRAFFIC).
Message BuildTargetTakeMicrosnapshot();

struct FilterStartSendingRecord {
    std::uint64_t lastPacketNumber = 0;
    std::uint32_t notTransferred = 0;
    std::vector<RouteEntry> route;
};
Message BuildFilterStartSending(IBuffers& buffers, const FilterStartSendingRecord& record);

struct HashEntry {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t>
        digest;  // 32 bytes (16 in version 12); shorter digests are zero-padded
};
Message BuildFilterPutHashes(IBuffers& buffers, std::uint32_t hashingAlgorithm,
                             const std::vector<HashEntry>& entries);
Message BuildFilterPutHashesV12(IBuffers& buffers, const std::vector<HashEntry>& entries);

struct FilterSetConfigRecord {
    std::uint32_t rpo = 0;
    std::uint32_t throttling = 0;
    std::uint32_t vmotion = 0;
    std::string_view properties;
};
Message BuildFilterSetConfig(IBuffers& buffers, const FilterSetConfigRecord& record);

Message BuildTargetCalcHashesV12(IBuffers& buffers, const std::vector<std::uint64_t>& offsets);
// Writes a TARGET_CALC_HASHES message (no checksum, bytes 20 to 35 zero) into the caller's memory,
// which holds 36 + bodySize bytes; bodySize must be at least 8 + 8 x offsets (std::length_error
// otherwise).
void WriteTargetCalcHashes(std::uint8_t* at, std::uint32_t bodySize,
                           std::uint32_t supportedHashingAlgorithms,
                           const std::vector<std::uint64_t>& offsets);

// Stores the checksum of the single-view message at `message` (header and body, `size` bytes) in
// its header.
void StoreMessageChecksum(std::uint8_t* message, std::uint64_t size);

}  // namespace vyr
