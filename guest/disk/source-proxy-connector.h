#pragma once
// Inside the agent a disk replicator opens no network connection itself: its target is the transport
// replicator of the same replication, running in this process as the source daemon, which forwards
// the traffic to the next node. SourceProxyConnector makes sure that replicator is configured with
// this replication's settings and opens a new in-process message stream to it, introduced by a
// TARGET_HELLO, for every connection the disk replicator asks for. SourceProxyConnection carries
// the messages of one such stream both ways.
//
// The replicator's operations answer through completion handlers on its own strand; each wait for
// one ends at once with Interrupt when the waiting task is interrupted (a late answer is then
// ignored), and with a std::system_error of the generic code 4 when the replicator drops the
// handler unanswered.
#include <memory>
#include <string>
#include <system_error>

#include "async/async-gen-function.h"
#include "async/async-mutex.h"
#include "async/async-task.h"
#include "async/unit.h"
#include "guest/disk/guest-replicator-config.h"
#include "guest/disk/target-connection.h"
#include "threading/completion-handler.h"
#include "transport/message.h"
#include "transport/protocol-versions.h"

namespace vyr {
class IMessageStream;
class ITls;
class Replicator;
struct SourceDaemonConfig;
}  // namespace vyr

namespace vyr::guest {

// What the connector uses of its replication's transport replicator.
class ISourceDaemonReplicator {
public:
    using ConfigHandler = CompletionHandler<std::error_code>;
    using CreateHandler = CompletionHandler<Message, std::shared_ptr<IMessageStream>>;

    virtual ~ISourceDaemonReplicator() = default;
    // The replication id the replicator was made for.
    virtual const std::string& Name() const = 0;
    // The source-daemon configuration in force; empty before the first one.
    virtual std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const = 0;
    // Applies `config`; the handler gets success or the reason it was refused.
    virtual void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config,
                              ConfigHandler handler) = 0;
    // A new client stream opened by `first`; the handler gets SUCCESS and the stream, or an
    // ERROR_CODE message and no stream.
    virtual void CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler) = 0;
};

// The transport replicator of the replicator core seen through the interface above.
std::shared_ptr<ISourceDaemonReplicator> AsSourceDaemonReplicator(
    std::shared_ptr<Replicator> replicator);

class SourceProxyConnection final : public ITargetConnection {
public:
    explicit SourceProxyConnection(std::shared_ptr<IMessageStream> stream);
    // Tells the stream that this end has gone (an ERROR_CODE message of the generic code 105) and
    // returns without waiting for that write.
    ~SourceProxyConnection() override;
    SourceProxyConnection(const SourceProxyConnection&) = delete;
    SourceProxyConnection& operator=(const SourceProxyConnection&) = delete;

    // Answers one received message per call and never ends by itself; a received ERROR_CODE
    // message ends it with Interrupt (code 105) or a std::system_error. One reader at a time, next
    // to one writer. Only inside a task.
    MessageReader ReadMessage() override;
    // Writes one message per call and answers once the stream has taken it; a failed write ends
    // it with the error. Only inside a task.
    MessageWriter WriteMessage() override;

private:
    std::shared_ptr<IMessageStream> mStream;
};

class SourceProxyConnector final : public ITargetConnector {
public:
    // Uses `connection` and `tls` as the next node's settings.
    SourceProxyConnector(GuestReplicatorConnection connection, std::shared_ptr<ITls> tls,
                         std::shared_ptr<ISourceDaemonReplicator> replicator);
    SourceProxyConnector(const SourceProxyConnector&) = delete;
    SourceProxyConnector& operator=(const SourceProxyConnector&) = delete;

    // Configures the replicator when its source-daemon configuration differs from this
    // connector's, then opens a new stream with a TARGET_HELLO {replication id, connection id}.
    // Throws the replicator's refusal (Interrupt for code 105). Only inside a task.
    AsyncTask<std::unique_ptr<ITargetConnection>> Connect() override;

    // Takes the connection part of `config` and `tls` as the new settings and configures the
    // replicator when they change its source-daemon configuration. Only inside a task.
    AsyncTask<Unit> SetConfig(const GuestReplicatorConfig& config, std::shared_ptr<ITls> tls);

    // The configuration this connector gives the replicator.
    std::shared_ptr<const SourceDaemonConfig> MakeSourceDaemonConfig() const;

private:
    // With the mutex held.
    AsyncTask<Unit> DoSetConfig();

    AsyncMutex mMutex;
    GuestReplicatorConnection mConnection;
    std::shared_ptr<ITls> mTls;
    const std::shared_ptr<ISourceDaemonReplicator> mReplicator;
};

}  // namespace vyr::guest
