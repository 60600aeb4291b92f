#pragma once
// AsioThreadPool: the threads that run one IAsioService. Each thread runs a thread procedure over the
// service; the pool holds a work guard so the threads keep running until Stop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
    // Stop with a bound: drops the work guard and waits up to `bound` for the threads to run out of work;
    // when some still run then, stops the service, so that each returns once the handler it runs has ended
    // (what is still queued is not run). Once every thread has ended, joins them as Stop does (with its
    // records); waits no longer for a thread still inside a handler: JoinWithin does. Returns whether the threads ran out of work within
    // the bound. Called from one of the pool's own threads, it cannot wait (the caller's handler is work
    // that keeps every thread running): it drops the guard, lets the calling thread go instead of joining
    // it, stops nothing and returns false at once; the threads end once the context runs out of work, and
    // JoinWithin or Stop on another thread waits for them all, the one let go included.
    bool StopWithin(std::chrono::milliseconds bound);
    // After StopWithin: waits up to `bound` for the threads still running; once all have ended, joins them
    // as Stop does. Returns whether every thread has ended and been joined; a thread let go is never
    // joined but counts until it has left its procedure (on one of the pool's own threads: lets that one
    // go and returns false without waiting). A thread that does not end is left as it is, still counted by
    // the pool: the pool must then not be destroyed (its destructor would wait for that thread), and
    // neither must anything the thread's handler uses.
    bool JoinWithin(std::chrono::milliseconds bound);

private:
    // What the threads use: shared with them, so that a thread let go never touches the pool itself.
    struct Shared;

    // Undoes a construction that could not start every thread.
    void AbandonStart() noexcept;
    // The index of the calling thread among the pool's threads, if it is one of them.
    std::optional<std::size_t> OwnThread() const;
    // Lets the calling thread go when it is one of the pool's: it cannot join itself.
    void LetOwnThreadGo();
    // Once every thread has left the procedure, joins them all as Stop does; true once none is left to join.
    bool JoinIfAllEnded();

    std::vector<std::thread> mThreads;
    // The ids of mThreads as started: a thread let go keeps its place here.
    std::vector<std::thread::id> mIds;
    std::shared_ptr<Shared> mShared;
    std::shared_ptr<AsioServiceWork> mWork;
};

}  // namespace vyr
