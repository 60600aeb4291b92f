#pragma once
// The message stream factories of a guest replicator's connections: for a stream request it puts
// together the framing (allocator and body size limits), the protocol version selector, the TLS
// branch when the direction is encrypted, and the stream name.
//
// Size limits: accepted connections take bodies of up to 32 MiB for transactions, disk blocks and
// microsnapshot metadata. The connection to the next node only ever receives small messages from it
// (confirmations, start and die commands, errors, heartbeats, speed notifications, hash and block
// lists), so every body it announces is capped at 1 MiB before anything is allocated, and the
// bodies come from the replication's limited memory.
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/abstract.h"
#include "replication/guest/guest-replicator-memory.h"
#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "transport/message-streams.h"
#include "transport/protocol-versions.h"

namespace vyr {

struct TlsCiphers;

class IReplicatorStreams : public Abstract<IReplicatorStreams> {
public:
    virtual std::shared_ptr<IMessageStreams> CreateIncomingStreams(
        const ReplicatorRequestId& id) = 0;
    virtual std::shared_ptr<IMessageStreams> CreateOutgoingStreams(
        const ReplicatorRequestId& id) = 0;
    // Pins the version of a client's first message for the request.
    virtual std::error_code AcceptProtocolVersion(const ReplicatorRequestId& id,
                                                  const Message& first) = 0;
};

class DaemonReplicatorStreams final : public IReplicatorStreams {
public:
    static constexpr std::uint32_t kDataBodyLimit = 0x2000000;
    static constexpr std::uint32_t kNextNodeBodyLimit = 1u << 20;

    DaemonReplicatorStreams(std::shared_ptr<IReplicatorIoContext> ioContext,
                            std::shared_ptr<IReplicatorConfig> config,
                            std::shared_ptr<IReplicatorMemory> memory,
                            std::shared_ptr<IStreamProtocolVersion> protocolVersion,
                            std::shared_ptr<TlsCiphers> tlsCiphers);

    // A stream index without an allocator in the memory throws "Invalid connection type".
    std::shared_ptr<IMessageStreams> CreateIncomingStreams(const ReplicatorRequestId& id) override;
    std::shared_ptr<IMessageStreams> CreateOutgoingStreams(const ReplicatorRequestId& id) override;
    std::error_code AcceptProtocolVersion(const ReplicatorRequestId& id,
                                          const Message& first) override;

    // The limits of each direction.
    static std::shared_ptr<VyrMessageSizeLimit> IncomingSizeLimit();
    static std::shared_ptr<VyrMessageSizeLimit> OutgoingSizeLimit();

private:
    std::shared_ptr<IReplicatorIoContext> mIoContext;
    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IReplicatorMemory> mMemory;
    std::shared_ptr<IStreamProtocolVersion> mProtocolVersion;
    std::shared_ptr<TlsCiphers> mTlsCiphers;
};

// The factory of the connection to the next node: a fresh outgoing factory (framing, limits and
// version selector) for every connection attempt.
class OutgoingReplicatorStreams final : public IMessageStreams {
public:
    OutgoingReplicatorStreams(std::shared_ptr<IReplicatorConfig> config,
                              std::shared_ptr<IReplicatorStreams> streams)
        : mConfig(std::move(config)), mStreams(std::move(streams)) {}

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

private:
    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IReplicatorStreams> mStreams;
};

}  // namespace vyr
