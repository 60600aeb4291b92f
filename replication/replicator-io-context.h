#pragma once
// The I/O services replicators run on, by key; key 0 is the default service.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/abstract.h"

namespace vyr {

class IAsioService;
class IExecutor;

class IReplicatorIoContext : public Abstract<IReplicatorIoContext> {
public:
    // The service under `key`, or an empty pointer when there is none.
    virtual std::shared_ptr<IAsioService> Service(std::uint32_t key) const = 0;
    // The default service (key 0).
    std::shared_ptr<IAsioService> Service() const { return Service(0); }
    // A new executor over the default service on every call.
    virtual std::shared_ptr<IExecutor> Executor() const = 0;
};

class ReplicatorIoContext final : public IReplicatorIoContext {
public:
    using Services = std::vector<std::pair<std::uint32_t, std::shared_ptr<IAsioService>>>;

    // A key given twice keeps its first service.
    explicit ReplicatorIoContext(const Services& services);
    // `first` under key 0, `second` under key 1.
    ReplicatorIoContext(std::shared_ptr<IAsioService>&& first,
                        std::shared_ptr<IAsioService>&& second);

    using IReplicatorIoContext::Service;
    std::shared_ptr<IAsioService> Service(std::uint32_t key) const override;
    std::shared_ptr<IExecutor> Executor() const override;

private:
    std::map<std::uint32_t, std::shared_ptr<IAsioService>> mServices;
};

}  // namespace vyr
