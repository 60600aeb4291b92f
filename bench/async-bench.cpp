// Costs of the task runtime's hot paths: a resumption through each Asio executor, creating and awaiting a
// task of the same context, and AsyncMutex hand-overs with and without contention.
#include <benchmark/benchmark.h>

#include <memory>

#include "async/async-mutex.h"
#include "common/ioc-container.h"
#include "common/logging/log-singleton.h"
#include "async/async-task.h"
#include "async/task-group.h"
#include "threading/asio-local-executor.h"
#include "threading/asio-service-executor.h"
#include "threading/asio-thread-pool.h"

namespace vyr {
namespace {

// Steps per Run call. The cost of starting a task and waiting for it is spread over 10,000 of
// them, so it hardly shows in the per-item figures.
constexpr int kInner = 10'000;

// Never ready, so each co_await suspends and takes the full path through
// ScheduleCoroutineResumption, even when the executor has nothing else to do.
struct Reschedule {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> coroutine) const noexcept {
        ScheduleCoroutineResumption(coroutine);
    }
    void await_resume() const noexcept {}
};

// An executor with its threads, for one benchmark.
struct Runtime {
    // The pool and the executor are chosen together: the local executor is paired with threads
    // that run AsioLocalExecutorThreadProc, the service executor with the pool's default threads.
    Runtime(bool local, std::size_t threads) {
        if (local) {
            pool = std::make_unique<AsioThreadPool>(service, std::make_shared<AsioLocalExecutorThreadProc>(), threads);
            executor = std::make_shared<AsioLocalExecutor>(service);
        } else {
            pool = std::make_unique<AsioThreadPool>(service, threads);
            executor = std::make_shared<AsioServiceExecutor>(service);
        }
    }
    // Drops this reference to the executor before the threads stop. The service is declared first
    // and so is released last, after the pool.
    ~Runtime() {
        executor.reset();
        pool->Stop();
    }
    // Blocks the benchmark thread until the task has ended; the factories below capture locals of
    // their caller by reference and depend on that.
    template <class F>
    void Run(F factory) {
        RunTaskAndWait(MakeTaskContext(executor, "bench"), std::move(factory));
    }

    std::shared_ptr<AsioService> service = std::make_shared<AsioService>();
    std::unique_ptr<AsioThreadPool> pool;
    std::shared_ptr<IExecutor> executor;
};

// Seconds per item, shown by the library in its own unit (ns).
benchmark::Counter PerItem(double itemsPerIteration) {
    // The library multiplies the value by the iterations, divides by the elapsed time and inverts
    // the result. With 10,000 items, 100 iterations in 0.5 s make 2,000,000 items per second,
    // shown as 500 ns.
    return benchmark::Counter(itemsPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One thread and one task, so the figure holds the bare trip through the executor without
// competition for the queue.
void Resumption(benchmark::State& state, bool local) {
    Runtime runtime(local, 1);
    for (auto _ : state) {
        runtime.Run([]() -> AsyncTask<Unit> {
            for (int i = 0; i < kInner; ++i) {
                co_await Reschedule{};
            }
        });
    }
    state.counters["per_resumption"] = PerItem(kInner);
}

void BM_ResumptionLocalExecutor(benchmark::State& state) { Resumption(state, true); }
void BM_ResumptionServiceExecutor(benchmark::State& state) { Resumption(state, false); }

// Awaits nothing itself, which leaves only the cost of creating the task, awaiting it and passing
// its result back.
AsyncTask<int> Trivial(int x) { co_return x + 1; }

void BM_CreateAndAwaitTask(benchmark::State& state) {
    Runtime runtime(true, 1);
    for (auto _ : state) {
        runtime.Run([]() -> AsyncTask<Unit> {
            int sum = 0;
            for (int i = 0; i < kInner; ++i) {
                // Each result is the next argument, so the calls form a chain that ends at 10,000,
                // and DoNotOptimize below keeps that final value in use.
                sum = co_await Trivial(sum);
            }
            benchmark::DoNotOptimize(sum);
        });
    }
    state.counters["per_task"] = PerItem(kInner);
}

void BM_MutexUncontended(benchmark::State& state) {
    Runtime runtime(true, 1);
    AsyncMutex mutex;
    for (auto _ : state) {
        runtime.Run([&]() -> AsyncTask<Unit> {
            for (int i = 0; i < kInner; ++i) {
                // The lock is released at the end of each pass, before the next Lock call. With a
                // single task the mutex is therefore free at every request.
                auto lock = co_await mutex.Lock();
                benchmark::DoNotOptimize(&lock);
            }
        });
    }
    state.counters["per_lock"] = PerItem(kInner);
}

// Each locker holds the mutex across a resumption, so every unlock hands the mutex to a queued waiter.
void MutexContended(benchmark::State& state, bool local) {
    // The benchmark argument sets both the number of tasks and the number of threads, so each
    // locker can have a thread of its own.
    const int lockers = static_cast<int>(state.range(0));
    Runtime runtime(local, static_cast<std::size_t>(lockers));
    AsyncMutex mutex;
    // Divides without remainder for the registered arguments: 5,000 rounds for 2 lockers, 1,250
    // for 8. The counter below multiplies back, so it would stay right for 3 lockers too, with
    // 9,999 rounds.
    const int perLocker = kInner / lockers;
    for (auto _ : state) {
        runtime.Run([&]() -> AsyncTask<Unit> {
            TaskGroup group;
            for (int t = 0; t < lockers; ++t) {
                group.Launch([&]() -> AsyncTask<Unit> {
                    for (int i = 0; i < perLocker; ++i) {
                        auto lock = co_await mutex.Lock();
                        co_await Reschedule{};
                    }
                }, "locker");
            }
            // The lockers use the mutex and the round count by reference, so the outer task must
            // not finish before them.
            co_await group.Wait();
        });
    }
    state.counters["per_hand_over"] = PerItem(perLocker * lockers);
}

void BM_MutexContendedLocal(benchmark::State& state) { MutexContended(state, true); }
void BM_MutexContendedService(benchmark::State& state) { MutexContended(state, false); }

// The work runs on pool threads while the benchmark thread waits, so that thread's CPU time would
// miss nearly all of it. Wall-clock time is used for this reason.
BENCHMARK(BM_ResumptionLocalExecutor)->UseRealTime();
BENCHMARK(BM_ResumptionServiceExecutor)->UseRealTime();
BENCHMARK(BM_CreateAndAwaitTask)->UseRealTime();
BENCHMARK(BM_MutexUncontended)->UseRealTime();
BENCHMARK(BM_MutexContendedLocal)->Arg(2)->Arg(8)->UseRealTime();
BENCHMARK(BM_MutexContendedService)->Arg(2)->Arg(8)->UseRealTime();

// Records are dropped: the runtime logs only thread start and stop lines here.
class NullBackend final : public ILoggerBackend {
public:
    void Write(std::int32_t, const std::string&) override {}
};

// Both registrations are in place before the container becomes the global one and the frontend is
// first fetched.
void InstallLogger() {
    auto container = std::make_shared<IocContainer>();
    container->RegisterInstance<LoggerFrontendStaticConfig>(std::make_shared<LoggerFrontendStaticConfig>(
        kLogError, 0, std::vector<std::shared_ptr<LogRecordAttribute>>{}));
    container->RegisterInstance<ILoggerBackend>(std::make_shared<NullBackend>());
    GetGlobalIocContainer() = container;
    GetGlobalLoggerFrontend();
}

}  // namespace
}  // namespace vyr

int main(int argc, char** argv) {
    // Comes before the benchmarks because their pools write log lines as threads start and stop.
    vyr::InstallLogger();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
