/*
 * Opens listening sockets and runs one self-renewing accept loop on each. CreateAcceptor takes
 * every endpoint through open, options, bind and listen, and StartAccept then begins the loop.
 * Each accept's completion hands over the socket and starts the next accept, after a pause if
 * resources ran short. Pending completions and pauses hold the acceptor only weakly, so dropping
 * the server's references closes the listener and ends the loop.
 */
#include "transport/tcp-server.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

#include "common/exception.h"
#include "threading/timer.h"
#include "transport/socket-base.h"

namespace vyr {
namespace {

using boost::asio::ip::tcp;

// Successive shortages wait 100, 200, 400, 800 and then 1000 ms: doubling 800 gives 1600, which
// the upper bound cuts to 1000.
constexpr std::int64_t kFirstBackoffMs = 100;
constexpr std::int64_t kLastBackoffMs = 1000;

// An accept that failed because the process or the system ran out of descriptors or memory:
// accepting again at once would fail the same way.
bool IsResourceShortage(const std::error_code& error) {
    // Equality of error codes compares the category as well as the value, so each system error
    // goes through the same conversion as the error of a TCP accept.
    for (const int value : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        if (error ==
            FromBoost(boost::system::error_code(value, boost::system::system_category()))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// --- the accept loop

Acceptor::Acceptor(std::string_view prefix, std::string endpoint, std::string_view description)
    : mPrefix(prefix), mEndpoint(std::move(endpoint)), mDescription(description) {
    GetLoggerFrontend().LogFormat(kLogInfo, "[%sServer::%sServer] %s, description: %s", mPrefix,
                                  mPrefix, mEndpoint, mDescription);
}

// Runs after the derived destructor, so for a TCP acceptor this line is logged once the listener
// is closed.
Acceptor::~Acceptor() {
    GetLoggerFrontend().LogFormat(kLogInfo, "[%sServer::~%sServer] %s, %s", mPrefix, mPrefix,
                                  mEndpoint, mDescription);
}

// The base class refuses each socket kind by completing inside the call, without touching the
// socket. A derived acceptor overrides the kinds it can accept.
void Acceptor::Accept(NativeRawSocket&, SocketCallback callback) {
    callback(make_error_code(GenericErrc::FunctionNotSupported));
}

void Acceptor::Accept(NativeTlsStream&, SocketCallback callback) {
    callback(make_error_code(GenericErrc::FunctionNotSupported));
}

void Acceptor::Accept(NativeTcpSocket&, SocketCallback callback) {
    callback(make_error_code(GenericErrc::FunctionNotSupported));
}

// Keeps an exception of the handler from leaving the accept completion, where it would skip the
// start of the next accept and so end the loop.
void Acceptor::SafeHandlerCall(const AcceptHandler& handler, std::unique_ptr<IAsyncSocket> socket) {
    try {
        handler(std::move(socket));
    } catch (const std::exception& e) {
        GetLoggerFrontend().LogFormat(kLogError, "[Acceptor::SafeHandlerCall] failed, %s",
                                      e.what());
    } catch (...) {
        GetLoggerFrontend().LogFormat(
            kLogError, "[Acceptor::SafeHandlerCall] failed, unknown exception throw");
    }
}

void Acceptor::StartAccept(ISockets* sockets, AcceptHandler handler) {
    // The acceptor must already be owned by a shared pointer. Otherwise this pointer is empty and
    // the first completion takes the acceptor for destroyed.
    std::weak_ptr<Acceptor> weak = weak_from_this();
    // The callback has to be copyable or shared with the socket's owner, so the socket sits in a
    // shared holder: it stays alive while the accept is pending and can still be moved out to the
    // handler.
    auto holder = std::make_shared<std::unique_ptr<IAsyncSocket>>(sockets->Create());
    IAsyncSocket& socket = **holder;
    socket.Accept(*this, SocketCallback([self = this, weak = std::move(weak), holder, sockets,
                                         handler = std::move(handler),
                                         description = std::string(mDescription)](
                                            std::error_code error) mutable {
        // Holding a strong reference for the rest of the completion makes the raw self pointer
        // valid, even if the server drops the acceptor meanwhile. Nothing may use self before this
        // check; the log line therefore takes its own copy of the description.
        const std::shared_ptr<Acceptor> strong = weak.lock();
        if (!strong) {
            GetLoggerFrontend().LogFormat(
                kLogInfo, "[Server::Accept] [%s] acceptor already destroyed, 0x%x %s", description,
                error.value(), error.message());
            return;
        }
        if (!error) {
            SafeHandlerCall(handler, std::move(*holder));
        }
        if (IsResourceShortage(error)) {
            // A loop has one accept or one pause outstanding at a time, so its completions update
            // this value in turn, without a lock.
            self->mBackoffMs = std::min(
                self->mBackoffMs == 0 ? kFirstBackoffMs : 2 * self->mBackoffMs, kLastBackoffMs);
            // The step captures the weak pointer, since the acceptor owns the timer that will hold
            // the step; a strong one would keep the acceptor alive through the pause.
            self->After(self->mBackoffMs, [weak, sockets, handler = std::move(handler)]() mutable {
                if (const auto acceptor = weak.lock()) {
                    acceptor->StartAccept(sockets, std::move(handler));
                }
            });
            return;
        }
        self->mBackoffMs = 0;
        self->StartAccept(sockets, std::move(handler));
    }));
}

// --- TCP acceptors

struct TcpServer::Acceptor::Listener {
    explicit Listener(IAsioService& service) : acceptor(service.io_context()), pause(service) {}

    tcp::acceptor acceptor;
    Timer pause;
};

TcpServer::Acceptor::Acceptor(std::unique_ptr<Listener> listener, std::string endpoint,
                              std::string_view description)
    : vyr::Acceptor("Tcp", std::move(endpoint), description), mListener(std::move(listener)) {
}

TcpServer::Acceptor::~Acceptor() {
    // Closing ends a pending accept with "operation aborted"; its completion finds the acceptor
    // gone.
    boost::system::error_code ignored;
    // The overload with an error argument does not throw, which a destructor must not do.
    mListener->acceptor.close(ignored);
    mListener.reset();
}

void TcpServer::Acceptor::Accept(NativeTcpSocket& socket, SocketCallback callback) {
    mListener->acceptor.async_accept(
        socket.socket,
        [callback = std::move(callback)](const boost::system::error_code& error) mutable {
            callback(FromBoost(error));
        });
}

std::uint16_t TcpServer::Acceptor::Port() const {
    // Asks the socket itself, because the endpoint text was made before the bind and still shows
    // port 0 when the system chose the port.
    return mListener->acceptor.local_endpoint().port();
}

void TcpServer::Acceptor::After(std::int64_t milliseconds, std::function<void()> step) {
    mListener->pause.Wait(milliseconds, detail::MakeCallableHolder<std::error_code>(
                                            [step = std::move(step)](std::error_code error) {
                                                // A wait that ends with an error, such as a
                                                // cancelled one, drops the step, and the loop is not
                                                // resumed.
                                                if (!error) {
                                                    step();
                                                }
                                            }));
}

// --- the server

TcpServer::TcpServer(IAsioService& service, std::string_view name,
                     const std::vector<TcpEndpoint>& endpoints)
    : mAcceptors(CreateAcceptor(service, name, endpoints)) {
}

// Releases the acceptors. One whose completion is running at this moment lives until that
// completion lets go of its strong reference.
TcpServer::~TcpServer() = default;

std::vector<std::shared_ptr<TcpServer::Acceptor>> TcpServer::CreateAcceptor(
    IAsioService& service, std::string_view name, const std::vector<TcpEndpoint>& endpoints) {
    std::vector<std::shared_ptr<TcpServer::Acceptor>> acceptors;
    acceptors.reserve(endpoints.size());
    const std::error_code missingFamily =
        FromBoost(boost::asio::error::address_family_not_supported);
    for (const TcpEndpoint& entry : endpoints) {
        // Names the endpoint in case the address does not parse. After parsing, the normal form
        // replaces it: "::" with port 80 changes from ":::80" to "[::]:80".
        std::string text = entry.address + ":" + std::to_string(entry.port);
        try {
            boost::system::error_code error;
            const auto address = boost::asio::ip::make_address(entry.address, error);
            if (error) {
                VYR_THROW_SYSTEM(FromBoost(error), "Failed to open acceptor on " + text);
            }
            const tcp::endpoint endpoint(address, entry.port);
            text = EndpointText(endpoint);
            auto listener = std::make_unique<TcpServer::Acceptor::Listener>(service);
            auto& acceptor = listener->acceptor;
            acceptor.open(endpoint.protocol(), error);
            if (error) {
                VYR_THROW_SYSTEM(FromBoost(error), "Failed to open acceptor on " + text);
            }
            // This option and the next one affect the bind, so they have to be set between open
            // and bind.
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            if (error) {
                VYR_THROW_SYSTEM(FromBoost(error), "Failed to enable address reuse for " + text);
            }
            if (!address.is_v4()) {
                // The IPv6 any-address then leaves IPv4 to its own acceptor on the same port.
                acceptor.set_option(boost::asio::ip::v6_only(true), error);
            }
            acceptor.bind(endpoint, error);
            if (error) {
                VYR_THROW_SYSTEM(FromBoost(error), "Failed to bind address " + text);
            }
            // From here on clients can connect; their connections queue in the system until
            // StartAccept takes them.
            acceptor.listen(0x7FFFFFFF, error);
            if (error) {
                VYR_THROW_SYSTEM(FromBoost(error), "Failed to listen on address " + text);
            }
            acceptors.push_back(
                std::make_shared<TcpServer::Acceptor>(std::move(listener), text, name));
        } catch (const SystemException& e) {
            // Only a missing address family lets the remaining endpoints go on. Any other failure
            // leaves the function, and unwinding closes the acceptors opened so far.
            if (e.code() != missingFamily) {
                throw;
            }
            GetLoggerFrontend().LogFormat(
                kLogInfo, "[TcpServer::TcpServer] Unable to initialize %1% at %2%: %3%", name, text,
                e.what());
        }
    }
    // Reached with nothing opened both when each endpoint was skipped and when the list was empty
    // from the start.
    if (acceptors.empty()) {
        VYR_THROW("Failed to initialize '" + std::string(name) +
                  "' server for any protocol family");
    }
    return acceptors;
}

}  // namespace vyr
