// Logger costs: a call whose level is filtered out, records per second to the rotating file back end, and
// the time of one rotation of a full 128 MiB log (during which every other logging thread waits).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>

#include "common/logging/file-logger-backend.h"
#include "common/logging/log-attributes.h"
#include "common/logging/logger-frontend.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

// Counts heap allocations, so that the filtered-out call can show it makes none.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vyr {
namespace {

namespace fs = std::filesystem;

class BenchConfig final : public IFileLoggerBackendConfig {
public:
    BenchConfig(fs::path directory, std::uint32_t maxSize) : mDirectory(std::move(directory)), mMaxSize(maxSize) {}
    std::uint32_t GetMaxLogSize() const override { return mMaxSize; }
    std::uint32_t GetMaxLogCount() const override { return 10; }
    std::u16string GetLogDirectory() const override { return mDirectory.u16string(); }
    std::string GetFilenamePrefix() const override { return "Svc.KelvoVyrAgent"; }
    std::uint32_t GetFlushLoggingLevel() const override { return 3; }

private:
    fs::path mDirectory;
    std::uint32_t mMaxSize;
};

std::vector<std::shared_ptr<LogRecordAttribute>> ServiceAttributes() {
    return {std::make_shared<LogDatetimeAttribute>(), std::make_shared<LogThreadIdAttribute>(),
            std::make_shared<LogSeverityAttribute>(), std::make_shared<LogCoroutineIdRecordAttribute>()};
}

fs::path BenchDirectory(const char* name) {
    fs::path directory = fs::temp_directory_path() / ("vyr-logger-bench-" + std::to_string(::getpid())) / name;
    fs::remove_all(directory);
    fs::create_directories(directory);
    return directory;
}

class NullBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t, const std::string&) override {}
};

void BM_FilteredOutCall(benchmark::State& state) {
    FormatLogger log(std::make_shared<LoggerFrontendStaticConfig>(3, 0, ServiceAttributes()),
                     std::make_shared<NullBackend>());
    const std::uint64_t before = gAllocations.load();
    std::uint64_t value = 0;
    for (auto _ : state) {
        log.LogFormat(kLogTrivia, "[TransactionIterator::ForEach] header size: %1%", value++);
        benchmark::ClobberMemory();
    }
    state.counters["allocations/call"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FilteredOutCall);

// One file logger shared by every thread of the records benchmark; its directory is left for the process's
// exit clean-up below.
FormatLogger& SharedFileLogger() {
    static FormatLogger log(std::make_shared<LoggerFrontendStaticConfig>(5, 0, ServiceAttributes()),
                            CreateFileLoggerBackend(std::make_shared<BenchConfig>(BenchDirectory("records"), 0xFFFFFFFFU),
                                                    std::make_shared<NullBackend>()));
    return log;
}

// Records of a typical length at level 4 (not flushed one by one), with the service's attributes.
void BM_RecordsToFileBackend(benchmark::State& state) {
    FormatLogger& log = SharedFileLogger();
    std::uint64_t value = 0;
    for (auto _ : state) {
        log.LogFormat(kLogVerbose, "[%1%] [VolumeReplicator] Update state (dirty bytes %2%/%3%)", "volume-1", value++,
                      std::uint64_t{1} << 40);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordsToFileBackend)->Threads(1)->Threads(4)->UseRealTime();

// One rotation of a log that has just reached 128 MiB: the time of the write that crosses the limit.
void BM_RotateFull128MiBLog(benchmark::State& state) {
    constexpr std::uint32_t kLimit = 128U << 20;
    const fs::path directory = BenchDirectory("rotation");
    auto backend = CreateFileLoggerBackend(std::make_shared<BenchConfig>(directory, kLimit),
                                           std::make_shared<NullBackend>());
    std::string record(199, 'x');
    for (std::size_t i = 0; i < record.size(); i += 13) {
        record[i] = static_cast<char>('a' + i % 26);
    }
    const std::uint64_t recordsToFill = kLimit / (record.size() + 1);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint64_t i = 0; i < recordsToFill; ++i) {
            backend->Write(kLogVerbose, record);
        }
        state.ResumeTiming();
        backend->Write(kLogVerbose, record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLimit);
    backend.reset();
    fs::remove_all(directory);
}
BENCHMARK(BM_RotateFull128MiBLog)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vyr

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("vyr-logger-bench-" + std::to_string(::getpid())), ignored);
    return 0;
}
