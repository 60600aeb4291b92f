/*
 * Connects the disk replicator to its target by way of a source-daemon replicator. Connect first
 * makes sure that the replicator runs with the connector's present node settings and TLS identity,
 * then has it create a stream opened with a hello, and wraps that stream in a connection.
 * SetConfig changes the settings through the same check, under the same mutex. The connection
 * turns the stream's handler-based reads and writes into generators that throw on an error, and
 * tells the stream when it is destroyed.
 */
#include "guest/disk/source-proxy-connector.h"

#include <tuple>
#include <utility>

#include "common/generic-errc.h"
#include "guest/disk/adapt-async-operation.h"
#include "replication/replicator-config.h"
#include "replication/replicator.h"
#include "transport/message-builders.h"
#include "transport/message-stream.h"

namespace vyr::guest {
namespace {

// Narrows a Replicator to the calls the connector needs, so that another implementation can take
// its place. Configuration calls go to its daemon management, streams to the replicator itself,
// which is kept alive by shared ownership.
class ReplicatorAsSourceDaemon final : public ISourceDaemonReplicator {
public:
    explicit ReplicatorAsSourceDaemon(std::shared_ptr<Replicator> replicator)
        : mReplicator(std::move(replicator)) {}

    const std::string& Name() const override { return mReplicator->Name(); }
    std::shared_ptr<const SourceDaemonConfig> SourceDaemonConfiguration() const override {
        return mReplicator->DaemonManagement().SourceDaemonConfiguration();
    }
    void SourceDaemon(std::shared_ptr<const SourceDaemonConfig> config,
                      ConfigHandler handler) override {
        mReplicator->DaemonManagement().SourceDaemon(std::move(config), std::move(handler));
    }
    void CreateStream(Message first, ReplicatorRequestId id, CreateHandler handler) override {
        mReplicator->CreateStream(std::move(first), std::move(id), std::move(handler));
    }

private:
    const std::shared_ptr<Replicator> mReplicator;
};

}  // namespace

using Created = std::pair<Message, std::shared_ptr<IMessageStream>>;

std::shared_ptr<ISourceDaemonReplicator> AsSourceDaemonReplicator(
    std::shared_ptr<Replicator> replicator) {
    return std::make_shared<ReplicatorAsSourceDaemon>(std::move(replicator));
}

SourceProxyConnection::SourceProxyConnection(std::shared_ptr<IMessageStream> stream)
    : mStream(std::move(stream)) {}

// Sends a cancellation with a handler that ignores the result, so it does not wait for the write.
// The catch is needed because an exception leaving a destructor would end the process.
SourceProxyConnection::~SourceProxyConnection() {
    if (!mStream) {
        return;
    }
    try {
        mStream->Write(Message::FromErrorCode(make_error_code(GenericErrc::OperationCanceled), 0),
                       IMessageStream::WriteHandler([](std::error_code) {}));
    } catch (...) {
        // The stream is released either way; its owner learns of the end when it goes.
    }
}

AsyncGenFunction<Message()> SourceProxyConnection::ReadMessage() {
    // The generator keeps its own reference, so from here on it no longer depends on the
    // connection object.
    const std::shared_ptr<IMessageStream> stream = mStream;
    co_await AsyncGenArgs{};
    for (;;) {
        // Built anew in each round, since starting the operation uses up both the function and its
        // completer.
        StartOperation<Message> read = [&stream](adapt_detail::Completer<Message> done) {
            stream->Read(IMessageStream::ReadHandler(std::move(done)));
        };
        Message received = co_await AdaptAsyncOperation<Message>(std::move(read));
        // Throws when the message carries an error, which ends the generator. Otherwise the
        // message is handed out, and the next read waits until the caller asks again.
        co_yield ThrowIfErrorMessage(received);
    }
}

AsyncGenFunction<Unit(Message)> SourceProxyConnection::WriteMessage() {
    const std::shared_ptr<IMessageStream> stream = mStream;
    // The first message comes with the first call; each later one is the result of the `co_yield`
    // at the end of the loop.
    Message message = std::get<0>(co_await AsyncGenArgs{});
    for (;;) {
        StartOperation<std::error_code> write =
            [&stream, &message](adapt_detail::Completer<std::error_code> done) {
                // Leaves `message` moved-from until the `co_yield` below refills it. Capturing by
                // reference works because both variables live in the coroutine frame, which stays
                // in place during the wait.
                stream->Write(std::move(message), IMessageStream::WriteHandler(std::move(done)));
            };
        const std::error_code code = co_await AdaptAsyncOperation<std::error_code>(std::move(write));
        // Thrown before the yield, so the caller sees the failure at the very call that gave the
        // message.
        ThrowOnError(code);
        message = std::get<0>(co_yield Unit{});
    }
}

// Only stores the settings; the replicator first hears of them in Connect or SetConfig.
SourceProxyConnector::SourceProxyConnector(GuestReplicatorConnection connection,
                                           std::shared_ptr<ITls> tls,
                                           std::shared_ptr<ISourceDaemonReplicator> replicator)
    : mConnection(std::move(connection)), mTls(std::move(tls)), mReplicator(std::move(replicator)) {}

std::shared_ptr<const SourceDaemonConfig> SourceProxyConnector::MakeSourceDaemonConfig() const {
    auto config = std::make_shared<SourceDaemonConfig>();
    config->name = mReplicator->Name();
    config->enabled = true;
    config->node = mConnection;
    // The source filter settings stay empty: nothing in the guest reads them.
    config->rpo = 0;
    config->throttling = 0;
    config->vmotion = 0;
    config->outgoingTls = mTls;
    return config;
}

// The caller must hold mMutex: the members are read here, and the comparison and the update that
// follows must not mix with those of another call.
AsyncTask<Unit> SourceProxyConnector::DoSetConfig() {
    std::shared_ptr<const SourceDaemonConfig> next = MakeSourceDaemonConfig();
    // Compared with what the replicator reports and not with a remembered value. Before the first
    // configuration this may be null, and then `next` is applied.
    const std::shared_ptr<const SourceDaemonConfig> current =
        mReplicator->SourceDaemonConfiguration();
    // Every field counts, the gate id and the TLS identity included: a change of either alone
    // must reach the replicator, which then reconnects with it.
    if (current && *current == *next) {
        co_return;
    }
    StartOperation<std::error_code> apply =
        [this, &next](adapt_detail::Completer<std::error_code> done) {
            mReplicator->SourceDaemon(std::move(next),
                                      ISourceDaemonReplicator::ConfigHandler(std::move(done)));
        };
    const std::error_code code = co_await AdaptAsyncOperation<std::error_code>(std::move(apply));
    // A refusal goes to the caller while mConnection and mTls keep the new values, so a later
    // Connect compares and tries again.
    ThrowOnError(code);
    co_return;
}

AsyncTask<std::unique_ptr<ITargetConnection>> SourceProxyConnector::Connect() {
    std::string replicationId;
    std::string connectionId;
    {
        // The lock covers the configuration and the copies of the two ids, but not the creation of
        // the stream: a slow one does not hold up SetConfig, and a change made meanwhile cannot
        // touch the ids in use.
        AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
        co_await DoSetConfig();
        replicationId = mReplicator->Name();
        connectionId = mConnection.connectionId;
    }
    StartOperation<Created> create =
        [this, &replicationId, &connectionId](adapt_detail::Completer<Created> done) {
            mReplicator->CreateStream(BuildTargetHello(replicationId, connectionId),
                                      ReplicatorRequestId{0, replicationId},
                                      ISourceDaemonReplicator::CreateHandler(std::move(done)));
        };
    Created created = co_await AdaptAsyncOperation<Created>(std::move(create));
    // The error in the answer is checked first, as it says more than the absence of a stream.
    ThrowIfErrorMessage(created.first);
    // An answer without an error may still bring no stream; throwing here keeps a connection from
    // being built around null.
    if (!created.second) {
        throw std::system_error(make_error_code(GenericErrc::Interrupted),
                                "The replicator created no stream for " + replicationId);
    }
    co_return std::make_unique<SourceProxyConnection>(std::move(created.second));
}

// `config` is a reference that is read after the wait for the lock, so the caller must keep it
// alive until the task has ended.
AsyncTask<Unit> SourceProxyConnector::SetConfig(const GuestReplicatorConfig& config,
                                                std::shared_ptr<ITls> tls) {
    AsyncMutex::ScopedLock lock = co_await mMutex.Lock();
    mConnection = config.connection;
    mTls = std::move(tls);
    co_await DoSetConfig();
    co_return;
}

}  // namespace vyr::guest
