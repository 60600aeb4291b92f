/*
 * Serves the metrics text over HTTP on one port, for IPv4 and, where possible, IPv6. Start sets up
 * the service and its thread pool, binds the listeners and begins an accept loop on each; a loop
 * turns a connection into a Session, which reads one request, asks the provider for the text if
 * the target matches, answers and closes. Ownership steers the shutdown: a pending read or write
 * keeps its session alive, while accept and timer handlers hold weak references. With several
 * threads the provider can be called concurrently.
 */
#include "metrics/http-server.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/logging/log-exception.h"
#include "common/logging/log-singleton.h"

namespace vyr::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// A fixed text that does not follow the Boost release in use; the tests compare it whole.
constexpr std::string_view kServerField = "Boost.Beast/357";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

// An accept that failed for want of descriptors or memory fails again at once while the
// connection waits in the backlog; the loop pauses this long before it tries again.
constexpr std::chrono::seconds kAcceptRetryDelay{1};

// A time-out far beyond any real one still fits the steady clock once added to now.
constexpr std::uint64_t kLongestTimeout = 100ULL * 365 * 24 * 3600;

// The limit is applied before the cast, since the largest uint64 value would otherwise become -1
// and expire at once. It equals 3,153,600,000 s, about 3.15e18 ns, which leaves room below the
// int64 maximum of about 9.22e18 for the clock's current value. 0 stays 0 and expires immediately.
std::chrono::seconds TimeoutDuration(std::uint64_t seconds) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongestTimeout)));
}

template <class Endpoint>
std::string EndpointText(const Endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

// A cancelled operation is part of closing and is never reported.
void LogFailure(const char* context, const beast::error_code& error) {
    if (error != asio::error::operation_aborted) {
        GetLoggerFrontend().LogFormat(kLogError, "%1%: %2%", context, error.message());
    }
}

// prepare_payload derives Content-Length from the body, so it has to come after the body is in
// place; an empty body with status 200 gives "0". `version` is the request's own, which lets an
// HTTP/1.0 client get an HTTP/1.0 status line.
Response MakeResponse(http::status status, std::string_view contentType, std::string body,
                      unsigned version) {
    Response response(status, version);
    response.set(http::field::server, kServerField);
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// One accepted connection: reads one request, answers it and closes. Owned by its pending
// operations; the time-out only looks at it while it lives.
class Session final : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::uint64_t timeout, MetricsHttpServer::BodyProvider provider)
        : mStream(std::move(socket)),
          mTimer(mStream.get_executor()),
          mTimeout(timeout),
          mProvider(std::move(provider)) {
        // The peer's address is read once, while the socket is open, because the log lines written
        // on closing still need it. A peer that is already gone gives "<unknown>" and no
        // exception.
        beast::error_code error;
        const auto remote = mStream.socket().remote_endpoint(error);
        mRemote = error ? std::string("<unknown>") : EndpointText(remote);
    }

    // Kept apart from the constructor because shared_from_this and weak_from_this work only once a
    // shared_ptr owns the object. The read handler then holds that ownership after the caller's
    // pointer is gone.
    void Run() {
        ArmTimer();
        GetLoggerFrontend().LogFormat(kLogVerbose, "[MetricsHttpServer] Reading from %1%", mRemote);
        http::async_read(mStream, mBuffer, mRequest,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->OnRead(error);
                         });
    }

private:
    void ArmTimer() {
        // Setting the expiry cancels an earlier wait; its handler sees the abort and does nothing.
        mTimer.expires_after(TimeoutDuration(mTimeout));
        mTimer.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            // The weak reference keeps a waiting timer from prolonging the life of a session whose
            // reads and writes have ended.
            if (const auto self = weak.lock()) {
                GetLoggerFrontend().Write(kLogWarning, "[MetricsHttpServer] Timeout");
                self->Close();
            }
        });
    }

    void OnRead(const beast::error_code& error) {
        if (error) {
            LogFailure("[MetricsHttpServer] Read failed", error);
            Close();
            return;
        }
        // The time-out can close the session when the read has already completed and its handler
        // is only queued. The socket is gone by then, so the request is dropped without a call to
        // the provider.
        if (mClosed) {
            return;
        }
        // Starts the time anew for the provider and the sending together. The provider blocks this
        // session's strand, so an expiry during its run is handled only after OnRead has returned.
        ArmTimer();
        const unsigned version = mRequest.version();
        const std::string_view target = mRequest.target();
        // The target is compared as sent, so a query or other letter case leads to the 404 below,
        // as does a method other than GET, HEAD included.
        if (mRequest.method() == http::verb::get &&
            (target == "/metrics" || target == "/metrics/")) {
            try {
                GetLoggerFrontend().LogFormat(
                    kLogVerbose, "[MetricsHttpServer] %1%, Calling data provider", mRemote);
                // A missing provider is allowed and gives a 200 with an empty body. An exception
                // thrown by the provider goes to the catch below and becomes a 500.
                std::string body = mProvider ? mProvider() : std::string();
                SendResponse(
                    MakeResponse(http::status::ok, kMetricsType, std::move(body), version));
            } catch (...) {
                SendResponse(MakeResponse(http::status::internal_server_error, kPlainType,
                                          "Internal server error\n", version));
            }
            return;
        }
        SendResponse(MakeResponse(http::status::not_found, kPlainType, "Not found\n", version));
    }

    void SendResponse(Response response) {
        // async_write returns before the message is sent and only refers to it, so the response
        // has to live in the session and not in this call's parameter.
        mResponse = std::move(response);
        GetLoggerFrontend().LogFormat(kLogVerbose, "[MetricsHttpServer] %1%: HTTP %2%", mRemote,
                                      mResponse.result_int());
        http::async_write(mStream, mResponse,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              LogFailure("[MetricsHttpServer] Send failed", error);
                              self->Close();
                          });
    }

    void Close() {
        // Closing aborts a pending read or write, whose handler calls Close once more; the flag
        // makes that second call do nothing.
        if (mClosed) {
            return;
        }
        mClosed = true;
        GetLoggerFrontend().LogFormat(kLogVerbose, "[MetricsHttpServer] %1%: Closing connection",
                                      mRemote);
        // A failed cancel is caught here so that the socket below is closed all the same.
        try {
            mTimer.cancel();
        } catch (...) {
            LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                         "[MetricsHttpServer] " + mRemote + " cancel");
        }
        beast::error_code error;
        mStream.socket().close(error);
        if (error) {
            LogException(GetLoggerFrontend(), kLogError,
                         std::make_exception_ptr(boost::system::system_error(error, "close")),
                         "[MetricsHttpServer] " + mRemote + " cancel");
        }
    }

    // Has to stay declared before mTimer, which is built from its executor. That executor is the
    // connection's strand, so timer, read and write handlers do not run at the same time.
    beast::tcp_stream mStream;
    asio::steady_timer mTimer;
    const std::uint64_t mTimeout;
    const MetricsHttpServer::BodyProvider mProvider;
    std::string mRemote;
    beast::flat_buffer mBuffer;
    http::request<http::string_body> mRequest;
    Response mResponse;
    bool mClosed = false;
};

// Throws the system error of a failed socket call under the call's name.
void Check(const beast::error_code& error, const char* call) {
    // system_error puts the call's name before the message, as in "bind: ...", which tells in the
    // start-failed log line which step broke.
    if (error) {
        throw boost::system::system_error(error, call);
    }
}

}  // namespace

// Holds what one accept loop needs. The server owns it and the handlers refer to it weakly, so its
// release ends both a waiting accept and a waiting retry.
class MetricsHttpServer::Listener {
public:
    explicit Listener(asio::io_context& context) : acceptor(context), retry(context) {}

    tcp::acceptor acceptor;
    // Paces the accept loop after a failed accept.
    asio::steady_timer retry;
    std::string local;
};

namespace {

// Opens, binds and starts listening; returns the bound endpoint.
tcp::endpoint Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    beast::error_code error;
    acceptor.open(endpoint.protocol(), error);
    Check(error, "open");
    // Lets a restarted server bind while old connections of the port still linger. On Linux a port
    // with a live listener is refused all the same, so a second server on it fails at bind.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    Check(error, "set_option");
    // Both listeners use the same port. Without this option the IPv6 wildcard address could claim
    // IPv4 as well and collide with the listener already bound there. It takes effect only when
    // set before bind.
    if (endpoint.protocol() == tcp::v6()) {
        acceptor.set_option(asio::ip::v6_only(true), error);
        Check(error, "set_option");
    }
    acceptor.bind(endpoint, error);
    Check(error, "bind");
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    Check(error, "listen");
    // Asked of the socket and not taken from `endpoint`, because with port 0 the real number
    // exists only after bind.
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    Check(error, "local_endpoint");
    return bound;
}

// Accepts connections while the listener lives; each handler holds the listener only weakly, so
// releasing the listener ends the loop.
void AcceptNext(const std::weak_ptr<MetricsHttpServer::Listener>& weak, std::uint64_t timeout,
                const MetricsHttpServer::BodyProvider& provider) {
    const auto listener = weak.lock();
    if (!listener) {
        return;
    }
    GetLoggerFrontend().LogFormat(kLogVerbose, "[MetricsHttpServer] Accepting on %1%",
                                  listener->local);
    // Each connection gets a strand of its own, so its steps never overlap when the server runs
    // several threads.
    listener->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(listener->acceptor.get_executor())),
        [weak, timeout, provider](beast::error_code error, tcp::socket socket) {
            // Locked anew because the listener may have been released while the accept was
            // waiting; the one locked above lives only until AcceptNext returns.
            const auto listener = weak.lock();
            if (!listener) {
                GetLoggerFrontend().Write(kLogWarning,
                                          "[MetricsHttpServer] Accept: already destroyed");
                if (!error) {
                    beast::error_code ignored;
                    socket.close(ignored);
                }
                return;
            }
            if (error) {
                LogFailure("[MetricsHttpServer] Accept", error);
                if (error != asio::error::operation_aborted) {
                    // Retrying at once would spin on the same failure and flood the log.
                    listener->retry.expires_after(kAcceptRetryDelay);
                    listener->retry.async_wait(
                        [weak, timeout, provider](const beast::error_code& waitError) {
                            if (!waitError) {
                                AcceptNext(weak, timeout, provider);
                            }
                        });
                    return;
                }
            } else {
                // An exception from setting up one connection is logged here and the loop goes on.
                // If it left the handler, the next accept would not be started.
                try {
                    std::make_shared<Session>(std::move(socket), timeout, provider)->Run();
                } catch (...) {
                    LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                                 "[MetricsHttpServer] Accept");
                }
            }
            AcceptNext(weak, timeout, provider);
        });
}

}  // namespace

MetricsHttpServer::MetricsHttpServer(Settings settings) : mSettings(settings) {
}

std::unique_ptr<MetricsHttpServer> MetricsHttpServer::Start(
    std::shared_ptr<AsioThreadPool::IThreadProc> threadProc, BodyProvider provider,
    Settings settings) {
    std::unique_ptr<MetricsHttpServer> server(new MetricsHttpServer(settings));
    // Null stands for the default thread procedure.
    if (!threadProc) {
        threadProc = std::make_shared<AsioThreadPool::DefaultThreadProc>();
    }
    server->mService = std::make_shared<AsioService>();
    // A threadCount of 0 is raised to 1, since without a thread no handler would run.
    server->mPool = std::make_unique<AsioThreadPool>(
        server->mService, std::move(threadProc), std::max<std::uint64_t>(settings.threadCount, 1));
    asio::io_context& context = server->mService->io_context();
    server->mIpv4 = std::make_shared<Listener>(context);
    server->mIpv6 = std::make_shared<Listener>(context);

    GetLoggerFrontend().Write(kLogInfo, "[MetricsHttpServer] Starting");
    try {
        // IPv4 goes first and its real port replaces the requested one, so the IPv6 listener binds
        // the same number even when 0 was asked for. A failure here is fatal: the exception
        // destroys the half-built server, whose destructor shuts it down.
        server->mSettings.port = server->StartListener(server->mIpv4, false, provider);
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[MetricsHttpServer] Ipv4 start failed");
        throw;
    }
    // IPv6 is optional. A failure is logged, its listener is dropped and the server is returned
    // with IPv4 alone.
    try {
        server->StartListener(server->mIpv6, true, provider);
        server->mListensOnIpv6 = true;
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[MetricsHttpServer] Ipv6 start failed");
        server->mIpv6.reset();
    }
    return server;
}

std::uint16_t MetricsHttpServer::StartListener(const std::shared_ptr<Listener>& listener, bool ipv6,
                                               const BodyProvider& provider) {
    const asio::ip::address any = ipv6 ? asio::ip::address(asio::ip::address_v6::any())
                                       : asio::ip::address(asio::ip::address_v4::any());
    const tcp::endpoint bound = Listen(listener->acceptor, tcp::endpoint(any, mSettings.port));
    // Set before AcceptNext, which writes it to the log.
    listener->local = EndpointText(bound);
    GetLoggerFrontend().LogFormat(kLogVerbose, "[MetricsHttpServer] Listening on %1%",
                                  listener->local);
    AcceptNext(listener, mSettings.sessionTimeout, provider);
    GetLoggerFrontend().LogFormat(kLogInfo, "[MetricsHttpServer] Started on %1%", listener->local);
    return bound.port();
}

// The listeners go first so that no new connection comes in while the service and then the pool
// are stopped. mPool also marks the state: it is cleared last, so a repeated call returns at once,
// whereas after an exception in one of the steps the destructor runs them again.
void MetricsHttpServer::Shutdown() {
    if (!mPool) {
        return;
    }
    GetLoggerFrontend().Write(kLogInfo, "[MetricsHttpServer] Stopping");
    mIpv4.reset();
    mIpv6.reset();
    mService->Stop();
    mPool->Stop();
    GetLoggerFrontend().Write(kLogInfo, "[MetricsHttpServer] Done");
    mPool.reset();
}

// An exception leaving a destructor would end the process, so it is caught and logged.
MetricsHttpServer::~MetricsHttpServer() {
    try {
        Shutdown();
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[MetricsHttpServer] Stop");
    }
}

// The server is moved out first, which leaves the caller's holder null even if the shutdown fails.
// An empty holder is accepted, so repeated calls do nothing.
void MetricsHttpServer::Stop(std::unique_ptr<MetricsHttpServer>& holder) noexcept {
    std::unique_ptr<MetricsHttpServer> server = std::move(holder);
    holder.reset();
    if (!server) {
        return;
    }
    try {
        server->Shutdown();
        server.reset();
    } catch (...) {
        LogException(GetLoggerFrontend(), kLogError, std::current_exception(),
                     "[MetricsHttpServer] Stop");
    }
}

}  // namespace vyr::metrics
