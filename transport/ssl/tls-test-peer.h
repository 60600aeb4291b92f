#pragma once
// For the TLS tests: an independent TLS peer written with Boost.Asio's ssl::stream over blocking
// sockets, run on a thread of its own. It listens on the loopback; the socket under test connects
// to it (or it connects to the socket under test) and either side may take the TLS server role.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "crypto/test-pki.h"

namespace vyr::testing {

using PeerStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct PeerOptions {
    bool tlsServer = true;
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string cipherList;  // TLS 1.2 ciphers; empty for OpenSSL's defaults
    const PkiCert* certificate = nullptr;
    // Ask for the other side's certificate (accepting any).
    bool askForCertificate = false;
    // Run without a TLS handshake: the script gets the plain socket through the stream.
    bool plain = false;
    // Connect to this loopback port instead of waiting for a connection.
    std::uint16_t connectTo = 0;
    // As a client: the server name sent in the ClientHello; none when empty.
    std::string serverName;
};

class AsioTlsPeer {
public:
    using Script = std::function<std::string(PeerStream&)>;

    AsioTlsPeer(PeerOptions options, Script script)
        : mContext(boost::asio::ssl::context::tls),
          mAcceptor(mIo,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        SSL_CTX* ctx = mContext.native_handle();
        if (options.minVersion < TLS1_2_VERSION) {
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_clear_options(ctx, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
        }
        SSL_CTX_set_min_proto_version(ctx, options.minVersion);
        SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
        if (!options.cipherList.empty()) {
            SSL_CTX_set_cipher_list(ctx, options.cipherList.c_str());
        }
        if (options.certificate) {
            SSL_CTX_use_certificate(ctx, options.certificate->x509.get());
            SSL_CTX_use_PrivateKey(ctx, options.certificate->key.key.get());
        }
        if (options.askForCertificate) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
        mPort = mAcceptor.local_endpoint().port();
        mThread = std::thread([this, options, script = std::move(script)] {
            std::string outcome;
            try {
                PeerStream stream(mIo, mContext);
                if (options.connectTo != 0) {
                    stream.next_layer().connect(boost::asio::ip::tcp::endpoint(
                        boost::asio::ip::make_address("127.0.0.1"), options.connectTo));
                } else {
                    mAcceptor.accept(stream.next_layer());
                }
                // Bounded blocking: a peer that waits for bytes that never come gives up.
                timeval limit{10, 0};
                ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                             sizeof limit);
                ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit,
                             sizeof limit);
                if (!options.serverName.empty()) {
                    SSL_set_tlsext_host_name(stream.native_handle(), options.serverName.c_str());
                }
                if (!options.plain) {
                    stream.handshake(options.tlsServer ? boost::asio::ssl::stream_base::server
                                                       : boost::asio::ssl::stream_base::client);
                }
                outcome = script(stream);
            } catch (const std::exception& e) {
                outcome = std::string("peer failed: ") + e.what();
            }
            mOutcome.set_value(outcome);
        });
    }

    ~AsioTlsPeer() {
        if (mThread.joinable()) {
            mThread.join();
        }
    }

    std::uint16_t Port() const { return mPort; }

    // What the script returned, or the peer's failure; "(timed out)" after 20 s.
    std::string Outcome() {
        auto future = mOutcome.get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return "(timed out)";
        }
        return future.get();
    }

private:
    boost::asio::io_context mIo;
    boost::asio::ssl::context mContext;
    boost::asio::ip::tcp::acceptor mAcceptor;
    std::uint16_t mPort = 0;
    std::promise<std::string> mOutcome;
    std::thread mThread;
};

}  // namespace vyr::testing
