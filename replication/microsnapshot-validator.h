#pragma once
// The check of a TARGET_TAKE_MICROSNAPSHOT part against the forward queue before it is queued: a
// first part must not repeat the queued microsnapshot nor arrive while that one still expects
// parts; a continuation must follow the queued part with the next reversed index. Separate meta
// is refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "common/abstract.h"
#include "transport/message-bodies.h"
#include "transport/message.h"

namespace vyr {

// What the check reads of the forward queue. The queue implements it; calls come from the forward
// stream while it holds the queue's lock, so an implementation must not take that lock again.
class IQueuedSequences : public Abstract<IQueuedSequences> {
public:
    struct Entry {
        std::size_t held = 0;      // messages the entry holds
        std::size_t expected = 0;  // messages it expects
        Message newest;            // its newest message, when it holds any
    };
    // The newest entry, whatever its type.
    virtual std::optional<Entry> LastEntry() = 0;
    // The newest entry of type TARGET_TAKE_MICROSNAPSHOT.
    virtual std::optional<Entry> LastMicrosnapshotEntry() = 0;
};

class ISequenceValidator : public Abstract<ISequenceValidator> {
public:
    // Success, protocol_error to refuse, or file_exists for a retransmission the caller drops.
    virtual std::error_code ValidateMicrosnapshotMeta(
        const ProtocolTargetTakeMicrosnapshotMeta& body) = 0;
    virtual std::error_code ValidateMicrosnapshot(const ProtocolTargetTakeMicrosnapshot& body) = 0;
    // True when the newest queued microsnapshot still expects parts and does not end at
    // `packetNumber`.
    virtual bool IsLastMicrosnapshotIncomplete(std::uint64_t packetNumber) = 0;
};

// The validator of a guest replicator.
class DaemonSequenceValidator final : public ISequenceValidator {
public:
    explicit DaemonSequenceValidator(std::shared_ptr<IQueuedSequences> queue);

    std::error_code ValidateMicrosnapshotMeta(
        const ProtocolTargetTakeMicrosnapshotMeta& body) override;
    std::error_code ValidateMicrosnapshot(const ProtocolTargetTakeMicrosnapshot& body) override;
    bool IsLastMicrosnapshotIncomplete(std::uint64_t packetNumber) override;

private:
    const std::shared_ptr<IQueuedSequences> mQueue;
};

}  // namespace vyr
