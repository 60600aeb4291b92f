#pragma once
// The replicator's receiver stream on the agent: the disk side's writes arrive here (through its
// client stream) and the transceiver reads from here what goes to the next node. A write is looked
// at by type (the hello is answered, markers and interval ends are recorded in the replication
// state, commands are logged) and then goes into the forward stream; a refusal by the forward
// stream is also written into the backward stream as an ERROR_CODE message, so that the client
// hears of it on its read side too. Reads are served by the forward stream.
//
// Every write completes exactly once: a path that ends early (a body that cannot be read) completes
// it with protocol_error. Write and Read run on the caller's thread; the forward and backward
// streams serialise their own work.
#include <memory>

#include "replication/replicator-config.h"
#include "replication/replicator-io-context.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/message-stream.h"

namespace vyr {

// A checksummed 36-byte message of `type` without a body, in the current version.
Message BuildHeaderOnlyMessage(std::uint16_t type);

class DaemonTrafficStream final : public IMessageStream,
                                  public SharedFromThis<DaemonTrafficStream>,
                                  public StrandHolder {
public:
    DaemonTrafficStream(const std::shared_ptr<IReplicatorIoContext>& ioContext,
                        std::shared_ptr<IReplicatorConfig> config,
                        std::shared_ptr<IMessageStream> forwardStream,
                        std::shared_ptr<IMessageStream> backwardStream);

    void Read(ReadHandler handler) override;
    void Write(Message message, WriteHandler handler) override;

private:
    using Guard = std::shared_ptr<UnsafeStdCallbackGuard>;

    void TargetHello(Message message, Guard guard);
    void EndShortTermInterval(Message message, Guard guard);
    void TargetSetMarker(Message message, Guard guard);
    void WriteToQueue(Message message, Guard guard);

    std::shared_ptr<IReplicatorConfig> mConfig;
    std::shared_ptr<IMessageStream> mForwardStream;
    std::shared_ptr<IMessageStream> mBackwardStream;
};

}  // namespace vyr
