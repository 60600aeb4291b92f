#pragma once
// The settings every socket of one factory shares: the I/O service it runs on, the keep-alive it
// switches on, the options applied after an accept or a connect, the level of its log lines,
// whether a read waits for the whole size, the cap of one system call, and the factory of its
// metrics states. Immutable after construction and read from any I/O thread.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "metrics/socket-state.h"
#include "threading/asio-service.h"

namespace vyr {

// A socket's two metrics states: element 0 its reads, element 1 its writes.
using SocketStatePair = std::array<std::shared_ptr<IAsyncSocketState>, 2>;

class IKeepAlive {
public:
    virtual ~IKeepAlive() = default;
    // Switches keep-alive on for the socket `handle`; `error` receives the outcome. Never throws.
    virtual void Enable(std::uint64_t handle, std::error_code& error) = 0;
};

// TCP keep-alive with an idle time and a retry interval in seconds; the kernel's probe count is 10.
class KeepAlive final : public IKeepAlive {
public:
    static constexpr int kProbeCount = 10;

    KeepAlive(std::int32_t idleSeconds, std::int32_t intervalSeconds);

    void Enable(std::uint64_t handle, std::error_code& error) override;

    std::int32_t IdleSeconds() const noexcept { return mIdle; }
    std::int32_t IntervalSeconds() const noexcept { return mInterval; }

private:
    std::int32_t mIdle;
    std::int32_t mInterval;
};

class IAsyncSocketMetrics {
public:
    virtual ~IAsyncSocketMetrics() = default;
    // The states of a socket that has just been accepted (`accepted`) or connected, or none. The
    // pair's registration, if any, lasts as long as somebody holds it.
    virtual std::shared_ptr<SocketStatePair> CreateState(bool accepted, const std::string& local,
                                                         const std::string& remote,
                                                         std::int32_t sendBuffer,
                                                         std::int32_t receiveBuffer) = 0;
};

class IAsyncSocketConfig {
public:
    virtual ~IAsyncSocketConfig() = default;

    // Not owned; outlives every socket of the configuration.
    virtual IAsioService& Service() = 0;
    virtual std::shared_ptr<IKeepAlive> KeepAlive() = 0;
    virtual std::shared_ptr<SocketStatePair> CreateState(bool accepted, const std::string& local,
                                                         const std::string& remote,
                                                         std::int32_t sendBuffer,
                                                         std::int32_t receiveBuffer) = 0;
    virtual std::int32_t LogLevel() = 0;
    // A read completes only when its whole size has arrived (or on an error), not after the first
    // piece.
    virtual bool ReadAll() = 0;
    virtual bool NonBlocking() = 0;
    virtual bool NoDelay() = 0;
    // The largest byte count of one system receive or send; 0 for no cap.
    virtual std::uint32_t MaxChunk() = 0;
    // SO_SNDBUF and SO_RCVBUF to set; 0 leaves the system's value.
    virtual std::int32_t SendBufferSize() = 0;
    virtual std::int32_t ReceiveBufferSize() = 0;
};

class AsyncSocketConfig final : public IAsyncSocketConfig {
public:
    AsyncSocketConfig(IAsioService& service, std::shared_ptr<IAsyncSocketMetrics> metrics,
                      std::shared_ptr<IKeepAlive> keepAlive, std::uint32_t maxChunk,
                      std::int32_t sendBuffer, std::int32_t receiveBuffer, std::int32_t logLevel,
                      bool nonBlocking, bool noDelay, bool readAll);

    // Read-all on, the rest as given.
    AsyncSocketConfig(IAsioService& service, std::shared_ptr<IAsyncSocketMetrics> metrics,
                      std::shared_ptr<IKeepAlive> keepAlive, std::uint32_t maxChunk,
                      std::int32_t sendBuffer, std::int32_t receiveBuffer, std::int32_t logLevel,
                      bool nonBlocking, bool noDelay);

    // No cap, the system's buffer sizes, log level 3 (INFO), blocking, Nagle on, read-all on.
    static std::shared_ptr<AsyncSocketConfig> WithDefaults(
        IAsioService& service, std::shared_ptr<IAsyncSocketMetrics> metrics,
        std::shared_ptr<IKeepAlive> keepAlive);

    IAsioService& Service() override { return mService; }
    std::shared_ptr<IKeepAlive> KeepAlive() override { return mKeepAlive; }
    std::shared_ptr<SocketStatePair> CreateState(bool accepted, const std::string& local,
                                                 const std::string& remote, std::int32_t sendBuffer,
                                                 std::int32_t receiveBuffer) override;
    std::int32_t LogLevel() override { return mLogLevel; }
    bool ReadAll() override { return mReadAll; }
    bool NonBlocking() override { return mNonBlocking; }
    bool NoDelay() override { return mNoDelay; }
    std::uint32_t MaxChunk() override { return mMaxChunk; }
    std::int32_t SendBufferSize() override { return mSendBuffer; }
    std::int32_t ReceiveBufferSize() override { return mReceiveBuffer; }

private:
    IAsioService& mService;
    const std::shared_ptr<IAsyncSocketMetrics> mMetrics;
    const std::shared_ptr<IKeepAlive> mKeepAlive;
    const std::uint32_t mMaxChunk;
    const std::int32_t mSendBuffer;
    const std::int32_t mReceiveBuffer;
    const std::int32_t mLogLevel;
    const bool mNonBlocking;
    const bool mNoDelay;
    const bool mReadAll;
};

}  // namespace vyr
