#pragma once
// The connector of the replication stream: a Connector whose stages are the pass-through gate and
// the protocol check. A stage failure on one endpoint only moves on to the next endpoint; when
// every endpoint has been tried, the failure reported is the last one of the "replicator" category,
// else of the "gate" category (gate error 1 is kept once seen), else of any other category, else
// address_not_available.
#include <memory>
#include <system_error>

#include "common/logging/logger-frontend.h"
#include "threading/strand.h"
#include "transport/connectors/connector.h"

namespace vyr {

class VyrProtocolConnector final : public IConnector, public SharedFromThis<VyrProtocolConnector> {
public:
    VyrProtocolConnector(const Node& node, std::shared_ptr<IAsioService> service,
                         std::shared_ptr<ISockets> sockets,
                         std::shared_ptr<LoggerFrontendBase> logger);

    // One attempt at a time: a Connect while one runs is answered with operation_in_progress and
    // leaves the running attempt alone.
    void Connect(const Node& node, ConnectHandler handler) override;
    void Connect(ConnectHandler handler) override;
    // std::bad_weak_ptr when the connector is no longer owned.
    void Cancel() override;

private:
    void Start(ConnectHandler handler, const Node* node);
    ConnectHandler Filter(ConnectHandler handler);
    void Decide(Message message, std::shared_ptr<IAsyncSocket> socket,
                std::shared_ptr<IMessageStream> stream, ConnectHandler handler);
    void Finish(ConnectHandler& handler, Message message, std::shared_ptr<IAsyncSocket> socket,
                std::shared_ptr<IMessageStream> stream);

    std::shared_ptr<IAsioService> mService;
    Strand mStrand;
    std::shared_ptr<IConnector> mInner;
    std::error_code mReplicatorError;
    std::error_code mGateError;
    std::error_code mOtherError;
    bool mRunning = false;
};

class VyrProtocolConnectors final : public IConnectors {
public:
    VyrProtocolConnectors(const Node& node, std::shared_ptr<IAsioService> service,
                          std::shared_ptr<ISockets> sockets,
                          std::shared_ptr<LoggerFrontendBase> logger)
        : mNode(node),
          mService(std::move(service)),
          mSockets(std::move(sockets)),
          mLogger(std::move(logger)) {}

    std::shared_ptr<IConnector> Create() override {
        return std::make_shared<VyrProtocolConnector>(mNode, mService, mSockets, mLogger);
    }

private:
    Node mNode;
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<ISockets> mSockets;
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

// Connectors that finish at once, without a connection.
class EmptyConnectors final : public IConnectors {
public:
    class Connector final : public IConnector {
    public:
        void Connect(const Node&, ConnectHandler handler) override { Connect(std::move(handler)); }
        // Success, no socket, no stream, before returning.
        void Connect(ConnectHandler handler) override {
            handler(ConnectSuccess(), nullptr, nullptr);
        }
        void Cancel() override {}
    };

    std::shared_ptr<IConnector> Create() override { return std::make_shared<Connector>(); }
};

}  // namespace vyr
