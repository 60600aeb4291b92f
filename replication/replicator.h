#pragma once
// The transport core of one replication. The disk side writes stream messages into an in-process
// client stream; the replicator keeps one outgoing connection to the next node (source proxy,
// target proxy or target daemon) and, once the next node has answered with FILTER_START_SENDING,
// couples the disk side's streams with that connection through a transceiver. Confirmations and
// commands of the next node come back the same way. When the connection ends the replicator
// reconnects, stops or disables, as the replication state says.
//
// The streams themselves come from a role (replicator-role.h); the replicator owns the order in
// which they are created, connected, coupled and torn down, and applies node configurations.
//
// Every operation runs on the replicator's strand; callers on any thread enter through posts and
// learn the outcome through their completion handlers, each called exactly once (with owner_dead
// when the replicator is gone before it could answer). The replicator's implementation outlives the
// handle while its components still hold callbacks into it (a client stream, a connector, a running
// transceiver); destroying the handle stops the replicator.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/abstract.h"
#include "replication/replicator-config.h"
#include "replication/replicator-role.h"
#include "threading/asio-service.h"
#include "threading/completion-handler.h"
#include "transport/message-stream.h"
#include "transport/message.h"
#include "transport/protocol-versions.h"

namespace vyr {

class IAsyncTrafficAllocator;

class IProxyReplicatorManagement : public Abstract<IProxyReplicatorManagement> {
public:
    using Handler = CompletionHandler<std::error_code>;
    virtual std::shared_ptr<const SourceProxyConfig> SourceProxyConfiguration() const = 0;
    virtual void SourceProxy(std::shared_ptr<const SourceProxyConfig> config, Handler handler) = 0;
    virtual std::shared_ptr<const TargetProxyConfig> TargetProxyConfiguration() const = 0;
    virtual void TargetProxy(std::shared_ptr<const TargetProxyConfig> config, Handler handler) = 0;
    virtual std::shared_ptr<IDisableComponent> DisableComponent() const = 0;
};

class IDaemonReplicatorManagement : public Abstract<IDaemonReplicatorManagement> {
public:
    using Handler = CompletionHandler<std::error_code>;
    virtual std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const = 0;
    virtual void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config,
                              Handler handler) = 0;
};

// Returns `message` moved out, unless it is an ERROR_CODE message of a non-zero code: then throws
// Interrupt for operation_canceled and std::system_error for any other code.
Message ThrowIfErrorMessage(Message& message);
// Throws Interrupt for operation_canceled, std::system_error for any other non-zero code; false
// for success.
bool ThrowOnError(const std::error_code& code);

class Replicator {
public:
    using CreateHandler = CompletionHandler<Message, std::shared_ptr<IMessageStream>>;
    using Handler = CompletionHandler<std::error_code>;

    // Asks `roles` for the role of `config` (which builds every component) and makes the
    // replicator over the default I/O service `service`. Throws what building the role throws.
    Replicator(std::shared_ptr<IReplicatorConfig> config, std::shared_ptr<IAsioService> service,
               const std::shared_ptr<IReplicatorRoles>& roles,
               std::shared_ptr<IReplicatorOwner> owner);
    // Stops the replicator; never throws.
    ~Replicator();

    Replicator(const Replicator&) = delete;
    Replicator& operator=(const Replicator&) = delete;

    const std::string& Name() const;

    // Creates the client stream of request `id` (stream index 0 or 1) with `first` (the client's
    // hello) as its first message. The handler gets SUCCESS and the stream, or an ERROR_CODE
    // message and no stream. While the replication is not enabled a daemon role's request waits
    // for a configuration that enables it.
    void CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler);

    // The allocator of the traffic buffers of the first client stream (the disk side of a source
    // daemon); empty when the role has none.
    std::shared_ptr<IAsyncTrafficAllocator> TrafficAllocator() const;

    // The node configuration.
    IProxyReplicatorManagement& ProxyManagement();
    IDaemonReplicatorManagement& DaemonManagement();

    // Ends the connection to the next node (a BYE of "Replication stopped") and tells the clients;
    // no reconnect follows.
    void Stop();

    class Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr
