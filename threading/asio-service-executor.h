#pragma once
// AsioServiceExecutor: posts work to any IAsioService's context (never run inside Post). It holds a work
// guard so that the context does not run out of work while the executor exists.
#include <memory>
#include <string_view>

#include "threading/asio-service.h"
#include "threading/executor.h"

namespace vyr {

class AsioServiceExecutor final : public IExecutor {
public:
    explicit AsioServiceExecutor(std::shared_ptr<IAsioService> service);
    ~AsioServiceExecutor() override;

    void Post(Function<void()>&& work, std::string_view name) override;

private:
    std::shared_ptr<IAsioService> mService;
    std::shared_ptr<AsioServiceWork> mWork;
};

}  // namespace vyr
