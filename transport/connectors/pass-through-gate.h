#pragma once
// The pass-through gate: the first stage of a replication connection. When the node has a gate id,
// the stage sends a gate request naming it and reads the gate's response before any stream message
// is exchanged; an empty gate id passes without an exchange.
//
// Request: u32 (L + 8), u32 0, u32 L, then the L bytes of the gate id. Response: 32 bytes whose
// first u32 has bit 0 set when a u32 text length T at offset 32 and T bytes of error text follow.
#include <cstdint>
#include <memory>
#include <string>

#include "buffers/buffer.h"
#include "common/logging/logger-frontend.h"
#include "threading/strand.h"
#include "transport/connectors/connector.h"
#include "transport/message.h"
#include "transport/stream-protocol.h"

namespace vyr {

// The framing of the gate response. A text longer than kMaxTextSize is refused with
// protocol_error before anything is allocated for it.
class GateStreamProtocol final : public IStreamProtocol {
public:
    static constexpr std::uint64_t kResponseSize = 32;
    static constexpr std::uint64_t kMaxTextSize = 4096;

    explicit GateStreamProtocol(std::shared_ptr<IBuffers> buffers = GetDefaultBuffers())
        : mBuffers(std::move(buffers)) {}

    std::pair<std::error_code, IBuffer::Type> GetHeaderBuffer() override;
    std::uint64_t GetHeaderBytesToRead(const IBuffer::Type& header,
                                       std::uint64_t bytesRead) override;
    void CreateMessage(const IBuffer::Type& header, CreateHandler handler) override;
    // Throws SystemException with protocol_error for an oversize text.
    Message CreateMessage(const IBuffer::Type& header) override;
    bool Validate(const Message&) override { return true; }

private:
    std::shared_ptr<IBuffers> mBuffers;
};

// The gate request bytes for `gateId`.
std::vector<std::uint8_t> BuildGateRequest(const std::string& gateId);

class PassThroughGate final : public IConnector, public SharedFromThis<PassThroughGate> {
public:
    PassThroughGate(std::shared_ptr<IAsioService> service, std::shared_ptr<IAsyncSocket> socket,
                    std::shared_ptr<LoggerFrontendBase> logger);

    // With an empty gate id: success, the socket and no stream, at once on the calling thread.
    void Connect(const Node& node, ConnectHandler handler) override;
    // Not supported: function_not_supported at once.
    void Connect(ConnectHandler handler) override;
    void Cancel() override;

private:
    void WriteRequest(const std::string& gateId, ConnectHandler handler);
    void ReadResponse(ConnectHandler handler);
    void OnResponse(const Message& response, ConnectHandler handler);

    std::shared_ptr<IAsioService> mService;
    Strand mStrand;
    std::shared_ptr<IAsyncSocket> mSocket;
    std::shared_ptr<GateStreamProtocol> mProtocol;
    std::shared_ptr<IMessageStream> mStream;
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

class PassThroughGateStage final : public IConnectionStage {
public:
    PassThroughGateStage(std::shared_ptr<IAsioService> service,
                         std::shared_ptr<LoggerFrontendBase> logger)
        : mService(std::move(service)), mLogger(std::move(logger)) {}

    const char* Name() const override { return "Pass through gate"; }
    std::shared_ptr<IConnector> CreateConnector(std::shared_ptr<IAsyncSocket> socket) override {
        return std::make_shared<PassThroughGate>(mService, std::move(socket), mLogger);
    }

private:
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<LoggerFrontendBase> mLogger;
};

}  // namespace vyr
