#pragma once
// The metrics factory of plain sockets. Each socket's pair of states (reads, writes) is published
// in the process's socket registry from the moment the pair is made until the socket lets go of it.
// Without a registry no states are made: such sockets keep no counters and are not published.
#include <cstdint>
#include <memory>
#include <string>

#include "transport/async-socket-config.h"

namespace vyr::metrics {
class ISocketMetrics;
}  // namespace vyr::metrics

namespace vyr {

class SocketMetrics final : public IAsyncSocketMetrics {
public:
    // `registry` may be null; otherwise it must outlive every pair made here.
    explicit SocketMetrics(metrics::ISocketMetrics* registry) : mRegistry(registry) {}

    // Registers the new pair; releasing the pair's last owner unregisters it (with the same
    // record) before the pair is freed.
    std::shared_ptr<SocketStatePair> CreateState(bool accepted, const std::string& local,
                                                 const std::string& remote, std::int32_t sendBuffer,
                                                 std::int32_t receiveBuffer) override;

private:
    metrics::ISocketMetrics* mRegistry;
};

}  // namespace vyr
