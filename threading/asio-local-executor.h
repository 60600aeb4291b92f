#pragma once
// AsioLocalExecutor: the executor of the main I/O context. Work posted by a thread of that context while it
// runs a batch stays on that thread and runs right after the current piece, without a trip through the
// context; work posted from any other thread goes to the context as a handler and is never run inside Post.
// Every thread that runs the main context must run AsioLocalExecutorThreadProc.
#include <memory>
#include <string_view>

#include "threading/asio-thread-pool.h"
#include "threading/executor.h"

namespace vyr {

class AsioLocalExecutor final : public IExecutor {
public:
    // Keeps the service's context from running out of work while the executor exists.
    explicit AsioLocalExecutor(std::shared_ptr<IAsioService> service);
    ~AsioLocalExecutor() override;

    void Post(Function<void()>&& work, std::string_view name) override;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// The body of every thread of the main context: runs the context with a per-thread batch state. An
// exception escaping the context's run ends the process after a log line.
class AsioLocalExecutorThreadProc final : public AsioThreadPool::IThreadProc {
public:
    void Run(IAsioService& service) override;
};

// Runs `context` on the calling thread as a thread of the main context (see above).
void RunLocalExecutorThread(boost::asio::io_context& context);

}  // namespace vyr
