#pragma once
// ThreadPoolExecutor: a pool of worker threads for blocking work. Handle() gives the IExecutor that posts to
// the pool; a handle keeps the pool counted busy while it lives. Destroying the pool stops it and joins its
// workers; work still queued then is destroyed without running.
//
// A stop can also be bounded (StopWithin, JoinWithin): work that does not end in time is left running on
// its worker. The pool must then not be destroyed until that work has ended (its destructor would wait for
// it); a caller that cannot wait releases the pool instead of destroying it.
#include <chrono>
#include <cstddef>
#include <memory>

#include "threading/executor.h"

namespace vyr {

class ThreadPoolExecutor {
public:
    explicit ThreadPoolExecutor(std::size_t threadCount);
    ~ThreadPoolExecutor();

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    // A new executor handle over the pool.
    std::shared_ptr<IExecutor> Handle();

    // Stops the pool: work that has not started is dropped (destroyed unrun), now and whenever it is
    // posted later. Waits up to `bound` for the work that runs now to end and then joins the workers.
    // Returns whether they were joined; when not, the workers still inside their work are left running.
    // Not from one of the pool's own workers.
    bool StopWithin(std::chrono::milliseconds bound);
    // After StopWithin: waits up to `bound` again for the work left running; returns whether the workers
    // have ended and been joined.
    bool JoinWithin(std::chrono::milliseconds bound);

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr
