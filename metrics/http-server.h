#pragma once
// The metrics endpoint: a small HTTP/1.x server that answers a GET of "/metrics" (or "/metrics/")
// with the text of a body provider and every other request with 404. It listens on the IPv4 and,
// when the system allows, the IPv6 any-address, runs on an I/O context and threads of its own,
// answers one request per connection and then closes it, and drops a connection that has not been
// answered within the session time-out.
//
// The HTTP and socket machinery stays in the implementation file; this header only needs the
// thread pool's interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "threading/asio-service.h"
#include "threading/asio-thread-pool.h"

namespace vyr::metrics {

class MetricsHttpServer {
public:
    struct Settings {
        // 0 asks the system for a free port; after Start, the port bound.
        std::uint16_t port = 40565;
        // Seconds a connection may take from its accept to its answer, and again to send it.
        std::uint64_t sessionTimeout = 30;
        // Threads running the server's context; 0 is taken as 1.
        std::uint64_t threadCount = 1;
    };
    // The body of a 200 answer. Runs on a thread of the server; a throw gives a 500 answer. An
    // empty provider gives an empty body.
    using BodyProvider = std::function<std::string()>;

    class Listener;

    // Starts the threads (each running `threadProc`, the default one when null) and the listeners.
    // Throws when the IPv4 listener cannot be opened, bound or put to listening; an IPv6 failure is
    // logged and the server runs on IPv4 alone.
    static std::unique_ptr<MetricsHttpServer> Start(
        std::shared_ptr<AsioThreadPool::IThreadProc> threadProc, BodyProvider provider,
        Settings settings);

    // Empties `holder`, shuts the server down and destroys it. Never throws: a failure is logged.
    // An empty holder is left alone.
    static void Stop(std::unique_ptr<MetricsHttpServer>& holder) noexcept;

    // Closes the listeners, stops the context and joins the threads. Open connections end with the
    // context. A second call does nothing.
    void Shutdown();

    ~MetricsHttpServer();

    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    // The settings with the port actually bound.
    const Settings& settings() const noexcept { return mSettings; }
    // Whether the IPv6 listener started.
    bool listensOnIpv6() const noexcept { return mListensOnIpv6; }

private:
    explicit MetricsHttpServer(Settings settings);

    // Opens, binds and listens on the any-address of one family at the settings' port, starts
    // accepting and returns the port bound.
    std::uint16_t StartListener(const std::shared_ptr<Listener>& listener, bool ipv6,
                                const BodyProvider& provider);

    Settings mSettings;
    bool mListensOnIpv6 = false;
    // Declared before the pool so that the pool's threads are joined before the context goes.
    std::shared_ptr<AsioService> mService;
    std::unique_ptr<AsioThreadPool> mPool;
    std::shared_ptr<Listener> mIpv4;
    std::shared_ptr<Listener> mIpv6;
};

}  // namespace vyr::metrics
