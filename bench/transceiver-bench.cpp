// Messages per second from the agent side to the next node's connection: a source stream yields
// transactions of 4 KiB and 64 KiB, the transceiver writes each into a transmitter stream, which
// dispatches it, notes its packet number, converts it and writes it to the connection stream. The
// connection here completes every write at once (posted), so what is measured is the streams'
// machinery, not a socket. Nothing on this road copies the payload: memcpy of the same payload,
// measured in the same run, shows what one copy would have cost, and a bare strand post the floor
// of one hop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/bench-loopback.h"
#include "bench/bench-messages.h"
#include "common/generic-errc.h"
#include "common/logging/logger-frontend.h"
#include "common/logging/memory-logger-backend.h"
#include "replication/replicator-config.h"
#include "replication/transceiver.h"
#include "replication/transmitter-stream.h"
#include "threading/asio-thread-pool.h"
#include "threading/strand.h"
#include "transport/message-converter.h"
#include "transport/protocol-versions.h"

namespace {

using namespace vyr;

constexpr const char* kReplicationId =
    "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_11223344-5566-7788-99aa-bbccddeeff00";
constexpr std::uint64_t kBatch = 1024;

// Yields its messages in turn while it has budget; a read beyond the budget waits for Give. Writes
// from the other direction complete at once.
class FeedingSource final : public IMessageStream {
public:
    FeedingSource(IAsioService& service, std::vector<Message> messages)
        : mService(service), mMessages(std::move(messages)) {}

    void Read(ReadHandler handler) override {
        std::unique_lock lock(mMutex);
        if (mBudget == 0) {
            mParked = std::move(handler);
            return;
        }
        --mBudget;
        Message next = mMessages[mNext++ % mMessages.size()];
        lock.unlock();
        Complete(std::move(handler), std::move(next));
    }
    void Write(Message, WriteHandler handler) override {
        mService.Post(detail::MakeCallableHolder<>(
            [handler = std::move(handler)]() mutable { handler(std::error_code()); }));
    }

    void Give(std::uint64_t count) {
        std::unique_lock lock(mMutex);
        mBudget += count;
        if (!mParked) {
            return;
        }
        ReadHandler parked = std::move(mParked);
        --mBudget;
        Message next = mMessages[mNext++ % mMessages.size()];
        lock.unlock();
        Complete(std::move(parked), std::move(next));
    }
    // Ends the transceiver: the waiting read gets an error.
    void End() {
        std::unique_lock lock(mMutex);
        ReadHandler parked = std::move(mParked);
        lock.unlock();
        parked(Message::FromErrorCode(make_error_code(GenericErrc::Interrupted), 0));
    }

private:
    void Complete(ReadHandler handler, Message message) {
        mService.Post(detail::MakeCallableHolder<>(
            [handler = std::move(handler), message = std::move(message)]() mutable {
                handler(std::move(message));
            }));
    }

    IAsioService& mService;
    std::vector<Message> mMessages;
    std::mutex mMutex;
    std::uint64_t mBudget = 0;
    std::uint64_t mNext = 0;
    ReadHandler mParked;
};

// The connection to the next node: counts what is written and completes each write at once; its
// read waits until End.
class CountingConnection final : public IMessageStream {
public:
    explicit CountingConnection(IAsioService& service) : mService(service) {}

    void Read(ReadHandler handler) override {
        std::lock_guard lock(mMutex);
        mParked = std::move(handler);
    }
    void Write(Message message, WriteHandler handler) override {
        benchmark::DoNotOptimize(message);
        if (mWritten.fetch_add(1) + 1 == mTarget.load()) {
            done.Raise();
        }
        mService.Post(detail::MakeCallableHolder<>(
            [handler = std::move(handler)]() mutable { handler(std::error_code()); }));
    }

    void Expect(std::uint64_t total) { mTarget = total; }
    void End() {
        ReadHandler parked;
        {
            std::lock_guard lock(mMutex);
            parked = std::move(mParked);
        }
        parked(Message::FromErrorCode(make_error_code(GenericErrc::Interrupted), 0));
    }

    bench::Signal done;

private:
    IAsioService& mService;
    std::atomic<std::uint64_t> mWritten{0};
    std::atomic<std::uint64_t> mTarget{0};
    std::mutex mMutex;
    ReadHandler mParked;
};

std::shared_ptr<ReplicatorConfig> MakeConfig() {
    auto logger = std::make_shared<FormatLogger>(
        std::make_shared<LoggerFrontendStaticConfig>(
            kLogInfo, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
        std::make_shared<MemoryLoggerBackend>());
    return std::make_shared<ReplicatorConfig>(kReplicationId, logger,
                                              [] { return std::set<std::string>{"10.0.0.5"}; });
}

void BM_TransceiverToTransmitter(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const auto threads = static_cast<std::size_t>(state.range(1));
    bench::QuietLog();
    auto service = std::make_shared<AsioService>();
    {
        AsioThreadPool pool(service, threads);
        std::vector<Message> messages;
        for (std::uint64_t i = 0; i < kBatch; ++i) {
            messages.push_back(bench::Transaction(i + 1, size));
        }
        auto source = std::make_shared<FeedingSource>(*service, std::move(messages));
        auto connection = std::make_shared<CountingConnection>(*service);
        auto transmitter = std::make_shared<TransmitterStream>(
            service, MakeConfig(), nullptr, connection,
            MessageConverter::ForVersion(PROTOCOL_VERSION_CURRENT));
        auto transceiver =
            std::make_shared<Transceiver>(*service, source, transmitter, "source", "transmitter");
        transceiver->ReadFromSource();
        transceiver->ReadFromTarget();
        transceiver.reset();
        transmitter.reset();

        std::uint64_t total = 0;
        for (auto _ : state) {
            total += kBatch;
            connection->Expect(total);
            source->Give(kBatch);
            connection->done.Wait();
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(total));
        state.SetBytesProcessed(static_cast<std::int64_t>(total * size));
        // The transceiver ends and polls until both streams are gone; then the pool runs dry.
        source->End();
        connection->End();
        source.reset();
        connection.reset();
        pool.Stop();
    }
}
BENCHMARK(BM_TransceiverToTransmitter)
    ->Args({4096, 1})
    ->Args({65536, 1})
    ->Args({4096, 4})
    ->Args({65536, 4})
    ->UseRealTime();

// The floor of one hop: a bare post through a strand served by one thread.
void BM_StrandPostFloor(benchmark::State& state) {
    auto service = std::make_shared<AsioService>();
    AsioThreadPool pool(service, 1);
    Strand strand(*service);
    bench::Signal done;
    for (auto _ : state) {
        auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
        for (std::uint64_t i = 0; i < kBatch; ++i) {
            strand.Post([count, &done] {
                if (count->fetch_add(1) + 1 == kBatch) {
                    done.Raise();
                }
            });
        }
        done.Wait();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    pool.Stop();
}
BENCHMARK(BM_StrandPostFloor)->UseRealTime();

// One copy of each payload.
void BM_MemcpyOfThePayload(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> from(size, 1), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MemcpyOfThePayload)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
