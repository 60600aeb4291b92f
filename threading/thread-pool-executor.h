#pragma once
// ThreadPoolExecutor: a pool of worker threads for blocking work. Handle() gives the IExecutor that posts to
// the pool; a handle keeps the pool counted busy while it lives. Destroying the pool stops it and joins its
// workers; work still queued then is destroyed without running.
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

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vyr
