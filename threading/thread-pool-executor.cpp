#include "threading/thread-pool-executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vyr {

struct ThreadPoolExecutor::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    boost::asio::thread_pool pool;
};

namespace {

class ThreadPoolHandle final : public IExecutor {
public:
    explicit ThreadPoolHandle(std::shared_ptr<ThreadPoolExecutor::Impl> impl)
        : mImpl(std::move(impl)), mWork(boost::asio::make_work_guard(mImpl->pool)) {}

    void Post(Function<void()>&& work, std::string_view /*name*/) override {
        boost::asio::post(mImpl->pool, std::move(work));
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
    mImpl->pool.stop();
    mImpl->pool.join();
}

std::shared_ptr<IExecutor> ThreadPoolExecutor::Handle() { return std::make_shared<ThreadPoolHandle>(mImpl); }

}  // namespace vyr
