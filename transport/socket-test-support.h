/*
 * Lets a blocking test thread drive asynchronous sockets and check them against an independent
 * peer. A test passes a handler made by Into to the socket; the completion stores its outcome in
 * an Eventually, and the test sleeps in Get until it arrives. At the other end a PlainSocket
 * listens, connects, sends and receives through system calls. Waits for a value, a connection or
 * incoming bytes are bounded by one shared limit, so a lost completion gives a failure or a short
 * result instead of a hang; connecting and sending have no such bound.
 */
#pragma once
// For the socket tests: a byte-vector buffer, bounded waits for completions, an I/O service with
// threads, and a plain blocking BSD-socket peer that shares no code with the sockets under test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "buffers/buffer.h"
#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"
#include "threading/test-log-capture.h"
#include "transport/async-socket-config.h"
#include "transport/async-socket.h"
#include "transport/async-stream.h"

namespace vyr::testing {

// Applies to a single wait, not to a whole transfer: ReceiveExactly starts it afresh for each
// chunk.
constexpr auto kWaitLimit = std::chrono::seconds(10);

class VectorBuffer final : public IBuffer {
public:
    explicit VectorBuffer(std::size_t size, std::uint8_t fill = 0) : mBytes(size, fill) {}
    std::uint8_t* Data() override { return mBytes.data(); }
    std::uint64_t Size() override { return mBytes.size(); }
    std::uint8_t Flags() override { return 0; }
    // Growing may move the storage, so a pointer obtained from Data before this call must not be
    // used after it. Added bytes are 0, whatever fill the constructor was given.
    void Resize(std::uint64_t size) override { mBytes.resize(size); }
    std::vector<std::uint8_t>& Bytes() { return mBytes; }

private:
    std::vector<std::uint8_t> mBytes;
};

// The bytes run 3, 10, 17 and so on modulo 256: index 36 gives 255 and index 37 gives 262, stored
// as 6. As 7 is odd, the values repeat only after 256 bytes, so data shifted by less than that
// compares unequal, while a shift by exactly 256 would not show.
inline std::shared_ptr<VectorBuffer> Pattern(std::size_t size) {
    auto buffer = std::make_shared<VectorBuffer>(size);
    for (std::size_t i = 0; i < size; ++i) {
        buffer->Bytes()[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return buffer;
}

// A value delivered once from another thread; Get fails the test when it does not come in time.
template <class T>
class Eventually {
public:
    // The first value wins: a later call neither replaces it nor wakes anyone.
    void Set(T value) {
        std::lock_guard lock(mMutex);
        if (!mValue) {
            mValue = std::move(value);
            mChanged.notify_all();
        }
    }
    // The predicate also covers a value set before this call, which then returns without sleeping.
    // The value is copied out, so Get may be called again. After a timeout the test is marked
    // failed but carries on with T{}, which for an error code reads as success and for an IoResult
    // as no error and 0 bytes.
    T Get(const char* what) {
        std::unique_lock lock(mMutex);
        if (!mChanged.wait_for(lock, kWaitLimit, [&] { return mValue.has_value(); })) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return T{};
        }
        return *mValue;
    }
    // Does not wait: false means only that nothing has been delivered yet.
    bool Ready() {
        std::lock_guard lock(mMutex);
        return mValue.has_value();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<T> mValue;
};

// `thread` is the thread the handler ran on, which lets a test tell a completion made inside the
// starting call from one made elsewhere. Left at its default, it matches no running thread.
struct IoResult {
    std::error_code error;
    std::uint64_t bytes = 0;
    std::thread::id thread;
};

// A completion handler that reports into `result`.
inline AsyncStreamCompletionHandler Into(std::shared_ptr<Eventually<IoResult>> result) {
    // The handler holds its own share of the result, so a completion that comes after the test has
    // stopped waiting still writes to a live object.
    return AsyncStreamCompletionHandler::Make([result](std::error_code error, std::uint64_t bytes) {
        result->Set({error, bytes, std::this_thread::get_id()});
    });
}

inline SocketCallback Into(std::shared_ptr<Eventually<std::error_code>> result) {
    return SocketCallback([result](std::error_code error) { result->Set(error); });
}

// A socket that passes every call to the one it wraps; tests derive from it and override the calls
// they change.
class ForwardingSocket : public IAsyncSocket {
public:
    // `inner` may be null only if the calls that get used are overridden: apart from the two state
    // getters, every method here goes through mInner without checking it.
    explicit ForwardingSocket(std::shared_ptr<IAsyncSocket> inner) : mInner(std::move(inner)) {}

    void Read(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n,
              AsyncStreamCompletionHandler h) override {
        mInner->Read(std::move(b), o, n, std::move(h));
    }
    void ReadBuffers(std::shared_ptr<std::vector<IBuffer::Type>> b, std::uint64_t u,
                     AsyncStreamCompletionHandler h) override {
        mInner->ReadBuffers(std::move(b), u, std::move(h));
    }
    void Write(std::shared_ptr<IBuffer> b, std::uint64_t o, std::uint64_t n,
               AsyncStreamCompletionHandler h) override {
        mInner->Write(std::move(b), o, n, std::move(h));
    }
    void WriteBuffers(std::shared_ptr<std::vector<IBuffer::Type>> b, std::uint64_t u,
                      AsyncStreamCompletionHandler h) override {
        mInner->WriteBuffers(std::move(b), u, std::move(h));
    }
    void Close() override { mInner->Close(); }
    void Bind(const std::string& address) override { mInner->Bind(address); }
    std::uint64_t NativeHandle() override { return mInner->NativeHandle(); }
    // The three overloads are forwarded one to one and do not pass through each other. A derived
    // class that wants to change every way of connecting has to override all three.
    void Connect(std::vector<std::string> hostPorts, SocketCallback c) override {
        mInner->Connect(std::move(hostPorts), std::move(c));
    }
    void Connect(std::vector<std::string> hosts, std::uint16_t port, SocketCallback c) override {
        mInner->Connect(std::move(hosts), port, std::move(c));
    }
    void Connect(const std::string& host, std::uint16_t port, SocketCallback c) override {
        mInner->Connect(host, port, std::move(c));
    }
    void Accept(IAcceptor& acceptor, SocketCallback c) override {
        mInner->Accept(acceptor, std::move(c));
    }
    void Cancel() override { mInner->Cancel(); }
    std::error_code Configure(bool accepted, std::shared_ptr<IAsyncSocketConfig> c) override {
        return mInner->Configure(accepted, std::move(c));
    }
    const std::string& LocalEndpoint() override { return mInner->LocalEndpoint(); }
    const std::string& RemoteEndpoint() override { return mInner->RemoteEndpoint(); }
    // A socket that stands alone (no inner one) has no statistics.
    std::shared_ptr<IAsyncSocketState> ReadState() override {
        return mInner ? mInner->ReadState() : nullptr;
    }
    std::shared_ptr<IAsyncSocketState> WriteState() override {
        return mInner ? mInner->WriteState() : nullptr;
    }
    void SetReadThrottling(std::shared_ptr<Throttling> t) override {
        mInner->SetReadThrottling(std::move(t));
    }
    void SetWriteThrottling(std::shared_ptr<Throttling> t) override {
        mInner->SetWriteThrottling(std::move(t));
    }

protected:
    std::shared_ptr<IAsyncSocket> mInner;
};

// An I/O service run by two threads, and the process log captured in memory.
class ServiceFixture : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so the log is emptied after the service and
    // the pool have been made. The log belongs to the whole process and would otherwise still hold
    // lines from earlier tests.
    ServiceFixture() { ClearLog(); }

    // Must stay above the pool, whose initialiser reads it. Destruction runs the other way, so the
    // pool goes before the fixture drops its share of the service.
    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool{service, 2};
};

// The plain peer: blocking BSD sockets on the loopback.
class PlainSocket {
public:
    PlainSocket() = default;
    // Takes ownership of the descriptor. A -1 from a failed system call is accepted and means "no
    // socket", so the functions below wrap results without checking them first.
    explicit PlainSocket(int fd) : mFd(fd) {}
    // The source is left with -1, so the descriptor has one owner and is closed once.
    PlainSocket(PlainSocket&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    PlainSocket& operator=(PlainSocket&& other) noexcept {
        Reset();
        mFd = std::exchange(other.mFd, -1);
        return *this;
    }
    ~PlainSocket() { Reset(); }

    int Fd() const { return mFd; }
    // May be repeated: the -1 stored afterwards keeps a second call from closing a number that the
    // system may have given to another file by then.
    void Reset() {
        if (mFd >= 0) {
            ::close(mFd);
        }
        mFd = -1;
    }

    // A listening socket on the loopback of `family` at an ephemeral port.
    static PlainSocket Listen(int family = AF_INET) {
        PlainSocket s(::socket(family, SOCK_STREAM, 0));
        if (family == AF_INET) {
            // The port stays 0 from the empty initialiser, which makes bind choose a free one;
            // callers read it back with Port.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(s.mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                s.Reset();
            }
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            if (::bind(s.mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                s.Reset();
            }
        }
        // After a failed bind the descriptor is already -1 and the caller gets an invalid socket,
        // which is what HasIpv6Loopback tests for. Once listening, the system queues incoming
        // connections, so a client may connect before Accept is called.
        if (s.mFd >= 0) {
            ::listen(s.mFd, 64);
        }
        return s;
    }

    // Blocks until the connection is made or fails; after a failure Fd() is -1. `port` is in host
    // byte order, as Port returns it.
    static PlainSocket Connect(std::uint16_t port, int family = AF_INET) {
        PlainSocket s(::socket(family, SOCK_STREAM, 0));
        int rc = -1;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            rc = ::connect(s.mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            rc = ::connect(s.mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (rc != 0) {
            s.Reset();
        }
        return s;
    }

    // Gives the local port, also for a connected socket. The storage has room for either family,
    // and ss_family, filled in by the system, tells which layout to read. The port lies in network
    // order, so 80 is stored as the bytes 0x00 0x50 and needs ntohs.
    std::uint16_t Port() const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.ss_family == AF_INET
                         ? reinterpret_cast<sockaddr_in&>(address).sin_port
                         : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }

    // Accepts one connection, or an invalid socket when none comes in time.
    PlainSocket Accept() const {
        // A plain accept could block for ever, so poll waits first, here up to 10000 ms. It
        // returns 1 when a connection is ready, 0 on a timeout and -1 on an error; the last two
        // both give the invalid socket.
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) != 1) {
            return PlainSocket();
        }
        return PlainSocket(::accept(mFd, nullptr, nullptr));
    }

    void SendAll(const void* data, std::size_t size) const {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; otherwise SIGPIPE would by default end
            // the test process.
            const ssize_t n = ::send(mFd, bytes, size, MSG_NOSIGNAL);
            // A failed assertion returns from this function only; the calling test goes on, marked
            // as failed.
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void SendAll(const std::vector<std::uint8_t>& bytes) const {
        SendAll(bytes.data(), bytes.size());
    }

    // Receives exactly `size` bytes, or fewer when the connection ends or nothing arrives in time.
    std::vector<std::uint8_t> ReceiveExactly(std::size_t size) const {
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[65536];
        while (bytes.size() < size) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) !=
                1) {
                break;
            }
            // Never asks for more than is still missing, so bytes beyond `size` stay queued for
            // the next call. For 70000 bytes the first request is for at most 65536, and once
            // those have arrived the next is for 4464.
            const ssize_t n = ::recv(mFd, chunk, std::min(sizeof chunk, size - bytes.size()), 0);
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // True when the peer closed (end of stream or reset) within the wait limit.
    bool SeesEnd() const {
        // End of stream and reset also wake poll, so the recv below does not block. It takes one
        // byte: if the peer sent data before closing, that byte is consumed and the answer is
        // false, so pending data has to be received first.
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) != 1) {
            return false;
        }
        std::uint8_t byte = 0;
        return ::recv(mFd, &byte, 1, 0) <= 0;
    }

private:
    int mFd = -1;
};

// A loopback port that nothing listens on (it was free a moment ago).
inline std::uint16_t ClosedPort() {
    // The port is read while the listener still holds it. The destructor then gives it up on
    // return, and later connects are refused as long as nothing else takes the port.
    PlainSocket s = PlainSocket::Listen();
    const std::uint16_t port = s.Port();
    return port;
}

// Binding to the IPv6 loopback address has to succeed, not just creating the socket, since a
// system may know the family and still lack the address.
inline bool HasIpv6Loopback() {
    PlainSocket s = PlainSocket::Listen(AF_INET6);
    return s.Fd() >= 0;
}

}  // namespace vyr::testing
