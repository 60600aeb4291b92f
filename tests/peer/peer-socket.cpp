/*
 * Gives an accepted TCP connection its TLS server side and its teardown. The context comes from a
 * PEM identity, and StartTls lays a buffered TLS stream over the open socket, which the stream
 * refers to without owning. Received bytes can then wait at three levels, and MoreBuffered asks
 * each of them.
 */
#include "tests/peer/peer-socket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vyr::peer {
namespace asio = boost::asio;

namespace {

std::string Sha256Hex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A client without a certificate yields an empty text here, not an error.
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
        return {};
    }
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

std::unique_ptr<asio::ssl::context> MakeServerContext(const TlsIdentity& identity) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                         asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain(asio::buffer(identity.certificatePem));
    context->use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
    context->set_verify_mode(asio::ssl::verify_peer);
    // Overriding the verdict lets a self-signed certificate through, and verify_peer alone does
    // not fail a client that shows none.
    context->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    return context;
}

void PeerSocket::StartTls(
    asio::ssl::context& context,
    std::function<void(boost::system::error_code, std::string, std::string)> handler) {
    mTls = std::make_unique<asio::ssl::stream<BufferedTcp>>(mSocket, context);
    // The completion captures `this`, so the PeerSocket must stay alive and in place until the
    // handler has run.
    mTls->async_handshake(asio::ssl::stream_base::server,
                          [this, handler = std::move(handler)](boost::system::error_code e) {
                              if (e) {
                                  handler(e, {}, {});
                                  return;
                              }
                              SSL* ssl = mTls->native_handle();
                              const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                              // The get1 call adds a reference, so the certificate is freed once
                              // hashed; X509_free accepts null.
                              X509* certificate = SSL_get1_peer_certificate(ssl);
                              std::string fingerprint = Sha256Hex(certificate);
                              X509_free(certificate);
                              handler(e, name != nullptr ? name : "", std::move(fingerprint));
                          });
}

bool PeerSocket::MoreBuffered() {
    boost::system::error_code ignored;
    if (mSocket.available(ignored) > 0) {
        return true;
    }
    // Bytes already taken from the kernel may sit still encrypted in the read buffer or decrypted
    // inside OpenSSL, where available() does not count them.
    return mTls && (mTls->next_layer().in_avail() > 0 || SSL_pending(mTls->native_handle()) > 0);
}

void PeerSocket::Close() {
    boost::system::error_code ignored;
    // The error is dropped, so close still runs when the other side has already gone.
    mSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    mSocket.close(ignored);
}

}  // namespace vyr::peer
