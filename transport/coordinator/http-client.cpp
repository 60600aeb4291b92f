/*
 * Runs delivery as a chain of steps on one strand, where the end of one step schedules the next:
 * StartStep polls or connects, then HandleNextEvent, SendEvent, AfterWrite and AfterRead take one
 * event through request and reply and lead back to HandleNextEvent. Failures in that chain meet in
 * Reconnect, which drops the socket and returns to StartStep after a wait. The position is
 * mLastConfirmed, which moves only on an accepted reply, so an event whose reply was lost or
 * refused is sent again. Members refer weakly to the current socket, connector and timers, while
 * the pending handlers hold the strong references. Stop clears mRunning for good, after which no
 * new connection, wait or request begins.
 */
#include "transport/coordinator/http-client.h"

#include <exception>
#include <sstream>

#include "buffers/default-buffers.h"
#include "common/logging/log-singleton.h"
#include "common/malloc-allocator.h"
#include "common/text.h"
#include "crypto/tls/tls-components.h"
#include "events/event-storage.h"
#include "transport/async-socket-config.h"
#include "transport/connectors/connector.h"
#include "transport/coordinator/coordinator-request.h"
#include "transport/http/http-stream.h"
#include "transport/ssl/tls-socket-config.h"
#include "transport/ssl/tls-socket.h"

namespace vyr {

namespace {

LoggerFrontendBase& Log() {
    return GetLoggerFrontend();
}

void LogDestroyed() {
    Log().LogFormat(kLogInfo, "[HttpClient] Object was already destroyed");
}

// Copies the text into a buffer, so the caller's string may be changed, moved or destroyed while
// the write is still pending. The view covers exactly the text: "hello" gives offset 0 and length
// 5. A null buffer becomes bad_alloc, which SendEvent turns into a reconnect.
IBuffer::Type Wrap(IBuffers& buffers, const std::string& text) {
    Blob blob(MallocAllocator::Instance(), text.size());
    std::copy(text.begin(), text.end(), blob.data());
    std::shared_ptr<IBuffer> buffer = buffers.Create(blob);
    if (!buffer) {
        throw std::bad_alloc();
    }
    return {std::move(buffer), 0, text.size()};
}

}  // namespace

std::shared_ptr<ISockets> MakeTlsSocketFactory(std::shared_ptr<IAsioService> service,
                                               std::shared_ptr<ITls> tls,
                                               std::shared_ptr<TlsCiphers> ciphers,
                                               std::shared_ptr<IHttpClientCfg> settings) {
    // The keep-alive values are read once, here, so sockets from this factory keep them even if
    // the settings report others later.
    auto keepAlive = std::make_shared<KeepAlive>(
        static_cast<std::int32_t>(settings->GetTcpKeepAliveTimeInSecs()),
        static_cast<std::int32_t>(settings->GetTcpKeepAliveIntervalInSecs()));
    auto base = AsyncSocketConfig::WithDefaults(*service, nullptr, std::move(keepAlive));
    auto config =
        MakeTlsSocketConfigWithComponents(std::move(base), tls, std::move(ciphers), nullptr);
    return std::make_shared<TlsSockets>(std::move(config));
}

// The strand is taken from `sockets` in the base initializer, which runs before the parameter is
// moved into mSockets. mLastActivity calls mClock, so mClock must stay declared before it in the
// class. Nothing is scheduled until Start.
HttpClient::HttpClient(std::shared_ptr<ITls> tls, std::shared_ptr<ISockets> sockets,
                       std::shared_ptr<IHttpClientCfg> settings,
                       std::weak_ptr<events::EventStorage> storage, std::uint64_t pollingIntervalMs,
                       HttpResponseCheck check, std::shared_ptr<ITimerFactory> timers, Clock clock)
    : StrandHolder(sockets->Service()),
      mTls(std::move(tls)),
      mSockets(std::move(sockets)),
      mSettings(std::move(settings)),
      mStorage(std::move(storage)),
      mTimers(std::move(timers)),
      mClock(std::move(clock)),
      mBuffers(DefaultBuffers::CreateUnlimited(nullptr)),
      mPollingIntervalMs(pollingIntervalMs),
      mCheck(std::move(check)),
      mLastActivity(mClock()) {
    Log().LogFormat(kLogInfo, "[HttpClient] Polling interval: %1% ms", mPollingIntervalMs);
}

HttpClient::~HttpClient() {
    Log().LogFormat(kLogInfo, "[HttpClient] Destroy");
}

// Begins a chain of steps without looking for one already under way. IdleCheck can call it again
// because its own chain ends there.
void HttpClient::Start() {
    if (WeakSelf().expired()) {
        LogDestroyed();
        return;
    }
    PostStep(*GetStrand(), [](HttpClient& self) { self.StartStep(); });
}

// Runs as a step on the strand, so it cannot interleave with another step. A weak member that no
// longer locks means that the operation is already over and needs no cancelling. `done` runs once
// the cancellations have been requested; their completions may still arrive afterwards, and find
// mRunning false.
void HttpClient::Stop(Function<void()> done) {
    PostStep(*GetStrand(), [done = std::move(done)](HttpClient& self) mutable {
        self.mRunning = false;
        if (auto timer = self.mConnectionTimer.lock()) {
            Log().LogFormat(kLogInfo, "[HttpClient] Canceling connection timer");
            timer->Cancel();
        }
        if (auto timer = self.mPollTimer.lock()) {
            Log().LogFormat(kLogInfo, "[HttpClient] Canceling poll timer");
            timer->Cancel();
        }
        if (auto socket = self.mSocket.lock()) {
            Log().LogFormat(kLogInfo, "[HttpClient] Canceling and closing socket");
            socket->Cancel();
            socket->Close();
        }
        if (auto connector = self.mConnector.lock()) {
            Log().LogFormat(kLogInfo, "[HttpClient] Canceling connector");
            // Cleared before the cancel, so the connector's late completion finds no match in
            // mConnector and leaves the member alone.
            self.mConnector.reset();
            connector->Cancel();
        }
        if (done) {
            done();
        }
    });
}

// Moves a completion onto the strand, because the members have no lock and are only to be touched
// there. The weak reference is locked just long enough to post, so a pending operation never keeps
// the client alive.
void HttpClient::PostFromCompletion(const std::weak_ptr<HttpClient>& weak, Step step) {
    std::shared_ptr<HttpClient> self = weak.lock();
    if (!self) {
        LogDestroyed();
        return;
    }
    self->PostStep(*self->GetStrand(), std::move(step));
}

// A storage that has been destroyed counts as having no events, so the client goes on polling
// instead of failing.
bool HttpClient::HasPendingEvents() const {
    const std::shared_ptr<events::EventStorage> storage = mStorage.lock();
    return storage && storage->HasEventsAfter(mLastConfirmed);
}

void HttpClient::StartStep() {
    if (!mRunning) {
        return;
    }
    if (HasPendingEvents()) {
        Connect();
    } else {
        WaitForEvent([](HttpClient& self) { self.StartStep(); });
    }
}

// Waits one polling interval, then runs `next` once; a repeated poll comes from `next` calling
// this again. The handler holds the timer, since mPollTimer is only weak and the timer would
// otherwise lose its owner on return.
void HttpClient::WaitForEvent(Step next) {
    std::shared_ptr<ITimer> timer = mTimers->Create(mSockets->Service());
    mPollTimer = timer;
    timer->Wait(static_cast<std::int64_t>(mPollingIntervalMs),
                detail::MakeCallableHolder<std::error_code>(
                    [weak = WeakSelf(), timer, next = std::move(next)](std::error_code error) {
                        PostFromCompletion(weak, [error, next](HttpClient& self) {
                            // A cancelled wait arrives with an error, which ends the chain here.
                            // mRunning is tested too, since Stop may run after the timer has fired
                            // but before this step.
                            if (!error && self.mRunning) {
                                next(self);
                            }
                        });
                    }));
}

// Makes one attempt; the outcome comes back as a step that either hands the new socket to
// HandleNextEvent or goes to Reconnect. The endpoint is asked for again on each attempt, so a
// changed name or port takes effect at the next one.
void HttpClient::Connect() {
    const auto [host, port] = mSettings->GetEndpoint();
    std::ostringstream endpoint;
    WriteEndpoint(endpoint, host, port);
    if (host.empty()) {
        // Nothing could be resolved: wait for a name to be configured instead of trying.
        Log().LogFormat(kLogWarning,
                        "[HttpClient] Coordinator name is not set, no connection attempt to '%1%'",
                        endpoint.str());
        Reconnect();
        return;
    }
    Log().LogFormat(kLogInfo, "[HttpClient] Connecting to coordinator '%1%'", endpoint.str());
    Node node;
    // Host "coordinator" and port "443" become "coordinator:443".
    node.addresses.push_back(host + ":" + port);
    node.timeoutMs = mSettings->GetReconnectTimeoutInMs();
    auto connector = std::make_shared<Connector>("HttpClient", node, mSockets);
    mConnector = connector;
    // The handler owns the connector until it completes, as mConnector is only a weak reference
    // for Stop to cancel through.
    connector->Connect(ConnectHandler([weak = WeakSelf(), connector](
                                          Message message, std::shared_ptr<IAsyncSocket> socket,
                                          std::shared_ptr<IMessageStream>) mutable {
        const auto error = static_cast<std::error_code>(message);
        PostFromCompletion(weak, [error, socket, connector](HttpClient& self) {
            if (self.mConnector.lock() == connector) {
                self.mConnector.reset();
            }
            // A completion without an error but also without a socket is treated as a failure and
            // reported as NotConnected. After Stop this path ends in Reconnect, which then does
            // nothing.
            if (error || !socket) {
                const auto code = error ? error : make_error_code(GenericErrc::NotConnected);
                Log().LogFormat(kLogError, "[HttpClient] Failed to connect to coordinator: 0x%x %s",
                                code.value(), code.message());
                self.Reconnect();
                return;
            }
            if (!self.mRunning) {
                // Stopped while the connection was being made: nothing more goes out.
                socket->Close();
                return;
            }
            Log().LogFormat(kLogInfo, "[HttpClient] Connection to coordinator established");
            // The member only lets Stop and Reconnect find the socket. Its strong reference
            // travels with the stream through the arguments and handlers of the following steps.
            self.mSocket = socket;
            auto stream = std::make_shared<http::HttpStream>(socket, self.mBuffers);
            self.HandleNextEvent(socket, std::move(stream));
        });
    }));
}

// Takes the first event after mLastConfirmed and sends it, or waits with the connection open when
// there is none. Asking for just one keeps a single request outstanding: with 5 and 6 stored, 6 is
// taken only after 5 has been accepted. An exception while taking or preparing the event leads to
// Reconnect, and the event stays unconfirmed.
void HttpClient::HandleNextEvent(Socket socket, Stream stream) {
    if (!mRunning) {
        return;
    }
    try {
        const std::shared_ptr<events::EventStorage> storage = mStorage.lock();
        events::EventList next;
        if (storage) {
            next = storage->TakePending(mLastConfirmed, 1);
        }
        if (!next.empty()) {
            std::string body = coordinator::MakeRequestBody(next.front()->request);
            SendEvent(std::move(socket), std::move(stream), next.front()->id, std::move(body));
            return;
        }
        WaitForEvent([socket, stream](HttpClient& self) { self.IdleCheck(socket, stream); });
    } catch (const std::exception& e) {
        Log().LogFormat(kLogWarning, "[HttpClient] Failed to send request: %s", e.what());
        Reconnect();
    }
}

// Runs after an empty poll and decides whether the connection is kept. Time counts from the last
// accepted reply, or from construction if there was none; opening a connection does not restart
// it. The test happens once per poll, so a 10 s limit with a 3 s interval closes at about 12 s.
void HttpClient::IdleCheck(Socket socket, Stream stream) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const std::int64_t elapsed =
        std::chrono::duration_cast<Ticks>(mClock() - mLastActivity).count();
    // A tick is 100 ns, so one millisecond is 10000 ticks: a limit of 60000 ms is 600000000 ticks,
    // and an elapsed time equal to it already disconnects.
    if (elapsed < static_cast<std::int64_t>(mSettings->GetKeepConnectionTimeoutInMs()) * 10000) {
        HandleNextEvent(std::move(socket), std::move(stream));
        return;
    }
    Log().LogFormat(kLogInfo, "[HttpClient] No activity for %lu seconds, disconnecting",
                    static_cast<unsigned long>(elapsed / 10000000));
    // Cleared only if it still refers to this socket, so that a newer connection would not be
    // forgotten.
    if (mSocket.lock() == socket) {
        mSocket.reset();
    }
    socket->Close();
    // Goes back to polling without a connection; an event stored in the meantime makes StartStep
    // connect again at once.
    Start();
}

// Builds the head from the body, signed when TLS components are present, and starts the write.
// Both parts are copied into buffers before `body` is moved into the handler, where it serves only
// for AfterWrite's log text.
void HttpClient::SendEvent(Socket socket, Stream stream, std::uint64_t id, std::string body) {
    try {
        const std::shared_ptr<ISignature> signer = mTls ? mTls->Signature() : nullptr;
        const std::string head = coordinator::MakeRequestHead(body, signer.get());
        IBuffer::Type headView = Wrap(*mBuffers, head);
        IBuffer::Type bodyView = Wrap(*mBuffers, body);
        http::v1::IMessageStream& raw = *stream;
        raw.WriteRequest(std::move(headView), std::move(bodyView),
                         http::v1::IMessageStream::WriteHandler([weak = WeakSelf(), socket, stream,
                                                                 id, body = std::move(body)](
                                                                    std::error_code error) mutable {
                             PostFromCompletion(weak, [socket, stream, id, body = std::move(body),
                                                       error](HttpClient& self) {
                                 self.AfterWrite(socket, stream, id, body, error);
                             });
                         }));
    } catch (const std::exception& e) {
        Log().LogFormat(kLogWarning, "[HttpClient] Failed to send request: %s", e.what());
        Reconnect();
    }
}

// Starts the read for the reply only after the request was written in full. On a write error the
// id is dropped unconfirmed, so the same event is taken again after the reconnect.
void HttpClient::AfterWrite(Socket socket, Stream stream, std::uint64_t id, const std::string& body,
                            std::error_code error) {
    const std::string logForm = coordinator::RequestLogForm(body);
    if (error) {
        Log().LogFormat(kLogWarning,
                        "[HttpClient] Failed to write request to coordinator, request: %s 0x%x %s",
                        logForm, error.value(), error.message());
        Reconnect();
        return;
    }
    Log().LogFormat(kLogInfo, "[HttpClient] Request has been sent: %s", logForm);
    http::v1::IMessageStream& raw = *stream;
    raw.Read(http::v1::IMessageStream::ReadHandler(
        [weak = WeakSelf(), socket, stream, id](std::error_code error, IBuffer::Type head,
                                                IBuffer::Type body) {
            PostFromCompletion(weak, [socket, stream, id, error, head, body](HttpClient& self) {
                self.AfterRead(socket, stream, id, error, head, body);
            });
        }));
}

// Accepts the event only if the read succeeded, a check is set and it returns true; an exception
// from the check counts as a refusal. A refusal is logged with the read's own code, so 0x0 there
// means that a reply arrived but was not accepted. The coordinator can see an event twice, when it
// handled the first request but its reply was lost.
void HttpClient::AfterRead(Socket socket, Stream stream, std::uint64_t id, std::error_code error,
                           IBuffer::Type head, IBuffer::Type body) {
    bool accepted = false;
    if (!error) {
        try {
            accepted = mCheck && mCheck(std::move(head), std::move(body));
        } catch (const std::exception& e) {
            Log().LogFormat(kLogWarning, "[HttpClient] Response check failed: %s", e.what());
        }
    }
    if (accepted) {
        // Must move before HandleNextEvent, which would otherwise take the same event again.
        mLastConfirmed = id;
        mLastActivity = mClock();
        HandleNextEvent(std::move(socket), std::move(stream));
        return;
    }
    Log().LogFormat(kLogWarning, "[HttpClient] Failed to read response from coordinator: 0x%x %s",
                    error.value(), error.message());
    Reconnect();
}

// Common end of failed steps. It does nothing after Stop, closes the current socket if there is
// one, and arms a single timer. An interval of 0 leaves no timer pending, so delivery rests until
// Start is called again.
void HttpClient::Reconnect() {
    if (!mRunning) {
        return;
    }
    if (auto socket = mSocket.lock()) {
        Log().LogFormat(kLogInfo, "[HttpClient] Closing socket before retry");
        mSocket.reset();
        socket->Close();
    }
    const std::uint32_t interval = mSettings->GetReconnectTimeoutInMs();
    if (interval == 0) {
        Log().LogFormat(
            kLogWarning,
            "[HttpClient] Reconnect interval is not set, no retry attempts will be made");
        return;
    }
    // Whole seconds only: 1500 ms is logged as 1, while the timer gets the full value.
    Log().LogFormat(kLogInfo, "[HttpClient] Reconnecting after %lu seconds",
                    static_cast<unsigned long>(interval / 1000));
    std::shared_ptr<ITimer> timer = mTimers->Create(mSockets->Service());
    mConnectionTimer = timer;
    timer->Wait(interval, detail::MakeCallableHolder<std::error_code>(
                              [weak = WeakSelf(), timer](std::error_code error) {
                                  PostFromCompletion(weak, [error](HttpClient& self) {
                                      if (!error && self.mRunning) {
                                          // Returns to StartStep rather than Connect, so a
                                          // connection is opened only if events are still waiting.
                                          self.StartStep();
                                      }
                                  });
                              }));
}

// mSockets is initialised first and gets copies of `tls` and `settings`, which are moved into
// their members afterwards. Declaring mSockets after those members would pass it empty pointers.
HttpClientFactory::HttpClientFactory(std::shared_ptr<IAsioService> service,
                                     std::shared_ptr<ITls> tls, std::shared_ptr<TlsCiphers> ciphers,
                                     std::shared_ptr<IHttpClientCfg> settings,
                                     const std::shared_ptr<events::EventStorage>& storage,
                                     std::uint64_t pollingIntervalMs)
    : mSockets(MakeTlsSocketFactory(std::move(service), tls, std::move(ciphers), settings)),
      mTls(std::move(tls)),
      mSettings(std::move(settings)),
      mStorage(storage),
      mPollingIntervalMs(pollingIntervalMs) {
}

// Clients made here share the sockets, settings and storage, but each has its own strand and
// starts with mLastConfirmed at 0, so a new client does not continue from where an earlier one
// stopped.
std::shared_ptr<IHttpClient> HttpClientFactory::Create(HttpResponseCheck check) {
    return std::make_shared<HttpClient>(mTls, mSockets, mSettings, mStorage, mPollingIntervalMs,
                                        std::move(check));
}

}  // namespace vyr
