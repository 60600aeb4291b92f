// The TCP socket's costs on the loopback: a 64-byte ping-pong round trip (median and 99th
// percentile, and heap allocations per round trip once warm), and 1 MiB one-way throughput through
// TcpSocket next to plain blocking send/recv of the same bytes, the limit of the machine's
// loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "bench/bench-loopback.h"

#include "bench/counting-new.h"

namespace vyr {
namespace {

using bench::Bytes;
using bench::Loopback;
using bench::QuietLog;
using bench::Signal;

// N round trips driven entirely by completions: the client writes 64 bytes, the peer echoes them,
// the client reads them back, records the round trip and starts the next.
struct PingPong {
    static constexpr std::uint64_t kSize = 64;

    // `rounds` must be at least 1, because `received` stores a sample before it compares the index
    // with the size. The vector is sized here once, so recording a sample never allocates during a
    // run.
    PingPong(Loopback& loop, std::size_t rounds) : net(loop), samples(rounds) {
        // One handler serves both directions of the peer: `peerReading` tells which operation has
        // just completed, and the handler starts the opposite one on the same buffer. An error
        // ends the echo chain.
        echo = AsyncStreamCompletionHandler::Make([this](std::error_code error, std::uint64_t) {
            if (error) {
                return;
            }
            if (peerReading) {
                peerReading = false;
                net.peer->Write(peerBuffer, 0, kSize, echo);
            } else {
                peerReading = true;
                net.peer->Read(peerBuffer, 0, kSize, echo);
            }
        });
        // The client's read is posted only once its write has completed. An echo that arrives
        // earlier waits in the kernel, and that wait counts towards the round trip.
        sent = AsyncStreamCompletionHandler::Make([this](std::error_code, std::uint64_t) {
            net.client->Read(clientIn, 0, kSize, received);
        });
        received = AsyncStreamCompletionHandler::Make([this](std::error_code, std::uint64_t) {
            // The clock is read before anything else, so storing the sample and starting the next
            // round stay out of the measured time.
            const auto now = std::chrono::steady_clock::now();
            samples[index] = std::chrono::duration<double, std::nano>(now - started).count();
            // With 2000 samples, the completion that finds `index` at 1999 stores the last one,
            // raises `done` and starts no further write, so a run makes exactly 2000 round trips.
            if (++index == samples.size()) {
                done.Raise();
                return;
            }
            Next();
        });
        // The peer's first read is pending before any client write. After each echo the handler
        // posts the next read, so later runs need no setup.
        net.peer->Read(peerBuffer, 0, kSize, echo);
    }
    ~PingPong() {
        // Breaks the handlers' references to themselves.
        echo = {};
        sent = {};
        received = {};
    }

    void Next() {
        started = std::chrono::steady_clock::now();
        net.client->Write(clientOut, 0, kSize, sent);
    }
    // Can be called repeatedly, one run at a time: each run overwrites `samples` from the start,
    // so a caller copies them out before the next.
    void Run() {
        index = 0;
        Next();
        done.Wait();
    }

    // Held by reference: the loopback must outlive this object.
    Loopback& net;
    std::shared_ptr<IBuffer> clientOut = std::make_shared<Bytes>(kSize);
    std::shared_ptr<IBuffer> clientIn = std::make_shared<Bytes>(kSize);
    std::shared_ptr<IBuffer> peerBuffer = std::make_shared<Bytes>(kSize);
    // Starts true to match the read that the constructor posts.
    bool peerReading = true;
    AsyncStreamCompletionHandler echo;
    AsyncStreamCompletionHandler sent;
    AsyncStreamCompletionHandler received;
    std::chrono::steady_clock::time_point started;
    std::vector<double> samples;
    std::size_t index = 0;
    Signal done;
};

void BM_PingPong64(benchmark::State& state) {
    QuietLog();
    Loopback net;
    constexpr std::size_t kRounds = 2000;
    PingPong pingPong(net, kRounds);
    pingPong.Run();  // warm-up
    std::vector<double> all;
    std::uint64_t allocations = 0;
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        // The counter is sampled tightly around the run, so the growth of `all` further down is
        // not charged to the round trips.
        const std::uint64_t before = gAllocations.load();
        pingPong.Run();
        allocations += gAllocations.load() - before;
        rounds += kRounds;
        all.insert(all.end(), pingPong.samples.begin(), pingPong.samples.end());
    }
    std::sort(all.begin(), all.end());
    // Samples are in nanoseconds, hence the division by 1000. One iteration gives 2000 sorted
    // samples: the median is element 1000 and the 99th percentile element 1980.
    state.counters["p50_us"] = all[all.size() / 2] / 1000.0;
    state.counters["p99_us"] = all[all.size() * 99 / 100] / 1000.0;
    state.counters["allocs_per_rt"] =
        static_cast<double>(allocations) / static_cast<double>(rounds);
    state.SetItemsProcessed(static_cast<std::int64_t>(rounds));
}
// The benchmark thread spends the run blocked in `Wait`, so its own processor time would say
// little; wall-clock time is used.
BENCHMARK(BM_PingPong64)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kMiB = 1 << 20;
constexpr int kTransfers = 64;

void BM_TcpSocketOneWay1MiB(benchmark::State& state) {
    QuietLog();
    Loopback net;
    auto out = std::make_shared<Bytes>(kMiB);
    auto in = std::make_shared<Bytes>(kMiB);
    Signal done;
    int left = 0;
    // Declared ahead of the handler because the two refer to each other: `readDone` calls `next`,
    // and `next` passes `readDone` to the read.
    std::function<void()> next;
    auto readDone = AsyncStreamCompletionHandler::Make([&](std::error_code, std::uint64_t) {
        // One read is outstanding at a time. Starting from 64, the first 63 completions each post
        // another read and the 64th brings the count to zero.
        if (--left == 0) {
            done.Raise();
        } else {
            next();
        }
    });
    auto writeDone = AsyncStreamCompletionHandler::Make([&](std::error_code, std::uint64_t) {});
    // The reader and the writer each run their own chain; the kernel's buffers sit between them.
    int writesLeft = 0;
    std::function<void()> nextWrite;
    Signal writesDone;
    auto written = AsyncStreamCompletionHandler::Make([&](std::error_code, std::uint64_t) {
        if (--writesLeft > 0) {
            nextWrite();
        } else {
            writesDone.Raise();
        }
    });
    next = [&] { net.peer->Read(in, 0, kMiB, readDone); };
    nextWrite = [&] { net.client->Write(out, 0, kMiB, written); };
    for (auto _ : state) {
        // Both counters are set before either chain starts, since the completions decrement them.
        left = kTransfers;
        writesLeft = kTransfers;
        next();
        nextWrite();
        done.Wait();
        // The last write's completion may come after the reader has all the bytes.
        writesDone.Wait();
    }
    readDone = {};
    written = {};
    writeDone = {};
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTransfers *
                            static_cast<std::int64_t>(kMiB));
}
BENCHMARK(BM_TcpSocketOneWay1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through plain blocking sockets, one thread each side.
void BM_PlainSocketOneWay1MiB(benchmark::State& state) {
    bench::PlainPair pair;
    const int writer = pair.writer;
    const int reader = pair.reader;
    std::vector<std::uint8_t> out(kMiB, 0x5A);
    std::vector<std::uint8_t> in(kMiB);
    for (auto _ : state) {
        // Sending needs its own thread: 64 MiB does not fit in the socket buffers, so a blocking
        // send would stall with nobody receiving. Starting the thread is part of the timed
        // iteration.
        std::thread send([&] {
            for (int t = 0; t < kTransfers; ++t) {
                std::size_t at = 0;
                while (at < kMiB) {
                    // `send` may accept only part of the bytes: after 300000 of 1048576, the next
                    // call offers the remaining 748576. MSG_NOSIGNAL turns a closed connection
                    // into an error return instead of a SIGPIPE that would end the process.
                    const ssize_t n = ::send(writer, out.data() + at, kMiB - at, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    at += static_cast<std::size_t>(n);
                }
            }
        });
        for (int t = 0; t < kTransfers; ++t) {
            std::size_t at = 0;
            while (at < kMiB) {
                // Asking for no more than the rest of this transfer keeps the bytes of the next
                // one out of it and the write inside `in`.
                const ssize_t n = ::recv(reader, in.data() + at, kMiB - at, 0);
                if (n <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
        }
        // Joined within the iteration, so two senders never share the socket, and because
        // destroying a joinable thread terminates the program.
        send.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTransfers *
                            static_cast<std::int64_t>(kMiB));
}
BENCHMARK(BM_PlainSocketOneWay1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
