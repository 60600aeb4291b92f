#pragma once
// The body checks driven by arbitrary bytes: the fuzz target and the corpus replay test share this.
// Input: u16 type, u8 version selector (odd: version 12), then the body. The body is copied into a
// buffer of exactly its size, so a read past it is caught by AddressSanitizer.
#include <cstdint>
#include <cstring>

#include "transport/message-builders.h"
#include "transport/message-text.h"
#include "transport/message-validators.h"

namespace vyr {

// Returns false when a check that passed let a consumer read outside the body.
inline bool ExerciseMessageValidators(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return true;
    }
    const std::uint16_t type = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const std::uint16_t version =
        (data[2] & 1) != 0 ? PROTOCOL_VERSION_V12 : PROTOCOL_VERSION_CURRENT;
    const std::uint64_t bodySize = size - 3;
    auto buffer = GetDefaultBuffers()->Create(StreamMessageHeader::kSize + bodySize);
    StreamMessageHeader header;
    header.type = type;
    header.version = version;
    header.bodySize = bodySize;
    header.Write(buffer->Data());
    if (bodySize != 0) {
        std::memcpy(buffer->Data() + StreamMessageHeader::kSize, data + 3, bodySize);
    }
    const Message message = Message::FromBuffer(buffer);
    const IBuffer::Type body = message.Body();

    ProtocolTypeValidator<SupportedProtocolTypes>::Validate(type, body);
    ProtocolTypeValidator<iof::v12::SupportedProtocolTypes>::Validate(type, body);
    std::uint64_t walked = 0;
    const bool transactions =
        type == protocol::TARGET_TAKE_TRANSACTION || type == protocol::TARGET_DISK_BLOCK;
    if (TransactionValidator::Validate(body, protocol::TARGET_TAKE_TRANSACTION) && transactions) {
        ForEachTransaction(
            message, [&](const std::uint8_t*, std::uint64_t offset, std::uint32_t dataSize,
                         std::uint8_t zero) { walked = offset + 37 + (zero == 0 ? dataSize : 0); });
        if (walked != bodySize) {
            return false;
        }
    }
    if (ValidateTargetTakeMicrosnapshot(body, version) && version == PROTOCOL_VERSION_CURRENT) {
        // A consumer of a valid microsnapshot reads each entry's bytes from the data after the
        // entries.
        const auto prefix = ReadBody<ProtocolTargetTakeMicrosnapshot>(body);
        if ((prefix.flags & 5) == 0) {
            const std::uint64_t dataAt =
                ProtocolTargetTakeMicrosnapshot::kPrefixSize +
                MicrosnapshotMetadataEntry::kSize * std::uint64_t{prefix.meta.count};
            volatile std::uint8_t sink = 0;
            for (std::uint32_t i = 0; i < prefix.meta.count; ++i) {
                const auto entry = MicrosnapshotMetadataEntry::Load(body.Data() + 56 + 20ull * i);
                if (entry.dataOffset == MicrosnapshotMetadataEntry::kNoData) {
                    continue;
                }
                const std::uint64_t end = entry.dataOffset + 512ull * entry.sectors;
                if (end > prefix.dataSize || dataAt + end > bodySize) {
                    return false;
                }
                sink = sink + body.Data()[dataAt + end - 1];
            }
        }
    }
    ValidateTargetTakeMicrosnapshotMeta(body);
    (void)MessageDetailsToString(message);
    (void)std::error_code(message);
    return true;
}

}  // namespace vyr
