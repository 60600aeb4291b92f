#pragma once
// The protocol check: the stage after the gate. The node at the other end speaks first with an
// INTRODUCTION naming its node type, module version and protocol versions; the stage picks the last
// of the peer's versions that this node supports and hands on the introduction converted to it,
// with the socket and the stream it was read from. Without a common version it tells the peer why
// in an ERROR_CODE message and fails with not_supported.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buffers/default-buffers.h"
#include "common/logging/logger-frontend.h"
#include "threading/strand.h"
#include "transport/connectors/connector.h"
#include "transport/protocol-versions.h"

namespace vyr {

// This node's module version as it introduces itself in version-mismatch texts.
inline constexpr const char* kClientModuleVersion = "13.0.1105";

struct RemoteNodeInfo {
    std::string moduleVersion;
    std::string protocolsText;  // "13.0, 12.0"
    std::vector<std::uint16_t> protocols;
    std::uint32_t component = 0;  // 8 for a proxy, anything else a daemon
};

// Reads an INTRODUCTION body; a message of another type (or none) raises std::runtime_error naming
// the type, a short body the body check's buffer-overrun error.
RemoteNodeInfo ParseIntroduction(const Message& message);
// `message` converted to `version`.
Message ConvertToVersion(std::uint16_t version, Message message);

// Whole stream messages of any version over the socket.
class OutgoingHandshakeStream final : public IMessageStream {
public:
    OutgoingHandshakeStream(IAsioService& service, std::shared_ptr<IBuffers> buffers,
                            std::shared_ptr<IAsyncSocket> socket);

    void Read(ReadHandler handler) override { mInner->Read(std::move(handler)); }
    void Write(Message message, WriteHandler handler) override {
        mInner->Write(std::move(message), std::move(handler));
    }

private:
    std::shared_ptr<IMessageStream> mInner;
};

class CheckVyrProtocol final : public IConnector, public SharedFromThis<CheckVyrProtocol> {
public:
    CheckVyrProtocol(std::shared_ptr<IAsioService> service,
                     std::shared_ptr<protocol::IVersionSelector> selector,
                     std::shared_ptr<IAsyncSocket> socket,
                     std::shared_ptr<LoggerFrontendBase> logger);

    // The node is not read.
    void Connect(const Node& node, ConnectHandler handler) override;
    void Connect(ConnectHandler handler) override;
    void Cancel() override;

private:
    void ReadHandshake(ConnectHandler handler);
    void CheckVersion(Message introduction, ConnectHandler handler);
    void DisconnectWithError(std::uint16_t version, std::string detail, ConnectHandler handler);
    void ReportMismatch(const std::string& detail, ConnectHandler handler);

    std::shared_ptr<IAsioService> mService;
    Strand mStrand;
    std::shared_ptr<IAsyncSocket> mSocket;
    std::shared_ptr<protocol::IVersionSelector> mSelector;
    std::shared_ptr<DefaultBuffers> mBuffers;
    std::shared_ptr<OutgoingHandshakeStream> mStream;
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

class CheckVyrProtocolStage final : public IConnectionStage {
public:
    CheckVyrProtocolStage(std::shared_ptr<IAsioService> service,
                          std::shared_ptr<LoggerFrontendBase> logger)
        : mService(std::move(service)),
          mSelector(protocol::VersionSelector::WithSupportedVersions()),
          mLogger(std::move(logger)) {}

    const char* Name() const override { return "Check VYR protocol"; }
    std::shared_ptr<IConnector> CreateConnector(std::shared_ptr<IAsyncSocket> socket) override {
        return std::make_shared<CheckVyrProtocol>(mService, mSelector, std::move(socket), mLogger);
    }

private:
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<protocol::IVersionSelector> mSelector;
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

}  // namespace vyr
