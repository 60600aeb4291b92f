/*
 * Fills a map of services at construction and answers lookups from it; an executor is built on
 * request over what the lookup of key 0 gives.
 */
#include "replication/replicator-io-context.h"

#include "threading/asio-service-executor.h"

namespace vyr {

ReplicatorIoContext::ReplicatorIoContext(const Services& services) {
    for (const auto& [key, service] : services) {
        // emplace leaves an existing entry alone, so the first of two equal keys wins.
        mServices.emplace(key, service);
    }
}

ReplicatorIoContext::ReplicatorIoContext(std::shared_ptr<IAsioService>&& first,
                                         std::shared_ptr<IAsioService>&& second)
    : ReplicatorIoContext(Services{{0, std::move(first)}, {1, std::move(second)}}) {
}

std::shared_ptr<IAsioService> ReplicatorIoContext::Service(std::uint32_t key) const {
    const auto found = mServices.find(key);
    return found == mServices.end() ? nullptr : found->second;
}

std::shared_ptr<IExecutor> ReplicatorIoContext::Executor() const {
    return std::make_shared<AsioServiceExecutor>(Service());
}

}  // namespace vyr
