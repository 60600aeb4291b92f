#pragma once
// TcpResolver: turns a host and a port into the endpoint texts to try, each "address:port" (IPv6
// addresses without brackets). A literal IPv4 or IPv6 address is taken as it is; any other name is
// looked up on the network library's background thread, one lookup of an I/O context at a time, so
// no I/O thread blocks.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "threading/asio-service.h"
#include "threading/completion-handler.h"

namespace vyr {

using ResolveHandler = CompletionHandler<std::error_code, std::vector<std::string>>;

class IResolver {
public:
    virtual ~IResolver() = default;
    // Calls `handler` exactly once with the outcome and the endpoint texts. There is no cancel.
    virtual void Resolve(ResolveHandler handler) = 0;
};

// Splits at the last ':': the host before it, the port after it (possibly empty). A text without
// ':' throws std::out_of_range "invalid string position".
std::pair<std::string, std::string> SplitHostPort(const std::string& text);

// Must be owned by a shared pointer before Resolve is called for a name: the lookup keeps it alive.
class TcpResolver final : public IResolver, public std::enable_shared_from_this<TcpResolver> {
public:
    // `service` runs the lookup's completion and outlives the resolver.
    TcpResolver(IAsioService& service, std::string host, std::uint16_t port);
    // "host:port", split with SplitHostPort; the port text may also be a service name.
    TcpResolver(IAsioService& service, const std::string& hostAndPort);

    // A literal address completes at once, on the calling thread; a name completes on an I/O
    // thread.
    void Resolve(ResolveHandler handler) override;

private:
    IAsioService* mService;
    std::string mHost;
    std::string mPort;
};

}  // namespace vyr
