#pragma once
// Converters between the two protocol versions, and the checksum converter. A converter consumes
// the message it is given: headers and microsnapshot prefixes are rewritten in place in the
// message's own buffers, so no other thread may use the message meanwhile. Converters themselves
// hold no mutable state.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/abstract.h"
#include "common/uuid.h"
#include "transport/message.h"
#include "transport/protocol-version.h"

namespace vyr {

class IMessageConverter : public Abstract<IMessageConverter> {
public:
    virtual Message Convert(Message message) = 0;
};

// Stores a message's checksum; with a target buffer the message is first copied into it and the
// result is two views over the target. A target smaller than the message gives an ERROR_CODE
// message of invalid_argument.
class MessageChecksumConverter final : public IMessageConverter {
public:
    explicit MessageChecksumConverter(std::shared_ptr<IBuffer> target = nullptr)
        : mTarget(std::move(target)) {}
    Message Convert(Message message) override;

private:
    std::shared_ptr<IBuffer> mTarget;
};

// Converts messages to the version that `target` reports, read anew on every call. A target that
// accepts every version (0xFFFF) converts nothing. Throws SystemException: no_protocol_option for
// what version 12 cannot carry, not_enough_memory for a version-12 microsnapshot chunk over 4 GiB,
// protocol_error for peer values whose conversion would wrap; BufferOverrun for bodies too short
// for their type.
class MessageConverter final : public IMessageConverter {
public:
    explicit MessageConverter(std::shared_ptr<protocol::IVersion> target,
                              const V12Identifier& identifier = {});
    static std::shared_ptr<MessageConverter> ForVersion(std::uint16_t version);

    Message Convert(Message message) override;

    // Raise no_protocol_option "Unsupported algorithms: <a>" when version 12 cannot serve the
    // algorithms: a request needs bit 0; a response may also name none (0).
    static void ValidateRequestHashAlgorithms(std::uint32_t algorithms);
    static void ValidateResponseHashAlgorithms(std::uint32_t algorithms);

    // The 56-byte microsnapshot prefix rewritten in place between the layouts.
    static void DowngradeMicrosnapshot(std::uint8_t* prefix);
    static void UpgradeMicrosnapshot(std::uint8_t* prefix);

private:
    std::shared_ptr<protocol::IVersion> mTarget;
    MessageChecksumConverter mChecksummer;
    V12Identifier mIdentifier;
};

// The two UUIDs of a replication id "<uuid>_<uuid>"; RuntimeException "Cannot split GUIDs" unless
// there are exactly two parts.
struct ReplicationIdUuids {
    explicit ReplicationIdUuids(std::string_view replicationId);
    Uuid first;
    Uuid second;
};

// The identifier of version-12 headers: the second UUID of the replication id.
V12Identifier ReplicationIdToUuid(std::string_view replicationId);

}  // namespace vyr
