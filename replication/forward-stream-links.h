#pragma once
// What a forward stream needs of its neighbours, each as the narrow interface the stream calls:
// the replicator's configuration and replication state, the microsnapshot builder and the sequence
// validator. The replicator role adapts its real components to these.
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "buffers/buffer-limit.h"
#include "common/abstract.h"
#include "common/logging/logger-frontend.h"
#include "transport/message-bodies.h"
#include "transport/message.h"
#include "transport/route-info.h"

namespace vyr {

class IForwardStreamConfig : public Abstract<IForwardStreamConfig> {
public:
    // Bits of MicrosnapshotFeatures.
    static constexpr std::uint8_t kCreateMicrosnapshots = 1;  // transactions go to the builder
    static constexpr std::uint8_t kMergeMicrosnapshots = 2;   // microsnapshots go to the builder
    static constexpr std::uint8_t kSeparateMeta = 4;

    // Role bits.
    static constexpr std::uint8_t kSourceProxy = 1;
    static constexpr std::uint8_t kTargetProxy = 2;
    static constexpr std::uint8_t kSourceDaemon = 4;

    // Side argument of TransactionPassed: the packet arrived at this node.
    static constexpr std::uint32_t kIncoming = 16;

    // The replicator's logger; it outlives the stream.
    virtual LoggerFrontendBase& Logger() = 0;
    virtual std::uint8_t MicrosnapshotFeatures() = 0;
    // The prebuilt ERROR_CODE message of "replicator" code `code`.
    virtual Message PredefinedMessage(std::uint32_t code) = 0;
    // The message last received from the next node under `key` (2: its last ERROR_CODE); an empty
    // message when there is none.
    virtual Message NodeMessage(std::uint32_t key) = 0;
    virtual void SetMicrosnapshotFeatures(std::uint8_t features) = 0;
    // Bit 0: the built-in meta of microsnapshots is compressed.
    virtual std::uint8_t MetaCompressionFlags() = 0;
    virtual void SetMetaCompressionFlags(std::uint8_t flags) = 0;
    // The replicator's roles: kSourceProxy, kTargetProxy, kSourceDaemon.
    virtual std::uint8_t RoleFlags() = 0;
    // Records the newest transaction's packet number in the replication state.
    virtual void TransactionPassed(std::uint32_t side, std::uint64_t packetNumber) = 0;
};

class IForwardMicrosnapshots : public Abstract<IForwardMicrosnapshots> {
public:
    using Messages = std::vector<Message>;

    // First and last packet number of the microsnapshot under construction; both 0 without one.
    virtual std::pair<std::uint64_t, std::uint64_t> CurrentPacketRange() = 0;
    virtual void OnMessageQueued(const Message& message) = 0;
    // Drops the microsnapshot under construction unsent.
    virtual void Discard() = 0;
    // Each of the following returns the messages of a microsnapshot that the call ended, each a
    // TARGET_TAKE_MICROSNAPSHOT or TARGET_TAKE_MICROSNAPSHOT_META; empty when it ended none.
    virtual Messages TargetTakeTransaction(const Message& message) = 0;
    virtual Messages TargetTakeMicrosnapshot(const Message& message) = 0;
    virtual Messages SetTrafficType(std::string_view operation, std::uint32_t traffic) = 0;
    virtual Messages EndMicrosnapshot(IBufferNotifications::State state) = 0;
    virtual Messages Flush() = 0;
};

class IForwardSequenceValidator : public Abstract<IForwardSequenceValidator> {
public:
    // Success to queue; file_exists for a part already queued (dropped silently); protocol_error to
    // refuse.
    virtual std::error_code ValidateMicrosnapshotMeta(
        const ProtocolTargetTakeMicrosnapshotMeta& body) = 0;
    virtual std::error_code ValidateMicrosnapshot(const ProtocolTargetTakeMicrosnapshot& body) = 0;
    // True when the newest microsnapshot in the queue still expects parts.
    virtual bool IsLastMicrosnapshotIncomplete(std::uint64_t packetNumber) = 0;
};

}  // namespace vyr
