/*
 * Drives one loopback connection with blocking calls, in plain text or, after StartTls, through
 * OpenSSL on the same socket. Send, Receive and ClosedByPeer choose the path by whether mSsl is
 * set. Socket failures are not thrown: a refused connection leaves mFd at -1, Send then does
 * nothing, and reads come back without a value.
 */
#include "tests/peer/replica-test-client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace vyr::peer::testing {

ReplicaClient::ReplicaClient(std::uint16_t port, std::chrono::milliseconds limit) {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        return;
    }
    timeval tv{};
    // The limit is split into seconds and microseconds: 1500 ms become 1 s and 500000 us. A limit
    // of 0 would switch the time-outs off, as the socket options define it.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
        ::close(mFd);
        mFd = -1;
    }
}

ReplicaClient::~ReplicaClient() {
    Close();
}

void ReplicaClient::Close() {
    // The TLS objects go before the descriptor they use. Each member is reset, so the destructor
    // can call this again after an explicit Close.
    if (mSsl != nullptr) {
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    if (mContext != nullptr) {
        SSL_CTX_free(mContext);
        mContext = nullptr;
    }
    if (mFd >= 0) {
        ::shutdown(mFd, SHUT_RDWR);
        ::close(mFd);
        mFd = -1;
    }
}

void ReplicaClient::Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (mFd >= 0 && done < bytes.size()) {
        const long n =
            mSsl != nullptr
                ? SSL_write(mSsl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                : ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (mSsl == nullptr && n < 0 && errno == EINTR) {
                continue;
            }
            return;  // the other side went away; the test finds out when it reads
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<Bytes> ReplicaClient::Receive(std::size_t size) {
    Bytes bytes(size);
    std::size_t done = 0;
    while (mFd >= 0 && done < size) {
        const long n = mSsl != nullptr
                           ? SSL_read(mSsl, bytes.data() + done, static_cast<int>(size - done))
                           : ::recv(mFd, bytes.data() + done, size - done, 0);
        if (n <= 0) {
            if (mSsl == nullptr && n < 0 && errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done < size) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<Bytes> ReplicaClient::ReceiveMessage() {
    auto head = Receive(kHeaderSize);
    if (!head) {
        return std::nullopt;
    }
    const std::uint64_t size = ParseHeader(*head)->bodySize;
    // Checked before Receive allocates a buffer of the announced size.
    if (size > (64ull << 20)) {
        return std::nullopt;
    }
    // A size of 0 yields an empty body, not a missing one, so a message without a body comes back
    // as its header alone.
    auto body = Receive(static_cast<std::size_t>(size));
    if (!body) {
        return std::nullopt;
    }
    head->insert(head->end(), body->begin(), body->end());
    return head;
}

bool ReplicaClient::ClosedByPeer() {
    std::uint8_t byte = 0;
    for (;;) {
        // Cleared so that a value left by an earlier call cannot decide the SSL_ERROR_SYSCALL case
        // below.
        errno = 0;
        const long n = mSsl != nullptr ? SSL_read(mSsl, &byte, 1) : ::recv(mFd, &byte, 1, 0);
        if (n > 0) {
            continue;  // bytes still on their way before the end
        }
        if (mSsl == nullptr) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n == 0 || errno == ECONNRESET;  // a time-out is EAGAIN: not closed
        }
        switch (SSL_get_error(mSsl, static_cast<int>(n))) {
            // ZERO_RETURN is an orderly TLS end. SSL_ERROR_SSL is a broken TLS stream, which can
            // also be how an end without the closing alert is reported.
            case SSL_ERROR_ZERO_RETURN:
            case SSL_ERROR_SSL:
                return true;
            case SSL_ERROR_SYSCALL:
                // An errno of 0 here means the stream ended without a TLS close, which counts as
                // closed; a time-out does not.
                return errno != EAGAIN && errno != EWOULDBLOCK;
            default:
                return false;
        }
    }
}

bool ReplicaClient::StartTls() {
    mContext = SSL_CTX_new(TLS_client_method());
    if (mContext == nullptr) {
        return false;
    }
    SSL_CTX_set_verify(mContext, SSL_VERIFY_NONE, nullptr);
    mSsl = SSL_new(mContext);
    SSL_set_fd(mSsl, mFd);
    SSL_set_tlsext_host_name(mSsl, "replica.test");
    // The socket time-outs bound the handshake too. After a failure the TLS objects stay set until
    // Close frees them.
    return SSL_connect(mSsl) == 1;
}

}  // namespace vyr::peer::testing
