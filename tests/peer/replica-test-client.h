#pragma once
// For the replica node's tests: the connecting side of a replication connection written with the
// test peer's wire encoder. Blocking POSIX socket with a receive time-out, optionally inside TLS
// (OpenSSL, trusting any certificate), so that every wait in a test is bounded.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/peer/wire.h"

namespace vyr::peer::testing {

class ReplicaClient {
public:
    // Connects to 127.0.0.1:`port`; every later read waits at most `limit`.
    explicit ReplicaClient(std::uint16_t port,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~ReplicaClient();
    ReplicaClient(const ReplicaClient&) = delete;
    ReplicaClient& operator=(const ReplicaClient&) = delete;

    bool Connected() const { return mFd >= 0; }
    void Send(const Bytes& bytes);
    // Exactly `size` bytes; none on time-out, end of stream or failure.
    std::optional<Bytes> Receive(std::size_t size);
    // One message, header and body (the body's size capped at 64 MiB).
    std::optional<Bytes> ReceiveMessage();
    // True when the other side closed the connection (within the time-out).
    bool ClosedByPeer();
    // The client side of a TLS handshake; false when it fails.
    bool StartTls();
    // Shuts and closes the connection.
    void Close();

private:
    int mFd = -1;
    SSL_CTX* mContext = nullptr;
    SSL* mSsl = nullptr;
};

// The body of a message received whole.
inline std::span<const std::uint8_t> BodyOf(const Bytes& message) {
    return std::span<const std::uint8_t>(message).subspan(kHeaderSize);
}

}  // namespace vyr::peer::testing
