/*
 * Decides whether a host needs a lookup and reports the outcome through the caller's handler. The
 * constructors bring both input forms to a host text and a port text, which stay unchanged
 * afterwards. Resolve answers an address literal inside the call; for a name it starts an
 * asynchronous lookup whose completion builds the list from the results, or passes on the
 * converted error with an empty list.
 */
#include "transport/tcp-resolver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

#include "common/error-category.h"
#include "common/logging/log-singleton.h"

namespace vyr {
namespace {

std::string Join(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += text;
    }
    return joined;
}

// "IPv6" or "IPv4" for a literal address, null otherwise. A bracketed host is no literal.
const char* LiteralFamily(const std::string& host) {
    // Only the error counts; the parsed address is dropped. The second parse overwrites the first
    // one's error, so one variable serves both.
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(host, error);
    if (!error) {
        return "IPv6";
    }
    boost::asio::ip::make_address_v4(host, error);
    return error ? nullptr : "IPv4";
}

}  // namespace

std::pair<std::string, std::string> SplitHostPort(const std::string& text) {
    const auto colon = text.rfind(':');
    // Without this check npos + 1 would wrap to 0, and the whole text would come back as both host
    // and port.
    if (colon == std::string::npos) {
        throw std::out_of_range("invalid string position");
    }
    // "[::1]:443" gives "[::1]" and "443", and the brackets come off below. The size test there
    // keeps front() and back() off an empty host, as in ":80".
    std::string host = text.substr(0, colon);
    // An IPv6 host travels in brackets so that its own colons stay apart from the port's.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {std::move(host), text.substr(colon + 1)};
}

// The port becomes text so that both constructors feed the lookup the same form. The host is
// stored as given; brackets are stripped only by the other constructor.
TcpResolver::TcpResolver(IAsioService& service, std::string host, std::uint16_t port)
    : mService(&service), mHost(std::move(host)), mPort(std::to_string(port)) {
}

TcpResolver::TcpResolver(IAsioService& service, const std::string& hostAndPort)
    : mService(&service) {
    std::tie(mHost, mPort) = SplitHostPort(hostAndPort);
}

void TcpResolver::Resolve(ResolveHandler handler) {
    std::string display = mHost + ":" + mPort;
    auto& log = GetLoggerFrontend();
    if (const char* family = LiteralFamily(mHost)) {
        log.LogFormat(kLogInfo, "[TcpResolver::Resolve] %s looks like an %s address", display,
                      family);
        handler(std::error_code(), std::vector<std::string>{std::move(display)});
        return;
    }
    using boost::asio::ip::tcp;
    // The completion holds a reference to this object, because destroying it would cancel the
    // pending lookup.
    auto resolver = std::make_shared<tcp::resolver>(mService->io_context());
    std::shared_ptr<TcpResolver> self = shared_from_this();
    resolver->async_resolve(
        mHost, mPort, tcp::resolver::flags(),
        [self = std::move(self), resolver, display = std::move(display),
         handler = std::move(handler)](const boost::system::error_code& error,
                                       const tcp::resolver::results_type& results) mutable {
            auto& log = GetLoggerFrontend();
            if (error) {
                log.LogFormat(kLogError, "[TcpResolver::Resolve] %s: 0x%x %s", display,
                              error.value(), error.message());
                handler(ConvertBoostErrorCode(error), std::vector<std::string>());
                return;
            }
            std::vector<std::string> list;
            std::vector<std::string> v4;
            std::vector<std::string> v6;
            // The list keeps the order of the results and mixes the families; v4 and v6 only feed
            // the log lines.
            for (const auto& entry : results) {
                const auto endpoint = entry.endpoint();
                const auto address = endpoint.address();
                const std::string text = address.to_string();
                list.push_back(text + ":" + std::to_string(endpoint.port()));
                (address.is_v4() ? v4 : v6).push_back(text);
            }
            if (!v4.empty()) {
                log.LogFormat(kLogInfo, "[TcpResolver::Resolve] %s has %d IPv4 address(es): { %s }",
                              display, static_cast<int>(v4.size()), Join(v4));
            }
            if (!v6.empty()) {
                log.LogFormat(kLogInfo, "[TcpResolver::Resolve] %s has %d IPv6 address(es): { %s }",
                              display, static_cast<int>(v6.size()), Join(v6));
            }
            handler(std::error_code(), std::move(list));
        });
}

}  // namespace vyr
