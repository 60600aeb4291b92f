#pragma once
// What the loopback benchmarks share: a byte buffer, a signal from an I/O thread to the benchmark
// thread, a connected pair of our TCP sockets on an I/O service with two threads, a quiet log,
// and a connected pair of plain blocking sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffers/buffer.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "threading/asio-thread-pool.h"
#include "transport/tcp-server.h"
#include "transport/tcp-socket.h"

namespace vyr::bench {

class Bytes final : public IBuffer {
public:
    explicit Bytes(std::size_t size) : mBytes(size, 0x5A) {}
    std::uint8_t* Data() override { return mBytes.data(); }
    std::uint64_t Size() override { return mBytes.size(); }
    std::uint8_t Flags() override { return 0; }
    void Resize(std::uint64_t size) override { mBytes.resize(size); }

private:
    std::vector<std::uint8_t> mBytes;
};

// One signal from an I/O thread to the benchmark thread.
class Signal {
public:
    void Raise() {
        std::lock_guard lock(mMutex);
        mRaised = true;
        mChanged.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mRaised; });
        mRaised = false;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mRaised = false;
};

// An I/O service with two threads (or `threads`), a server and a client socket connected to it.
struct Loopback {
    explicit Loopback(std::size_t threads = 2) : pool(service, threads) {
        auto config = std::make_shared<AsyncSocketConfig>(*service, nullptr, nullptr, 0, 0, 0,
                                                          kLogInfo, true, true);
        sockets = std::make_shared<TcpSockets>(config);
        server = std::make_unique<TcpServer>(*service, "bench",
                                             std::vector<TcpEndpoint>{{"127.0.0.1", 0}});
        Signal accepted;
        server->Acceptors()[0]->StartAccept(sockets.get(),
                                            [&](std::unique_ptr<IAsyncSocket> socket) {
                                                if (!peer) {
                                                    peer = std::move(socket);
                                                    accepted.Raise();
                                                }
                                            });
        client = sockets->Create();
        Signal connected;
        client->Connect("127.0.0.1", server->Acceptors()[0]->Port(),
                        SocketCallback([&](std::error_code) { connected.Raise(); }));
        connected.Wait();
        accepted.Wait();
    }
    ~Loopback() {
        client.reset();
        peer.reset();
        server.reset();
        pool.Stop();
    }

    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    AsioThreadPool pool;
    std::shared_ptr<TcpSockets> sockets;
    std::unique_ptr<TcpServer> server;
    std::unique_ptr<IAsyncSocket> client;
    std::unique_ptr<IAsyncSocket> peer;
};

inline void QuietLog() {
    static const bool done = [] {
        auto container = std::make_shared<IocContainer>();
        container->RegisterInstance<LoggerFrontendStaticConfig>(
            std::make_shared<LoggerFrontendStaticConfig>(
                kLogWarning, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}));
        container->RegisterInstance<ILoggerBackend>(std::make_shared<MemoryLoggerBackend>());
        GetGlobalIocContainer() = container;
        GetGlobalLoggerFrontend();
        return true;
    }();
    (void)done;
}

// Two connected blocking sockets on the loopback: `writer` sends to `reader`.
struct PlainPair {
    PlainPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        writer = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
        reader = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~PlainPair() {
        ::close(reader);
        ::close(writer);
    }
    PlainPair(const PlainPair&) = delete;
    PlainPair& operator=(const PlainPair&) = delete;

    int writer = -1;
    int reader = -1;
};

// Sends `count` pieces of `size` bytes from the writer to the reader of `pair` (one thread each
// side), as plain blocking sockets carry them: the floor of every loopback road.
inline void PlainCopy(PlainPair& pair, std::size_t size, std::uint64_t count) {
    std::vector<std::uint8_t> out(size, 0x5A);
    std::vector<std::uint8_t> in(size);
    std::thread send([&] {
        for (std::uint64_t m = 0; m < count; ++m) {
            std::size_t at = 0;
            while (at < size) {
                const ssize_t n = ::send(pair.writer, out.data() + at, size - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                at += static_cast<std::size_t>(n);
            }
        }
    });
    for (std::uint64_t m = 0; m < count; ++m) {
        std::size_t at = 0;
        while (at < size) {
            const ssize_t n = ::recv(pair.reader, in.data() + at, size - at, 0);
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    send.join();
}

// One core's AES-256-GCM in bytes per second for 16 KiB blocks, as `openssl speed` measures it
// (two seconds); 0 when the tool gives no figure.
inline double OpensslAes256GcmBytesPerSecond() {
    FILE* speed =
        ::popen("openssl speed -evp aes-256-gcm -bytes 16384 -seconds 2 2>/dev/null", "r");
    std::string last;
    char line[512];
    while (speed != nullptr && std::fgets(line, sizeof line, speed) != nullptr) {
        const std::string text(line);
        if (text.find("gcm") != std::string::npos || text.find("GCM") != std::string::npos) {
            last = text;
        }
    }
    if (speed != nullptr) {
        ::pclose(speed);
    }
    std::istringstream fields(last);
    std::string name;
    std::string thousands;
    fields >> name >> thousands;
    return std::atof(thousands.c_str()) * 1000.0;
}

// The body of a benchmark that measures the cipher's limit on one core with `openssl speed`: stores
// the figure in `bytesPerSecond` (for later benchmarks of the same run to compare against) and in a
// counter, and marks the run as failed when the tool gives no figure.
inline void MeasureOpensslSpeed(benchmark::State& state, double& bytesPerSecond) {
    double figure = 0;
    for (auto _ : state) {
        figure = OpensslAes256GcmBytesPerSecond();
    }
    bytesPerSecond = figure;
    state.counters["openssl_bytes_per_second"] = figure;
    if (figure == 0) {
        state.SkipWithError("openssl speed gave no figure");
    }
}

}  // namespace vyr::bench
