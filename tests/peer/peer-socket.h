#pragma once
// The accepted side of a test connection: a TCP socket that a TLS server handshake may wrap, so
// that the steps after it read and write inside TLS. Used by the script player and the replica
// node; included by their .cpp files only (it brings in Asio and OpenSSL).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "tests/peer/test-peer.h"

namespace vyr::peer {

// A TLS 1.2+ server context with `identity` that asks for the other side's certificate and takes
// whatever it shows (the tests judge it by its fingerprint).
std::unique_ptr<boost::asio::ssl::context> MakeServerContext(const TlsIdentity& identity);

// What the TLS layer reads from: the socket behind a large buffer, so that one system call takes
// many records instead of one.
class BufferedTcp : public boost::asio::buffered_read_stream<boost::asio::ip::tcp::socket&> {
public:
    static constexpr std::size_t kBufferSize = 256 * 1024;
    explicit BufferedTcp(boost::asio::ip::tcp::socket& socket)
        : buffered_read_stream(socket, kBufferSize) {}
};

class PeerSocket {
public:
    explicit PeerSocket(boost::asio::ip::tcp::socket socket) : mSocket(std::move(socket)) {}

    boost::asio::ip::tcp::socket& Tcp() { return mSocket; }
    bool Tls() const { return mTls != nullptr; }

    template <class Buffer, class Handler>
    void WriteAll(const Buffer& buffer, Handler handler) {
        if (mTls) {
            boost::asio::async_write(*mTls, buffer, std::move(handler));
        } else {
            boost::asio::async_write(mSocket, buffer, std::move(handler));
        }
    }
    template <class Buffer, class Handler>
    void ReadAll(const Buffer& buffer, Handler handler) {
        if (mTls) {
            boost::asio::async_read(*mTls, buffer, std::move(handler));
        } else {
            boost::asio::async_read(mSocket, buffer, std::move(handler));
        }
    }
    template <class Buffer, class Handler>
    void ReadSome(const Buffer& buffer, Handler handler) {
        if (mTls) {
            mTls->async_read_some(buffer, std::move(handler));
        } else {
            mSocket.async_read_some(buffer, std::move(handler));
        }
    }

    // The server side of a TLS handshake; later reads and writes run inside TLS. On success the
    // handler gets the server name of the ClientHello and the SHA-256 fingerprint of the other
    // side's certificate in upper-case hexadecimal (each empty without one).
    void StartTls(boost::asio::ssl::context& context,
                  std::function<void(boost::system::error_code, std::string serverName,
                                     std::string clientFingerprint)>
                      handler);

    // Whether bytes of the other side are already here (in the kernel, the read buffer or TLS's
    // own), so that a read would not wait.
    bool MoreBuffered();

    // Both directions shut and the socket closed; errors are of no interest here.
    void Close();

private:
    boost::asio::ip::tcp::socket mSocket;
    std::unique_ptr<boost::asio::ssl::stream<BufferedTcp>> mTls;
};

}  // namespace vyr::peer
