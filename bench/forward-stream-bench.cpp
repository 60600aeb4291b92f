// Messages per second through a forward stream: one writer thread writes transactions of 4 KiB and
// 64 KiB, one reader takes them on the stream's strand. The stream moves shared handles and never
// copies bytes, so its floor is the strand itself (a bare post per message, measured beside it);
// memcpy of the same payload shows what one copy of the bytes would have cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench-messages.h"
#include "common/errc-categories.h"
#include "common/logging/log-singleton.h"
#include "common/logging/memory-logger-backend.h"
#include "platform/little-endian.h"
#include "replication/forward-stream.h"
#include "threading/asio-service.h"
#include "threading/strand.h"
#include "threading/test-log-capture.h"
#include "transport/stream-message-header.h"

namespace {

using namespace vyr;

class BenchConfig final : public IForwardStreamConfig {
public:
    LoggerFrontendBase& Logger() override { return GetLoggerFrontend(); }
    std::uint8_t MicrosnapshotFeatures() override { return 0; }
    Message PredefinedMessage(std::uint32_t code) override {
        return Message::FromErrorCode(
            errc::make_error_code(static_cast<errc::ReplicatorErrc>(code)), 0);
    }
    Message NodeMessage(std::uint32_t) override { return Message(); }
    void TransactionPassed(std::uint32_t, std::uint64_t) override {}
    void SetMicrosnapshotFeatures(std::uint8_t) override {}
    std::uint8_t MetaCompressionFlags() override { return 0; }
    void SetMetaCompressionFlags(std::uint8_t) override {}
    std::uint8_t RoleFlags() override { return kSourceDaemon; }
};

class NoMicrosnapshots final : public IForwardMicrosnapshots {
public:
    std::pair<std::uint64_t, std::uint64_t> CurrentPacketRange() override { return {0, 0}; }
    void OnMessageQueued(const Message&) override {}
    void Discard() override {}
    Messages TargetTakeTransaction(const Message&) override { return {}; }
    Messages TargetTakeMicrosnapshot(const Message&) override { return {}; }
    Messages SetTrafficType(std::string_view, std::uint32_t) override { return {}; }
    Messages EndMicrosnapshot(IBufferNotifications::State) override { return {}; }
    Messages Flush() override { return {}; }
};

// The process-wide logger at the level a service runs at, so that the verbose and trivia lines
// written per transaction are filtered out as they are in service instead of being measured.
void UseServiceLogLevel() {
    static const bool installed = [] {
        testing::ClearLog();  // a logger the global front end resolves from
        GetGlobalLoggerFrontend() = std::make_shared<FormatLogger>(
            std::make_shared<LoggerFrontendStaticConfig>(
                kLogInfo, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}),
            std::make_shared<MemoryLoggerBackend>());
        return true;
    }();
    (void)installed;
}

using bench::Transaction;

void BM_ForwardStreamWriteRead(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    constexpr std::uint64_t kBatch = 1024;
    UseServiceLogLevel();
    std::vector<Message> messages;
    for (std::uint64_t i = 0; i < kBatch; ++i) {
        messages.push_back(Transaction(i + 1, size));
    }
    auto service = std::make_shared<AsioService>();
    auto config = std::make_shared<BenchConfig>();
    auto traits = std::make_shared<DaemonForwardStreamTraits>(
        config, [](const std::shared_ptr<ITrafficQueue>&) { return nullptr; });
    auto stream = std::make_shared<ForwardStream>(service, config,
                                                  std::make_shared<NoMicrosnapshots>(), traits);
    auto work = service->MakeWork();
    std::thread runner([service] { service->Run(); });

    for (auto _ : state) {
        std::promise<void> done;
        std::uint64_t read = 0;
        std::function<void()> readNext = [&] {
            stream->Read(IMessageStream::ReadHandler([&](Message m) {
                benchmark::DoNotOptimize(m);
                if (++read == kBatch) {
                    done.set_value();
                } else {
                    readNext();
                }
            }));
        };
        readNext();
        for (const Message& m : messages) {
            stream->Write(m, IMessageStream::WriteHandler([](std::error_code) {}));
        }
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * size);
    work.reset();
    stream.reset();
    service->Stop();
    runner.join();
}
BENCHMARK(BM_ForwardStreamWriteRead)->Arg(4096)->Arg(65536)->UseRealTime();

// The floor: one bare post per message through a strand served by one thread.
void BM_StrandPost(benchmark::State& state) {
    constexpr std::uint64_t kBatch = 1024;
    auto service = std::make_shared<AsioService>();
    auto work = service->MakeWork();
    std::thread runner([service] { service->Run(); });
    Strand strand(*service);
    for (auto _ : state) {
        std::promise<void> done;
        std::atomic<std::uint64_t> count{0};
        for (std::uint64_t i = 0; i < kBatch; ++i) {
            strand.Post([&] {
                if (count.fetch_add(1) + 1 == kBatch) {
                    done.set_value();
                }
            });
        }
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    work.reset();
    service->Stop();
    runner.join();
}
BENCHMARK(BM_StrandPost)->UseRealTime();

// What a copy of each payload would cost.
void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> from(size, 1), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
