/*
 * Turns the outcome of a connection attempt into calls on the coordinator client. A failed attempt
 * is first reduced to a reason and then takes the same path as an established connection, where
 * the role bits of the configuration pick the request to send. Error events go out separately, so
 * reporting one does not also request a configuration.
 */
#include "transport/connectors/connector-notifications.h"

#include <cstring>
#include <string>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/logging/logger-frontend.h"
#include "contracts/enumerations.h"
#include "events/coordinator-client.h"
#include "transport/connectors/transmitter-config.h"

namespace vyr {

ConnectorNotifications::ConnectorNotifications(std::shared_ptr<ITransmitterConfig> config,
                                               std::shared_ptr<events::ICoordinatorClient> client)
    : mConfig(std::move(config)), mClient(std::move(client)) {
}

void ConnectorNotifications::OnConnectError(std::error_code error) {
    // Predefined messages are compared as error codes, so other details a message carries play no
    // part in the match.
    const auto replicatorError = [this](int key) {
        return static_cast<std::error_code>(mConfig->PredefinedMessage(key));
    };
    if (error == replicatorError(10) || error == make_error_code(GenericErrc::OperationCanceled)) {
        return;
    }
    RequireConfigReason reason = RequireConfigReason::CONNECTION_LOST;
    if (error == replicatorError(4)) {
        reason = RequireConfigReason::REMOTE_NODE_DISABLED;
    } else if (error == replicatorError(6)) {
        reason = RequireConfigReason::CONNECTION_ID_MISMATCH;
    } else if (std::strcmp(error.category().name(), errc::GetEncryptionCategory().name()) == 0) {
        // std::error_category compares by address, so matching the name also accepts another
        // category object of the same name.
        reason = RequireConfigReason::ENCRYPTION_FAILED;
    }
    OnConnectState(static_cast<std::uint32_t>(reason));
}

void ConnectorNotifications::OnConnectState(std::uint32_t reason) {
    if (!mClient) {
        return;
    }
    const std::string& replicationId = mConfig->Name();
    const std::string formerProxy = mConfig->TakePreviousConnectionId();
    const std::uint8_t role = mConfig->Role();
    // The cast checks no range, so the caller has to pass a number that the enumeration defines.
    const auto why = static_cast<RequireConfigReason>(reason);
    // The role is a bit mask tested in order: with both bits set, just the source daemon's request
    // goes out.
    if ((role & ReplicatorRole::SourceDaemon) != 0) {
        mClient->requireDiskSourceConfig(replicationId, why);
        if (!formerProxy.empty()) {
            mClient->onSwitchSourceProxyComplete(replicationId, formerProxy);
        }
    } else if ((role & ReplicatorRole::TargetProxy) != 0) {
        mClient->requireDiskTargetProxyConfig(replicationId, why);
    } else {
        mClient->requireDiskSourceProxyConfig(replicationId, why);
    }
}

void ConnectorNotifications::OnError(const Message& message) {
    if (!mClient) {
        return;
    }
    mConfig->Logger()->LogFormat(
        kLogInfo, "[TransmitterConnector::Connect] Notifying coordinator about error");
    mClient->onErrorOccurred(static_cast<std::error_code>(message), "Transmitter stream: connect",
                             mConfig->Name());
}

}  // namespace vyr
