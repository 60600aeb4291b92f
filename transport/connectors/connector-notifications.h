#pragma once
// How the transmitter's connection attempts reach the coordinator: a failed attempt or an
// established connection becomes a configuration request of the kind the replicator's role needs,
// with a reason; a failure can also be reported as an error event. Without a coordinator client
// every call does nothing.
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/abstract.h"
#include "transport/message.h"

namespace vyr {

class ITransmitterConfig;
namespace events {
class ICoordinatorClient;
}

class IConnectorNotifications : public Abstract<IConnectorNotifications> {
public:
    virtual void OnConnectError(std::error_code error) = 0;
    // `reason` is a RequireConfigReason value.
    virtual void OnConnectState(std::uint32_t reason) = 0;
    virtual void OnError(const Message& message) = 0;
};

class ConnectorNotifications final : public IConnectorNotifications {
public:
    ConnectorNotifications(std::shared_ptr<ITransmitterConfig> config,
                           std::shared_ptr<events::ICoordinatorClient> client);

    // Nothing for "Another node is not configured" and operation_canceled; otherwise the reason
    // the error stands for: REMOTE_NODE_DISABLED, CONNECTION_ID_MISMATCH, ENCRYPTION_FAILED (any
    // "encryption" error) or CONNECTION_LOST.
    void OnConnectError(std::error_code error) override;
    // The configuration request of the role: source daemon (then, with a previous connection id,
    // the switch of source proxy), target proxy, else source proxy.
    void OnConnectState(std::uint32_t reason) override;
    // An error event with the code `message` carries.
    void OnError(const Message& message) override;

private:
    std::shared_ptr<ITransmitterConfig> mConfig;
    std::shared_ptr<events::ICoordinatorClient> mClient;
};

}  // namespace vyr
