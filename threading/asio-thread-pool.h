#pragma once
// AsioThreadPool: the threads that run one IAsioService. Each thread runs a thread procedure over the
// service; the pool holds a work guard so the threads keep running until Stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "threading/asio-service.h"

namespace vyr {

class AsioThreadPool {
public:
    class IThreadProc {
    public:
        virtual ~IThreadProc() = default;
        // The body of one thread of the pool.
        virtual void Run(IAsioService& service) = 0;
    };

    // Runs the context; when a handler throws, logs the exception and runs the context again.
    class DefaultThreadProc final : public IThreadProc {
    public:
        void Run(IAsioService& service) override;
    };

    // Starts one thread running `body`; throws std::system_error when the thread cannot be started.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // Starts `threadCount` threads running `proc` over `service`; no thread enters `proc` before
    // all have started. When a thread cannot be started, the threads already started return without
    // running the context and are joined before the constructor throws std::system_error; the
    // context, its pending handlers and whoever else runs it are left as they were.
    AsioThreadPool(std::shared_ptr<IAsioService> service, std::shared_ptr<IThreadProc> proc,
                   std::size_t threadCount);
    AsioThreadPool(std::shared_ptr<IAsioService> service, std::size_t threadCount);
    // As above, with the threads started by `start` (a test's way to make a start fail).
    AsioThreadPool(std::shared_ptr<IAsioService> service, std::shared_ptr<IThreadProc> proc,
                   std::size_t threadCount, const ThreadStarter& start);
    ~AsioThreadPool();

    AsioThreadPool(const AsioThreadPool&) = delete;
    AsioThreadPool& operator=(const AsioThreadPool&) = delete;

    // Drops the pool's work guard and joins every thread: returns once the context has run out of work
    // (other guards and pending operations keep it running). Called from one of the pool's own threads, that
    // thread cannot be joined: it is logged and the process then ends when the thread list is cleared.
    void Stop();
    // Stop with a bound: waits up to `bound` for the threads to run out of work; when some still run
    // then, stops the service (what is left on it is not run) and joins them. Returns whether the
    // threads ended within the bound. Handlers that are running at that moment are still waited for.
    bool StopWithin(std::chrono::milliseconds bound);

private:
    // Undoes a construction that could not start every thread.
    void AbandonStart() noexcept;

    std::vector<std::thread> mThreads;
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<IThreadProc> mProc;
    std::shared_ptr<AsioServiceWork> mWork;
    // Threads that have left the procedure; guarded by mEndedMutex.
    std::size_t mEnded = 0;
    std::mutex mEndedMutex;
    std::condition_variable mThreadEnded;
};

}  // namespace vyr
