#include "replication/replicator-streams.h"

#include <utility>

#include "metrics/sockets.h"
#include "transport/socket-metrics.h"
#include "transport/ssl/tls-streams.h"
#include "transport/stream-protocol.h"

namespace vyr {
namespace {

// The guest has no incoming version objects of its own: such a stream accepts what a fresh
// version object accepts (every version) instead of holding none.
std::shared_ptr<protocol::IVersion> OrFresh(std::shared_ptr<protocol::IVersion> version) {
    if (version) {
        return version;
    }
    return std::make_shared<IStreamProtocolVersion::ProtocolVersion>();
}

}  // namespace

DaemonReplicatorStreams::DaemonReplicatorStreams(
    std::shared_ptr<IReplicatorIoContext> ioContext, std::shared_ptr<IReplicatorConfig> config,
    std::shared_ptr<IReplicatorMemory> memory,
    std::shared_ptr<IStreamProtocolVersion> protocolVersion, std::shared_ptr<TlsCiphers> tlsCiphers)
    : mIoContext(std::move(ioContext)),
      mConfig(std::move(config)),
      mMemory(std::move(memory)),
      mProtocolVersion(std::move(protocolVersion)),
      mTlsCiphers(std::move(tlsCiphers)) {
}

std::shared_ptr<VyrMessageSizeLimit> DaemonReplicatorStreams::IncomingSizeLimit() {
    return std::make_shared<VyrMessageSizeLimit>(kDataBodyLimit, kDataBodyLimit, 1, 0xFFFFFFFFu);
}

std::shared_ptr<VyrMessageSizeLimit> DaemonReplicatorStreams::OutgoingSizeLimit() {
    // The first and last values also bound the framing's bulk control types (block maps, hash
    // lists, speed notifications): a block map of 1 MiB covers only 8 TiB of disk, so they keep
    // the data limit; every other control type stays under the framing's 1 MiB cap.
    return std::make_shared<VyrMessageSizeLimit>(kDataBodyLimit, kNextNodeBodyLimit, 1,
                                                 kDataBodyLimit);
}

std::shared_ptr<IMessageStreams> DaemonReplicatorStreams::CreateIncomingStreams(
    const ReplicatorRequestId& id) {
    const std::string name = mConfig->ReplicationId();
    std::shared_ptr<ITls> tls = mConfig->IncomingTls();
    auto protocol = std::make_shared<VyrStreamProtocol>(mMemory->Allocator(id.connectionType),
                                                        IncomingSizeLimit());
    auto selector =
        protocol::VersionSelector::FromVersion(OrFresh(mProtocolVersion->CreateIncoming(id)));
    std::shared_ptr<IAsioService> service = mIoContext->Service();
    std::shared_ptr<IMessageStreams> encrypted =
        tls ? MakeIncomingTlsStreams(*service, selector, protocol, tls, mTlsCiphers, name)
            : nullptr;
    return std::make_shared<IncomingMessageStreams>(*service, selector, protocol, nullptr,
                                                    std::move(encrypted));
}

std::shared_ptr<IMessageStreams> DaemonReplicatorStreams::CreateOutgoingStreams(
    const ReplicatorRequestId& id) {
    const std::string name = mConfig->ReplicationId();
    std::shared_ptr<ITls> tls = mConfig->OutgoingTls();
    std::shared_ptr<IAllocator> allocator = mMemory->GetAllocator();
    // What the next node sends comes out of the replication's limited memory, whatever its type.
    auto protocol = std::make_shared<VyrStreamProtocol>(allocator, OutgoingSizeLimit(), allocator);
    auto selector =
        protocol::VersionSelector::FromVersion(OrFresh(mProtocolVersion->CreateOutgoing(id)));
    std::shared_ptr<IAsioService> service = mIoContext->Service();
    // The connection stays in the process's socket metrics once wrapped in TLS, where the
    // replicator labels it as its own.
    std::shared_ptr<IMessageStreams> encrypted =
        tls ? MakeOutgoingTlsStreams(*service, selector, protocol, tls, mTlsCiphers, name,
                                     std::make_shared<SocketMetrics>(&metrics::Sockets::Instance()))
            : nullptr;
    return std::make_shared<OutgoingMessageStreams>(*service, selector, protocol, nullptr,
                                                    std::move(encrypted));
}

std::error_code DaemonReplicatorStreams::AcceptProtocolVersion(const ReplicatorRequestId& id,
                                                               const Message& first) {
    return mProtocolVersion->UpdateIncoming(MessageHeader::Version(first), id);
}

void OutgoingReplicatorStreams::Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                                       CreateHandler handler) {
    const ReplicatorRequestId id{0, mConfig->Name()};
    std::shared_ptr<IMessageStreams> factory = mStreams->CreateOutgoingStreams(id);
    IMessageStreams& creating = *factory;
    // The factory lives until its creation completes.
    creating.Create(std::move(first), std::move(socket),
                    CreateHandler([factory = std::move(factory), handler = std::move(handler)](
                                      Message reply, std::shared_ptr<IAsyncSocket> created,
                                      std::shared_ptr<IMessageStream> stream) mutable {
                        handler(std::move(reply), std::move(created), std::move(stream));
                    }));
}

}  // namespace vyr
