#pragma once
// AsioThreadPool: the threads that run one IAsioService. Each thread runs a thread procedure over the
// service; the pool holds a work guard so the threads keep running until Stop.
#include <cstddef>
#include <memory>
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

    // Starts `threadCount` threads running `proc` over `service`. A thread that cannot be started throws
    // std::system_error.
    AsioThreadPool(std::shared_ptr<IAsioService> service, std::shared_ptr<IThreadProc> proc,
                   std::size_t threadCount);
    AsioThreadPool(std::shared_ptr<IAsioService> service, std::size_t threadCount);
    ~AsioThreadPool();

    AsioThreadPool(const AsioThreadPool&) = delete;
    AsioThreadPool& operator=(const AsioThreadPool&) = delete;

    // Drops the pool's work guard and joins every thread: returns once the context has run out of work
    // (other guards and pending operations keep it running). Called from one of the pool's own threads, that
    // thread cannot be joined: it is logged and the process then ends when the thread list is cleared.
    void Stop();

private:
    std::vector<std::thread> mThreads;
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<IThreadProc> mProc;
    std::shared_ptr<AsioServiceWork> mWork;
};

}  // namespace vyr
