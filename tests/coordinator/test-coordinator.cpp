/*
 * Runs an HTTPS server on the loopback address that demands a client certificate, answers requests
 * by script and records them for a test. One thread accepts connections and starts another thread
 * for each, which does the handshake and then serves requests one after another. The records,
 * counters and open descriptors are shared under one mutex, and a condition variable wakes the
 * waiting methods when they change. Destruction shuts the sockets down to release blocked threads
 * and then joins them.
 */
#include "tests/coordinator/test-coordinator.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <stdexcept>

namespace vyr::coordinator_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Returns the SHA-1 digest of the peer's certificate as 40 uppercase hex digits, or an empty text
// when there is none. A byte of 0xA7 becomes "A7": the high four bits first, then the low four.
// SSL_get1_peer_certificate hands over a reference, so it must be freed here.
std::string Fingerprint(SSL* ssl) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(peer, EVP_sha1(), digest, &size);
    X509_free(peer);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace

struct TestCoordinator::Impl {
    // Port 0 lets the system choose a free port. The acceptor is listening once constructed, so a
    // client can connect as soon as the constructor returns.
    explicit Impl(Options given)
        : options(std::move(given)),
          context(asio::ssl::context::tls_server),
          acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        context.use_certificate_chain(asio::buffer(options.certificatePem));
        context.use_private_key(asio::buffer(options.keyPem), asio::ssl::context::pem);
        for (const std::string& pem : options.trustedPems) {
            context.add_certificate_authority(asio::buffer(pem));
        }
        // Both flags are needed: verify_peer asks for a certificate, and the second makes the
        // handshake fail when the client sends none.
        context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        port = acceptor.local_endpoint().port();
        // Started last, because the loop uses the context and the port is read without the lock
        // later on.
        acceptThread = std::thread([this] { AcceptLoop(); });
    }

    // Shutdown wakes threads blocked in accept or read while their descriptors stay open. The lock
    // must be released before the joins, as an ending connection needs it. The accept thread is
    // joined first because it alone adds to `connectionThreads`.
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (int fd : openSockets) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        acceptThread.join();
        for (std::thread& thread : connectionThreads) {
            thread.join();
        }
    }

    void AcceptLoop() {
        for (;;) {
            // On the heap so that its address stays the same when ownership moves into the
            // connection's thread, where the TLS stream refers to it.
            auto socket = std::make_unique<tcp::socket>(io);
            boost::system::error_code error;
            acceptor.accept(*socket, error);
            // Taken only after the blocking accept. A connection that arrives during destruction
            // is either already in `openSockets` or sees `stopping` here, so no thread is left
            // waiting on it.
            std::lock_guard lock(mutex);
            if (error || stopping) {
                return;
            }
            // Numbers start at 1; WaitForClose expects the same number.
            const std::size_t number = ++connections;
            openSockets.push_back(socket->native_handle());
            connectionThreads.emplace_back(
                [this, number, socket = std::move(socket)]() mutable { Serve(number, *socket); });
            changed.notify_all();
        }
    }

    void Serve(std::size_t number, tcp::socket& socket) {
        asio::ssl::stream<tcp::socket&> stream(socket, context);
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::server, error);
        if (error) {
            std::lock_guard lock(mutex);
            ++failedHandshakes;
            Ended(number, socket.native_handle());
            return;
        }
        const std::string fingerprint = Fingerprint(stream.native_handle());
        // Holds bytes read beyond the current request, so it has to outlive a single ServeOne
        // call.
        std::string pending;
        while (ServeOne(number, stream, fingerprint, pending)) {
        }
        std::lock_guard lock(mutex);
        Ended(number, socket.native_handle());
    }

    // Under the lock: the connection is over. Its descriptor leaves the list the destructor shuts
    // down, since the number is free for reuse (by any socket of the process) once the thread ends.
    void Ended(std::size_t number, int fd) {
        std::erase(openSockets, fd);
        closed[number] = std::chrono::steady_clock::now();
        changed.notify_all();
    }

    // One request and its reply; false when the connection ended.
    bool ServeOne(std::size_t number, asio::ssl::stream<tcp::socket&>& stream,
                  const std::string& fingerprint, std::string& pending) {
        boost::system::error_code error;
        // May read past the blank line; `headSize` counts only up to and including it. A head that
        // does not end within 65,536 bytes is an error and ends the connection.
        const std::size_t headSize =
            asio::read_until(stream, asio::dynamic_buffer(pending, 1 << 16), "\r\n\r\n", error);
        if (error) {
            return false;
        }
        http::request_parser<http::string_body> parser;
        // Lets the parser go on into the body; by default it stops after the header.
        parser.eager(true);
        parser.body_limit(1 << 26);
        // Gets the head alone at first, to learn the body's length. Without a Content-Length the
        // body counts as empty.
        parser.put(asio::buffer(pending.data(), headSize), error);
        if (error || !parser.is_header_done()) {
            return false;
        }
        Request request;
        request.connection = number;
        request.head = pending.substr(0, headSize);
        pending.erase(0, headSize);
        const std::size_t length = static_cast<std::size_t>(parser.content_length().value_or(0));
        // Reads only what is still missing: if 10 of 30 body bytes came with the head, 20 more are
        // read.
        if (pending.size() < length) {
            asio::read(stream, asio::dynamic_buffer(pending),
                       asio::transfer_exactly(length - pending.size()), error);
            if (error) {
                return false;
            }
        }
        if (length > 0) {
            parser.put(asio::buffer(pending.data(), length), error);
            if (error) {
                return false;
            }
        }
        pending.erase(0, length);
        const auto& message = parser.get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.fields.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        request.body = message.body();
        request.clientFingerprint = fingerprint;
        request.received = std::chrono::steady_clock::now();

        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            // Counts the requests already recorded; those still being answered on other
            // connections are not included.
            index = requests.size();
        }
        // Runs without the lock, so a slow script does not hold up other connections or the
        // waiting methods.
        const Reply reply = options.script ? options.script(request, index) : Reply{};
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        response.set(http::field::content_type, reply.contentType);
        response.body() = reply.body;
        response.prepare_payload();
        http::write(stream, response, error);
        request.replied = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            // Recorded after the write, so a waiting test sees the reply time too. A request whose
            // reply could not be written is still recorded, and the connection then ends.
            requests.push_back(std::move(request));
            changed.notify_all();
        }
        return !error;
    }

    Options options;
    asio::io_context io;
    asio::ssl::context context;
    // Declared after `io`, which it uses, and therefore destroyed before it.
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread acceptThread;

    // Guards the fields below it. `port` needs no lock, since it is set before the accept thread
    // starts and not changed afterwards.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::vector<int> openSockets;
    std::vector<std::thread> connectionThreads;
    std::size_t connections = 0;
    std::size_t failedHandshakes = 0;
    std::vector<Request> requests;
    std::map<std::size_t, std::chrono::steady_clock::time_point> closed;
};

TestCoordinator::TestCoordinator(Options options)
    : mImpl(std::make_unique<Impl>(std::move(options))) {
}

// Defined here because destroying the unique_ptr needs the complete Impl.
TestCoordinator::~TestCoordinator() = default;

std::uint16_t TestCoordinator::Port() const {
    return mImpl->port;
}

// Returns a copy of what is recorded when the count is reached or the time is up, so the caller
// must check the size.
std::vector<Request> TestCoordinator::WaitForRequests(std::size_t count,
                                                      std::chrono::milliseconds limit) {
    std::unique_lock lock(mImpl->mutex);
    mImpl->changed.wait_for(lock, limit, [&] { return mImpl->requests.size() >= count; });
    return mImpl->requests;
}

std::vector<Request> TestCoordinator::Requests() {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->requests;
}

std::size_t TestCoordinator::Connections() {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->connections;
}

// Gives the time the connection ended, or nullopt if that does not happen within the limit. A
// failed handshake counts as an end too, and a connection that has already ended returns at once.
std::optional<std::chrono::steady_clock::time_point> TestCoordinator::WaitForClose(
    std::size_t connection, std::chrono::milliseconds limit) {
    std::unique_lock lock(mImpl->mutex);
    if (!mImpl->changed.wait_for(lock, limit,
                                 [&] { return mImpl->closed.count(connection) != 0; })) {
        return std::nullopt;
    }
    return mImpl->closed[connection];
}

std::size_t TestCoordinator::FailedHandshakes() {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->failedHandshakes;
}

}  // namespace vyr::coordinator_test
