#pragma once
// Factories that turn a freshly accepted or connected socket into a message stream.
//
// Every factory completes its handler once. On success the message converts to a zero error and
// the socket and the new stream are set; on failure the message is an ERROR_CODE message carrying
// the error, and socket and stream are empty (the socket given in is released). Factories are
// immutable after construction and may be used from any thread.
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/abstract.h"
#include "metrics/socket-state.h"
#include "threading/asio-service.h"
#include "threading/completion-handler.h"
#include "transport/async-socket.h"
#include "transport/message-stream.h"
#include "transport/message.h"
#include "transport/protocol-versions.h"
#include "transport/stream-protocol.h"
#include "transport/timer-factory.h"

namespace vyr {

class IMessageStreams : public Abstract<IMessageStreams> {
public:
    using CreateHandler =
        CompletionHandler<Message, std::shared_ptr<IAsyncSocket>, std::shared_ptr<IMessageStream>>;

    // `first` holds the first bytes of the connection (incoming) or the hello this node is about
    // to send (outgoing); it is only looked at, never consumed: the stream starts reading at the
    // connection's current position.
    virtual void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                        CreateHandler handler) = 0;
};

// Where a factory reports the sockets of the streams it made.
class IMessageStreamsMetrics : public Abstract<IMessageStreamsMetrics> {
public:
    virtual void AddSocket(std::shared_ptr<IAsyncSocketState> read,
                           std::shared_ptr<IAsyncSocketState> write) = 0;
};

// A SimpleMessageStream over every socket; all its streams share one protocol object.
class SimpleMessageStreams final : public IMessageStreams {
public:
    SimpleMessageStreams(IAsioService& service, std::shared_ptr<IStreamProtocol> protocol,
                         std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory())
        : mService(service), mProtocol(std::move(protocol)), mTimers(std::move(timers)) {}

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

private:
    IAsioService& mService;
    std::shared_ptr<IStreamProtocol> mProtocol;
    std::shared_ptr<ITimerFactory> mTimers;
};

namespace detail {

// Fails every connection with one error.
class FailedToCreateStreams final : public IMessageStreams {
public:
    explicit FailedToCreateStreams(std::error_code error) : mError(error) {}

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

private:
    std::error_code mError;
};

// Plain TCP: the version in the header of `first` picks the selector's version object, and the
// stream's protocol accepts exactly what that object accepts. A version the selector does not
// know, or a first message without a header, fails with std::errc::protocol_error.
class NonTlsSimpleMessageStreams final : public IMessageStreams {
public:
    NonTlsSimpleMessageStreams(IAsioService& service,
                               std::shared_ptr<protocol::IVersionSelector> selector,
                               std::shared_ptr<IVyrStreamProtocol> protocols,
                               std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory())
        : mService(service),
          mSelector(std::move(selector)),
          mProtocols(std::move(protocols)),
          mTimers(std::move(timers)) {}

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

private:
    IAsioService& mService;
    std::shared_ptr<protocol::IVersionSelector> mSelector;
    std::shared_ptr<IVyrStreamProtocol> mProtocols;
    std::shared_ptr<ITimerFactory> mTimers;
};

// Hands the result on, first giving the metrics sink (when there is one) the socket's states.
void CompleteWithMetrics(const std::shared_ptr<IMessageStreamsMetrics>& metrics,
                         IMessageStreams& factory, Message first,
                         std::shared_ptr<IAsyncSocket> socket,
                         IMessageStreams::CreateHandler handler);

}  // namespace detail

// The streams of accepted connections. `tls` is the factory of encrypted connections when this
// direction is encrypted, none for plain TCP. A connection whose first bytes begin with the message
// magic is plain: it fails with "encryption" error 2 when TLS is configured. Any other start fails
// with "encryption" error 1 when it is not.
class IncomingMessageStreams final : public IMessageStreams {
public:
    IncomingMessageStreams(IAsioService& service,
                           std::shared_ptr<protocol::IVersionSelector> selector,
                           std::shared_ptr<IVyrStreamProtocol> protocols,
                           std::shared_ptr<IMessageStreamsMetrics> metrics = nullptr,
                           std::shared_ptr<IMessageStreams> tls = nullptr);

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

    // Whether `first` begins with the message magic.
    static bool IsPlain(const Message& first);

private:
    std::shared_ptr<IMessageStreams> mPlain;
    std::shared_ptr<IMessageStreams> mTls;
    std::shared_ptr<IMessageStreamsMetrics> mMetrics;
};

// The streams of connections this node opens; `first` is the hello it is about to send, whose
// version is checked against the selector. `tls` as for IncomingMessageStreams.
class OutgoingMessageStreams final : public IMessageStreams {
public:
    OutgoingMessageStreams(IAsioService& service,
                           std::shared_ptr<protocol::IVersionSelector> selector,
                           std::shared_ptr<IVyrStreamProtocol> protocols,
                           std::shared_ptr<IMessageStreamsMetrics> metrics = nullptr,
                           std::shared_ptr<IMessageStreams> tls = nullptr);

    void Create(Message first, std::shared_ptr<IAsyncSocket> socket,
                CreateHandler handler) override;

private:
    std::shared_ptr<IMessageStreams> mFactory;
    std::shared_ptr<IMessageStreamsMetrics> mMetrics;
};

}  // namespace vyr
