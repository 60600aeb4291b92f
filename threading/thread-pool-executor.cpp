#include "threading/thread-pool-executor.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vyr {

struct ThreadPoolExecutor::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}

    // Runs `work` on the calling worker unless the pool is stopping; the work is destroyed before the
    // worker counts as idle again, so that a joined pool has nothing of it left.
    void Run(Function<void()>& work) {
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
            ++running;
        }
        struct Leave {
            Impl& impl;
            ~Leave() {
                {
                    std::lock_guard lock(impl.mutex);
                    --impl.running;
                }
                impl.idle.notify_all();
            }
        } leave{*this};
        Function<void()> taken(std::move(work));
        taken();
    }

    // Once no work runs, every worker has only its return left: the join then cannot wait on work.
    bool JoinWithin(std::chrono::milliseconds bound) {
        {
            std::unique_lock lock(mutex);
            if (!idle.wait_for(lock, bound, [this] { return running == 0; })) {
                return false;
            }
        }
        pool.join();
        return true;
    }

    void BeginStop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        pool.stop();
    }

    boost::asio::thread_pool pool;
    std::mutex mutex;
    std::condition_variable idle;
    bool stopping = false;      // guarded by mutex
    std::size_t running = 0;    // guarded by mutex
};

namespace {

class ThreadPoolHandle final : public IExecutor {
public:
    explicit ThreadPoolHandle(std::shared_ptr<ThreadPoolExecutor::Impl> impl)
        : mImpl(std::move(impl)), mWork(boost::asio::make_work_guard(mImpl->pool)) {}

    void Post(Function<void()>&& work, std::string_view /*name*/) override {
        boost::asio::post(mImpl->pool,
                          [impl = mImpl.get(), work = std::move(work)]() mutable { impl->Run(work); });
    }

private:
    // The pool's memory outlives every handle, even when the owner has stopped it.
    std::shared_ptr<ThreadPoolExecutor::Impl> mImpl;
    boost::asio::executor_work_guard<boost::asio::thread_pool::executor_type> mWork;
};

}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(std::size_t threadCount)
    : mImpl(std::make_shared<Impl>(threadCount)) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    mImpl->BeginStop();
    mImpl->pool.join();
}

std::shared_ptr<IExecutor> ThreadPoolExecutor::Handle() { return std::make_shared<ThreadPoolHandle>(mImpl); }

bool ThreadPoolExecutor::StopWithin(std::chrono::milliseconds bound) {
    mImpl->BeginStop();
    return mImpl->JoinWithin(bound);
}

bool ThreadPoolExecutor::JoinWithin(std::chrono::milliseconds bound) { return mImpl->JoinWithin(bound); }

}  // namespace vyr
