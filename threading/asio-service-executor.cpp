/*
 * Forwards work directly to the service's context, ignoring the name; mWork is made from mService,
 * so the service must be initialized first.
 */
#include "threading/asio-service-executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vyr {

AsioServiceExecutor::AsioServiceExecutor(std::shared_ptr<IAsioService> service)
    : mService(std::move(service)), mWork(mService->MakeWork()) {}

AsioServiceExecutor::~AsioServiceExecutor() = default;

void AsioServiceExecutor::Post(Function<void()>&& work, std::string_view /*name*/) {
    boost::asio::post(mService->io_context(), std::move(work));
}

}  // namespace vyr
