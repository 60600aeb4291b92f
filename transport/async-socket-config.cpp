/*
 * Applies keep-alive options to native sockets and holds the settings that sockets share.
 * KeepAlive logs its times once at construction and applies them to each handle passed to Enable,
 * reporting failure through an error code. AsyncSocketConfig stores its values unchecked and hands
 * state creation on to the metrics object, if there is one.
 */
#include "transport/async-socket-config.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/logging/log-singleton.h"

namespace vyr {

KeepAlive::KeepAlive(std::int32_t idleSeconds, std::int32_t intervalSeconds)
    : mIdle(idleSeconds), mInterval(intervalSeconds) {
    auto& log = GetLoggerFrontend();
    log.LogFormat(
        kLogInfo,
        "[KeepAlive::KeepAlive] Idle time: %d seconds, retry interval: %d seconds, enabled: %s",
        mIdle, mInterval, mIdle != 0 && mInterval != 0 ? "yes" : "no");
    if (mIdle <= 0 || mInterval <= 0) {
        // The kernel refuses 0 (and negative) times; passing one would fail every connection.
        log.LogFormat(kLogInfo, "[KeepAlive::KeepAlive] Times of 0 keep the system's defaults");
    }
}

void KeepAlive::Enable(std::uint64_t handle, std::error_code& error) {
    const int fd = static_cast<int>(handle);
    // Gives true on success; after a failure errno still holds the reason.
    const auto set = [fd](int level, int option, int value) {
        return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
    };
    // The chain stops at the first failing call, so errno belongs to that call, and options set
    // before it stay set. A time of 0 or less counts as done without a call: 60/0 sets
    // SO_KEEPALIVE, idle 60 and the probe count.
    const bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1) &&
                    (mIdle <= 0 || set(IPPROTO_TCP, TCP_KEEPIDLE, mIdle)) &&
                    (mInterval <= 0 || set(IPPROTO_TCP, TCP_KEEPINTVL, mInterval)) &&
                    set(IPPROTO_TCP, TCP_KEEPCNT, kProbeCount);
    if (ok) {
        // Clears whatever the caller's variable held before.
        error = {};
        return;
    }
    // Takes errno before logging, which could overwrite it.
    error = std::error_code(errno, std::system_category());
    GetLoggerFrontend().LogFormat(kLogWarning, "[KeepAlive::Enable] 0x%x %s", error.value(),
                                  error.message());
}

// The service is kept as a reference and must outlive this object. The metrics pointer may be
// null, which CreateState handles.
AsyncSocketConfig::AsyncSocketConfig(IAsioService& service,
                                     std::shared_ptr<IAsyncSocketMetrics> metrics,
                                     std::shared_ptr<IKeepAlive> keepAlive, std::uint32_t maxChunk,
                                     std::int32_t sendBuffer, std::int32_t receiveBuffer,
                                     std::int32_t logLevel, bool nonBlocking, bool noDelay,
                                     bool readAll)
    : mService(service),
      mMetrics(std::move(metrics)),
      mKeepAlive(std::move(keepAlive)),
      mMaxChunk(maxChunk),
      mSendBuffer(sendBuffer),
      mReceiveBuffer(receiveBuffer),
      mLogLevel(logLevel),
      mNonBlocking(nonBlocking),
      mNoDelay(noDelay),
      mReadAll(readAll) {
}

// Delegates with read-all as the last argument, so the members are set in one constructor only.
AsyncSocketConfig::AsyncSocketConfig(IAsioService& service,
                                     std::shared_ptr<IAsyncSocketMetrics> metrics,
                                     std::shared_ptr<IKeepAlive> keepAlive, std::uint32_t maxChunk,
                                     std::int32_t sendBuffer, std::int32_t receiveBuffer,
                                     std::int32_t logLevel, bool nonBlocking, bool noDelay)
    : AsyncSocketConfig(service, std::move(metrics), std::move(keepAlive), maxChunk, sendBuffer,
                        receiveBuffer, logLevel, nonBlocking, noDelay, true) {
}

std::shared_ptr<AsyncSocketConfig> AsyncSocketConfig::WithDefaults(
    IAsioService& service, std::shared_ptr<IAsyncSocketMetrics> metrics,
    std::shared_ptr<IKeepAlive> keepAlive) {
    // The three zeros are chunk cap, send buffer and receive buffer; the two false values are
    // non-blocking and no-delay. Read-all comes from the shorter constructor.
    return std::make_shared<AsyncSocketConfig>(service, std::move(metrics), std::move(keepAlive), 0,
                                               0, 0, kLogInfo, false, false);
}

std::shared_ptr<SocketStatePair> AsyncSocketConfig::CreateState(bool accepted,
                                                                const std::string& local,
                                                                const std::string& remote,
                                                                std::int32_t sendBuffer,
                                                                std::int32_t receiveBuffer) {
    // Without metrics there are no states, so callers must be ready for a null pair.
    if (!mMetrics) {
        return nullptr;
    }
    return mMetrics->CreateState(accepted, local, remote, sendBuffer, receiveBuffer);
}

}  // namespace vyr
