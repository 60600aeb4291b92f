// Device I/O over the transport (client, frames, server, device object) against the same exchanges over a
// bare socketpair with a thread that answers: round trips of an 8-byte control request and 1 MiB reads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/devio-client.h"
#include "platform/devio-server.h"

namespace {

using namespace vyr::platform;

// One size for both 1 MiB rows, so that their bytes per second can be compared.
constexpr size_t kReadSize = 1 << 20;

// Builds a fresh vector for each reply, so the transport rows include an allocation and a fill per
// request that the socketpair's answerer, with its one reused reply buffer, does not pay.
class BenchFile : public IDeviceFile {
public:
    DeviceReply Control(uint32_t, std::span<const uint8_t> input, uint32_t capacity,
                        std::vector<UniqueFd>) override {
        DeviceReply reply;
        // Echoes the input cut to the caller's capacity: 8 bytes in with a capacity of 4 give 4
        // bytes back and information 4.
        reply.data.assign(input.begin(), input.begin() + std::min<size_t>(input.size(), capacity));
        reply.information = reply.data.size();
        return reply;
    }
    DeviceReply Read(uint64_t, uint32_t length) override {
        DeviceReply reply;
        reply.data.assign(length, 0x5A);
        reply.information = length;
        return reply;
    }
};

class BenchDevices : public IDeviceNamespace {
public:
    // Accepts whatever name it is asked for and gives each open its own file object.
    NtStatus Open(std::u16string_view, uint32_t, uint32_t, const PeerCredentials&,
                  std::unique_ptr<IDeviceFile>& out) override {
        out = std::make_unique<BenchFile>();
        return STATUS_SUCCESS;
    }
};

// A running server in a temporary directory with one open handle.
struct Transport {
    Transport() {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        DeviceServer::Options options;
        options.socket_path = dir / "devio.sock";
        options.log = nullptr;
        server = std::make_unique<DeviceServer>(options, devices);
        // The server has to be listening before the handle can open; if either step fails there is
        // nothing to time.
        if (server->Start() != STATUS_SUCCESS ||
            DeviceHandle::Open(options.socket_path, u"\\\\.\\Bench", 0, 0, handle) != STATUS_SUCCESS) {
            std::abort();
        }
    }
    ~Transport() {
        // The handle goes while its server still runs, and the directory with the socket goes
        // last.
        handle.reset();
        server.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    BenchDevices devices;
    std::unique_ptr<DeviceServer> server;
    std::unique_ptr<DeviceHandle> handle;
};

// A stream socket may deliver less than asked for, so this loops: 3 of 8 bytes read leaves 5 to
// fetch at data + 3. End of stream counts as failure, which is how the answerer learns to finish.
bool ReadAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The bare loop: a thread that answers each request of request_size bytes with reply_size bytes.
struct Socketpair {
    Socketpair(size_t request_size, size_t reply_size) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::abort();
        }
        // Started only once fds is filled, since the thread reads fds[1] through this; the object
        // must stay where it is while the thread runs.
        answerer = std::thread([this, request_size, reply_size] {
            std::vector<uint8_t> request(request_size);
            std::vector<uint8_t> reply(reply_size, 0x5A);
            while (ReadAll(fds[1], request.data(), request.size()) &&
                   WriteAll(fds[1], reply.data(), reply.size())) {
            }
        });
    }
    ~Socketpair() {
        ::shutdown(fds[0], SHUT_RDWR);
        // The shutdown ends a read or write the answerer is blocked in, without which the join
        // could wait forever. Closing comes after it, so the thread never touches a closed
        // descriptor.
        answerer.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2];
    std::thread answerer;
};

void BM_TransportControl8(benchmark::State& state) {
    Transport transport;
    uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t output[8];
    for (auto _ : state) {
        const auto result = transport.handle->Control(1, input, output);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
// Part of each round trip runs on other threads, which this thread's CPU time would miss, hence
// real time.
BENCHMARK(BM_TransportControl8)->UseRealTime();

void BM_SocketpairRoundTrip8(benchmark::State& state) {
    Socketpair pair(8, 8);
    uint8_t buffer[8] = {};
    for (auto _ : state) {
        if (!WriteAll(pair.fds[0], buffer, sizeof buffer) || !ReadAll(pair.fds[0], buffer, sizeof buffer)) {
            state.SkipWithError("socketpair failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketpairRoundTrip8)->UseRealTime();

void BM_TransportRead1MiB(benchmark::State& state) {
    Transport transport;
    std::vector<uint8_t> buffer(kReadSize);
    for (auto _ : state) {
        const auto result = transport.handle->Read(0, buffer);
        if (result.bytes != kReadSize) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
BENCHMARK(BM_TransportRead1MiB)->UseRealTime();

void BM_SocketpairRead1MiB(benchmark::State& state) {
    // The 12 must match the size of the request array below: the answerer replies only after that
    // many bytes and never looks at their content.
    Socketpair pair(12, kReadSize);
    std::vector<uint8_t> buffer(kReadSize);
    uint8_t request[12] = {};
    for (auto _ : state) {
        // The whole request goes out before the reply is read, so one exchange is in flight at a
        // time, as with the blocking Read of the transport row.
        if (!WriteAll(pair.fds[0], request, sizeof request) ||
            !ReadAll(pair.fds[0], buffer.data(), buffer.size())) {
            state.SkipWithError("socketpair failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
BENCHMARK(BM_SocketpairRead1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
