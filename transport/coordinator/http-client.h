#pragma once
// Delivery of stored events to the coordinator service: HttpClient posts one event per request to
// "/capi" over a TLS connection it opens only while events wait, in ascending id order, one request
// at a time, each until a reply is accepted by its response check. It looks into the storage every
// polling interval, closes an idle connection after the keep-connection time and, after any
// failure, closes the connection and tries again after the reconnect time. The settings are read
// again at every use.
//
// Every step runs on the client's strand; completions of the connector, the timers and the stream
// hold only a weak reference to the client, so releasing the client ends delivery: what is still
// outstanding completes later and frees what it holds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "buffers/buffer.h"
#include "common/abstract.h"
#include "threading/asio-service.h"
#include "threading/function.h"
#include "threading/shared-from-this.h"
#include "threading/strand.h"
#include "transport/async-socket.h"
#include "transport/timer-factory.h"

namespace vyr {

class IConnector;
class ITls;
struct TlsCiphers;

namespace events {
class EventStorage;
}

namespace http::v1 {
class IMessageStream;
}

// The client's settings, asked at every use.
class IHttpClientCfg : public Abstract<IHttpClientCfg> {
public:
    // The coordinator's host name and port, as texts.
    virtual std::pair<std::string, std::string> GetEndpoint() = 0;
    // The wait before a new connection after a failure, and the time-out of each connect; 0 stops
    // retrying.
    virtual std::uint32_t GetReconnectTimeoutInMs() = 0;
    // How long a connection stays open without an accepted reply.
    virtual std::uint32_t GetKeepConnectionTimeoutInMs() = 0;
    virtual std::uint32_t GetTcpKeepAliveTimeInSecs() = 0;
    virtual std::uint32_t GetTcpKeepAliveIntervalInSecs() = 0;
};

class IHttpClient : public Abstract<IHttpClient> {
public:
    // Begins delivery; callable from any thread.
    virtual void Start() = 0;
    // Ends delivery for good: timers, socket and connector are cancelled, then `done` (when set)
    // runs on the client's strand. Callable from any thread.
    virtual void Stop(Function<void()> done) = 0;
};

// Called with a reply's head and body; true when the coordinator accepted the event.
using HttpResponseCheck = std::function<bool(IBuffer::Type head, IBuffer::Type body)>;

class IHttpClientFactory : public Abstract<IHttpClientFactory> {
public:
    virtual std::shared_ptr<IHttpClient> Create(HttpResponseCheck check) = 0;
};

// TLS sockets that present the components' certificate and verify the peer with their verifier,
// with TCP keep-alive from the settings. Throws when the components lack what that needs.
std::shared_ptr<ISockets> MakeTlsSocketFactory(std::shared_ptr<IAsioService> service,
                                               std::shared_ptr<ITls> tls,
                                               std::shared_ptr<TlsCiphers> ciphers,
                                               std::shared_ptr<IHttpClientCfg> settings);

class HttpClient final : public IHttpClient,
                         public SharedFromThis<HttpClient>,
                         public StrandHolder {
public:
    // "now" for the idle check.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    HttpClient(std::shared_ptr<ITls> tls, std::shared_ptr<ISockets> sockets,
               std::shared_ptr<IHttpClientCfg> settings,
               std::weak_ptr<events::EventStorage> storage, std::uint64_t pollingIntervalMs,
               HttpResponseCheck check,
               std::shared_ptr<ITimerFactory> timers = DefaultTimerFactory(),
               Clock clock = &std::chrono::system_clock::now);
    ~HttpClient() override;

    void Start() override;
    void Stop(Function<void()> done) override;

private:
    using Socket = std::shared_ptr<IAsyncSocket>;
    using Stream = std::shared_ptr<http::v1::IMessageStream>;
    using Step = std::function<void(HttpClient&)>;

    void StartStep();
    void WaitForEvent(Step next);
    bool HasPendingEvents() const;
    void Connect();
    void HandleNextEvent(Socket socket, Stream stream);
    void IdleCheck(Socket socket, Stream stream);
    void SendEvent(Socket socket, Stream stream, std::uint64_t id, std::string body);
    void AfterWrite(Socket socket, Stream stream, std::uint64_t id, const std::string& body,
                    std::error_code error);
    void AfterRead(Socket socket, Stream stream, std::uint64_t id, std::error_code error,
                   IBuffer::Type head, IBuffer::Type body);
    void Reconnect();
    // Posts `step` from a completion: only when the client still exists.
    static void PostFromCompletion(const std::weak_ptr<HttpClient>& weak, Step step);

    const std::shared_ptr<ITls> mTls;
    const std::shared_ptr<ISockets> mSockets;
    const std::shared_ptr<IHttpClientCfg> mSettings;
    const std::weak_ptr<events::EventStorage> mStorage;
    const std::shared_ptr<ITimerFactory> mTimers;
    const Clock mClock;
    bool mRunning = true;
    // Shared with the streams, whose reads may outlive the client.
    const std::shared_ptr<IBuffers> mBuffers;
    std::weak_ptr<IAsyncSocket> mSocket;
    std::weak_ptr<IConnector> mConnector;
    std::weak_ptr<ITimer> mConnectionTimer;
    std::weak_ptr<ITimer> mPollTimer;
    const std::uint64_t mPollingIntervalMs;
    const HttpResponseCheck mCheck;
    std::uint64_t mLastConfirmed = 0;
    std::chrono::system_clock::time_point mLastActivity;
};

class HttpClientFactory final : public IHttpClientFactory {
public:
    static constexpr std::uint64_t kPollingIntervalMs = 3000;

    // Builds the TLS socket factory (throws when the components cannot make one). Only a weak
    // reference to `storage` is kept. `pollingIntervalMs` is for tests.
    HttpClientFactory(std::shared_ptr<IAsioService> service, std::shared_ptr<ITls> tls,
                      std::shared_ptr<TlsCiphers> ciphers, std::shared_ptr<IHttpClientCfg> settings,
                      const std::shared_ptr<events::EventStorage>& storage,
                      std::uint64_t pollingIntervalMs = kPollingIntervalMs);

    std::shared_ptr<IHttpClient> Create(HttpResponseCheck check) override;

private:
    std::shared_ptr<ISockets> mSockets;
    std::shared_ptr<ITls> mTls;
    std::shared_ptr<IHttpClientCfg> mSettings;
    std::weak_ptr<events::EventStorage> mStorage;
    std::uint64_t mPollingIntervalMs;
};

}  // namespace vyr
