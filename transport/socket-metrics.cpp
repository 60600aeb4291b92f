#include "transport/socket-metrics.h"

#include "common/logging/log-singleton.h"
#include "metrics/sockets.h"

namespace vyr {
namespace {

// A buffer size the system did not report (negative) is published as 0.
std::uint32_t BufferSize(std::int32_t size) {
    return size > 0 ? static_cast<std::uint32_t>(size) : 0;
}

}  // namespace

std::shared_ptr<SocketStatePair> SocketMetrics::CreateState(bool accepted, const std::string& local,
                                                            const std::string& remote,
                                                            std::int32_t sendBuffer,
                                                            std::int32_t receiveBuffer) {
    if (mRegistry == nullptr) {
        return {};
    }
    auto read = std::make_shared<AsyncSocketState>();
    auto write = std::make_shared<AsyncSocketState>();
    metrics::SocketInfo info{accepted ? metrics::kSocketIn : metrics::kSocketOut,
                             local,
                             remote,
                             BufferSize(sendBuffer),
                             BufferSize(receiveBuffer),
                             read,
                             write};
    auto pair =
        std::make_unique<SocketStatePair>(SocketStatePair{std::move(read), std::move(write)});
    mRegistry->registerSocket(info);
    // From here on the deleter owns the unregistration: should making the control block fail, it
    // runs at once and the registry forgets the socket again.
    return std::shared_ptr<SocketStatePair>(
        pair.release(), [registry = mRegistry, info = std::move(info)](SocketStatePair* states) {
            try {
                registry->unregisterSocket(info);
            } catch (const std::exception& e) {
                GetLoggerFrontend().LogFormat(
                    kLogError, "[SocketMetrics] Failed to unregister a socket: %s", e.what());
            }
            delete states;
        });
}

}  // namespace vyr
