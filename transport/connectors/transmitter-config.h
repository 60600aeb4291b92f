#pragma once
// What the transmitter's connectors read of the replicator they serve: its identity and role, the
// next node to dial, the messages that open a transfer or stand for a "replicator" error, and its
// logger. The replicator's configuration implements it; the connectors never see more of it.
//
// Every operation may be called from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "common/abstract.h"
#include "transport/connectors/node.h"
#include "transport/message.h"

namespace vyr {

class LoggerFrontendBase;

// Role bits of a replicator.
namespace ReplicatorRole {
inline constexpr std::uint8_t SourceProxy = 0x1;
inline constexpr std::uint8_t TargetProxy = 0x2;
inline constexpr std::uint8_t SourceDaemon = 0x4;
inline constexpr std::uint8_t Local = SourceProxy | TargetProxy;
}  // namespace ReplicatorRole

class ITransmitterConfig : public Abstract<ITransmitterConfig> {
public:
    // The replication id.
    virtual const std::string& Name() const = 0;
    // The ERROR_CODE message of "replicator" code `key` (1 to 11); std::out_of_range otherwise.
    virtual Message PredefinedMessage(int key) const = 0;
    // ReplicatorRole bits.
    virtual std::uint8_t Role() const = 0;
    // The node to dial, built once and cached until a configuration change; empty when the
    // TARGET role has no target proxy configuration yet (or when there is no configuration).
    virtual std::shared_ptr<const Node> NextNode() = 0;
    // The message that opens the transfer on a new connection of `version`; empty without a role.
    virtual Message StartTransfer(std::uint16_t version) = 0;
    // This node's value added to the route of the FILTER_START_SENDING it passes on.
    virtual std::uint32_t ValueA() const = 0;
    virtual std::shared_ptr<LoggerFrontendBase> Logger() const = 0;
    // The connection id of the source proxy that a change of the source daemon configuration
    // replaced, once; empty when there was none or it was taken already.
    virtual std::string TakePreviousConnectionId() = 0;
};

}  // namespace vyr
