/*
 * Delivers work to an io_context either as a posted handler or straight into the calling thread's
 * batch state. RunLocalExecutorThread publishes that state in tBatch while the context runs, and
 * Post uses it only if it belongs to the same context. Otherwise Post wraps the item in a
 * ListHandler, which hands its list to the batch state of the thread that picks it up. The state
 * also gets a ContextSink, through which it can send a list back to the context.
 */
#include "threading/asio-local-executor.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "threading/local-batch.h"
#include "threading/runtime-log.h"
#include "threading/thread-id.h"

namespace vyr {
namespace {

std::int64_t SteadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Points to a local of RunLocalExecutorThread and is null outside it. Being per thread, it needs
// no lock.
thread_local detail::LocalBatchState* tBatch = nullptr;

// One handler of the main context: a list of items run as one batch by the thread that takes it. A handler
// that the context destroys unrun destroys its items unrun.
class ListHandler {
public:
    explicit ListHandler(detail::LocalWorkList&& list) noexcept : mList(std::move(list)) {}
    ListHandler(ListHandler&&) noexcept = default;

    void operator()() {
        if (tBatch != nullptr) {
            tBatch->RunBatch(std::move(mList));
            return;
        }
        // A thread that runs the context without the local thread procedure: run the items in order.
        while (detail::LocalWorkItem* item = mList.PopFront()) {
            // The item is freed before its work runs, so a throwing call does not leak it.
            Function<void()> work = std::move(item->work);
            delete item;
            work();
        }
    }

private:
    detail::LocalWorkList mList;
};

class ContextSink final : public detail::ILocalWorkSink {
public:
    explicit ContextSink(boost::asio::io_context& context) noexcept : mContext(context) {}

    void PostList(detail::LocalWorkList&& list) override {
        boost::asio::post(mContext, ListHandler(std::move(list)));
    }

private:
    boost::asio::io_context& mContext;
};

}  // namespace

struct AsioLocalExecutor::Impl {
    explicit Impl(std::shared_ptr<IAsioService> s)
        : service(std::move(s)),
          context(service->io_context()),
          work(boost::asio::make_work_guard(context)) {}

    // Declaration order matters: context is taken from service and work from context. Destruction
    // runs in reverse, so the guard is released while the service is still held.
    std::shared_ptr<IAsioService> service;
    boost::asio::io_context& context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

AsioLocalExecutor::AsioLocalExecutor(std::shared_ptr<IAsioService> service)
    : mImpl(std::make_unique<Impl>(std::move(service))) {}

AsioLocalExecutor::~AsioLocalExecutor() = default;

void AsioLocalExecutor::Post(Function<void()>&& work, std::string_view name) {
    auto* item = new detail::LocalWorkItem(std::move(work), name);
    detail::LocalBatchState* batch = tBatch;
    // A thread running context A that posts to an executor of context B has a batch, but its owner
    // is A, so the work goes through B's queue.
    if (batch != nullptr && batch->Owner() == &mImpl->context) {
        batch->QueueLocal(item);
        return;
    }
    detail::LocalWorkList single;
    single.PushBack(item);
    boost::asio::post(mImpl->context, ListHandler(std::move(single)));
}

void RunLocalExecutorThread(boost::asio::io_context& context) {
    const std::uint32_t threadId = CurrentThreadId();
    ContextSink sink(context);
    // The context's address is the owner key that Post compares. The sink is declared first so
    // that it outlives the state.
    detail::LocalBatchState state(&context, sink, &SteadyNowNs);
    detail::LocalBatchState* saved = tBatch;
    tBatch = &state;
    try {
        context.run();
    } catch (...) {
        rtlog::WriteWithChain(rtlog::kPanic,
                              "[ThreadPool] Unexpected exception in IO service thread, threadId: " +
                                  std::to_string(threadId) + "; terminating",
                              std::current_exception());
        std::abort();
    }
    // The earlier pointer is put back, which keeps a nested call on one thread from losing the
    // outer state. This precedes DropQueued, so a Post made during the drop no longer finds this
    // state.
    tBatch = saved;
    state.DropQueued();
}

void AsioLocalExecutorThreadProc::Run(IAsioService& service) { RunLocalExecutorThread(service.io_context()); }

}  // namespace vyr
