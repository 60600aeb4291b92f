/*
 * Wraps a shared io_context whose work tokens share its ownership, so a token from MakeWork can
 * outlive the service. A token keeps Run from returning for lack of work, but Stop still ends it,
 * and Restart must come before the next Run.
 */
#include "threading/asio-service.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vyr {

class AsioServiceWork {
public:
    explicit AsioServiceWork(std::shared_ptr<boost::asio::io_context> context)
        : mContext(std::move(context)), mGuard(boost::asio::make_work_guard(*mContext)) {}

private:
    // Keeps the context alive for as long as it counts this work.
    std::shared_ptr<boost::asio::io_context> mContext;
    // Declared after mContext so that it is destroyed first, while the context still exists.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mGuard;
};

AsioService::AsioService()
    : mContext(std::make_shared<boost::asio::io_context>(-1)), mName("(null)") {}

AsioService::~AsioService() = default;

boost::asio::io_context& AsioService::io_context() { return *mContext; }

void AsioService::Post(detail::CallableHolderPtr<> holder) {
    // A context also counts as stopped once Run has run out of work, so posts are dropped until
    // Restart.
    if (!holder || mContext->stopped()) {
        return;
    }
    boost::asio::post(*mContext, [holder = std::move(holder)]() { (*holder)(); });
}

void AsioService::Run() { mContext->run(); }

void AsioService::Stop() { mContext->stop(); }

void AsioService::Restart() { mContext->restart(); }

void AsioService::RunOne() { mContext->run_one(); }

std::shared_ptr<AsioServiceWork> AsioService::MakeWork() {
    return std::make_shared<AsioServiceWork>(mContext);
}

}  // namespace vyr
