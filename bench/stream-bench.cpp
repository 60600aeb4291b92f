// Message throughput of SimpleMessageStream on the loopback: transactions of 4 KiB and 1 MiB
// written by one stream and read (framed, allocated, checksum-verified, body-checked) by another,
// next to the same bytes through plain blocking sockets and through memcpy, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench-loopback.h"
#include "buffers/allocator.h"
#include "buffers/default-buffers.h"
#include "transport/message-builders.h"
#include "transport/simple-message-stream.h"
#include "transport/stream-message-header.h"
#include "transport/stream-protocol.h"

namespace vyr {
namespace {

using bench::Bytes;
using bench::Loopback;
using bench::QuietLog;
using bench::Signal;

// Bytes moved per benchmark iteration, whatever the message size.
constexpr std::uint64_t kBatchBytes = 64ull << 20;

std::uint64_t MessagesPerBatch(std::uint64_t size) {
    return kBatchBytes / size;
}

// One TARGET_TAKE_TRANSACTION of `size` bytes on the wire: one record whose data fills the rest.
Message Transaction(std::uint64_t size) {
    constexpr std::uint64_t kRecord = 37;
    auto buffer = std::make_shared<Bytes>(size);
    std::uint8_t* at = buffer->Data();
    StreamMessageHeader header;
    header.bodySize = size - StreamMessageHeader::kSize;
    header.version = PROTOCOL_VERSION_CURRENT;
    header.type = protocol::TARGET_TAKE_TRANSACTION;
    header.Write(at);
    std::uint8_t* body = at + StreamMessageHeader::kSize;
    std::memset(body, 0, kRecord);
    const auto data = static_cast<std::uint32_t>(header.bodySize - kRecord);
    std::memcpy(body + 32, &data, sizeof data);
    StoreMessageChecksum(at, size);
    return Message::FromBuffer(buffer);
}

void BM_StreamMessages(benchmark::State& state) {
    QuietLog();
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t count = MessagesPerBatch(size);
    Loopback net;
    auto buffers = std::make_shared<DefaultBuffers>(nullptr, nullptr);
    auto protocols = VyrStreamProtocol::WithDefaultSizeLimit(
        std::make_shared<DefaultAllocator>(std::static_pointer_cast<IBuffers>(buffers)));
    auto writer = std::make_shared<SimpleMessageStream>(
        *net.service, std::shared_ptr<IAsyncSocket>(std::move(net.client)),
        protocols->Create(std::make_shared<protocol::AnyVersion>()));
    auto reader = std::make_shared<SimpleMessageStream>(
        *net.service, std::shared_ptr<IAsyncSocket>(std::move(net.peer)),
        protocols->Create(std::make_shared<protocol::AnyVersion>()));
    const Message message = Transaction(size);

    Signal done;
    std::uint64_t left = 0;
    std::atomic<std::uint64_t> failures{0};
    std::function<void()> readNext = [&] {
        reader->Read(IMessageStream::ReadHandler([&](Message got) {
            if (static_cast<std::error_code>(got) || got.TotalSize() != size) {
                ++failures;
            }
            if (--left == 0) {
                done.Raise();
                return;
            }
            readNext();
        }));
    };
    for (auto _ : state) {
        left = count;
        readNext();
        // Every write is queued at once; the stream sends them whole, one after another.
        for (std::uint64_t i = 0; i < count; ++i) {
            writer->Write(message, IMessageStream::WriteHandler([&](std::error_code error) {
                              if (error) {
                                  ++failures;
                              }
                          }));
        }
        done.Wait();
    }
    if (failures != 0) {
        state.SkipWithError("a message failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    writer.reset();
    reader.reset();
}
BENCHMARK(BM_StreamMessages)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes, written and read in pieces of the message size through blocking sockets.
void BM_PlainSocketCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint64_t count = MessagesPerBatch(size);
    bench::PlainPair pair;
    for (auto _ : state) {
        bench::PlainCopy(pair, size, count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_PlainSocketCopy)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The memory bound: the same bytes copied once, message by message, into a fresh buffer.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint64_t count = MessagesPerBatch(size);
    std::vector<std::uint8_t> from(kBatchBytes, 0x5A);
    std::vector<std::uint8_t> to(size);
    for (auto _ : state) {
        for (std::uint64_t m = 0; m < count; ++m) {
            std::memcpy(to.data(), from.data() + m * size, size);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vyr

BENCHMARK_MAIN();
